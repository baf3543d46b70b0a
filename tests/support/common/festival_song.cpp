/*
 * Turns a small table of songs into sung WAV files and the matching truth notes. singingScoreXml
 * writes a song as a score, and renderFestivalSong hands that score to text2wave through
 * runCommand and caches the result under a hash of the score, with the voice added when it is not
 * the default. festivalTruth walks the same notes to give their times and pitches, so both paths
 * must agree on what is a rest and how long a beat lasts. A missing program or a failed run comes
 * back as text in the result.
 */
#include "common/festival_song.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/child_process.h"

namespace tonvik::testfx {

namespace {

// At 100 BPM this gives 2 beats per second, so a beat lasts 0.5 s rather than 0.6 s.
constexpr double kFestivalBeatsPerSecPerBpm = 1.0 / 50.0;

// Festival names notes with A5 = 440 Hz (MIDI octave = name octave), so the
// written name of a sung MIDI pitch m carries octave m / 12.
std::string festivalNoteName(int midi) {
  // MIDI 50 gives 50 % 12 = 2 and 50 / 12 = 4, hence "D4", which the voice sings as the D below
  // middle C. midi must not be negative, or the index leaves the table.
  static const char* const kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  return std::string(kNames[midi % 12]) + std::to_string(midi / 12);
}

// Gives the cache file its name, so the result must be the same from run to run; a change to
// either constant would orphan the files already cached.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;
  // unsigned char keeps bytes above 127 from being sign-extended into the upper bits of h.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Every song opens with a beat of rest: the voice starts a note's consonant
// before the note's time, which needs room before zero.
std::vector<SongNote> line(std::initializer_list<std::pair<int, double>> pitches, const std::string& syllables) {
  std::vector<SongNote> notes{{0, 1.0, ""}};
  std::istringstream words(syllables);
  for (const auto& [midi, beats] : pitches) {
    SongNote n{midi, beats, ""};
    // A rest takes no syllable. Running out of words throws while the song table is being built,
    // so a lyric that is too short fails on first use.
    if (midi > 0 && !(words >> n.syllable)) throw std::logic_error("song has fewer syllables than notes");
    notes.push_back(n);
  }
  return notes;
}

}  // namespace

// Built on the first call and kept for the life of the program, so references to its songs can be
// held.
const std::vector<FestivalSong>& festivalSongs() {
  // MIDI 43-62 (G2-D4) is where this voice sounds like singing; a 0 pitch is a rest.
  static const std::vector<FestivalSong> songs{
      {"repeats", 100,
       line({{50, 1}, {50, 1}, {50, 1}, {52, 1}, {54, 2}, {0, 1}, {54, 1}, {54, 1}, {52, 1}, {52, 1}, {50, 2}},
            "la la la da may no no so so lo")},
      {"leaps", 90,
       line({{45, 1}, {57, 1}, {52, 1}, {45, 1}, {60, 2}, {0, 1}, {48, 1}, {55, 1}, {60, 1}, {48, 2}},
            "da na ma la so re mi fa do")},
      {"fast", 120,
       line({{48, 0.5}, {50, 0.5}, {52, 0.5}, {53, 0.5}, {55, 0.5}, {53, 0.5}, {52, 0.5}, {50, 0.5}, {48, 2}},
            "ta ta ta ta ta ta ta ta la")},
      {"hymn", 80,
       line({{55, 1},
             {55, 1},
             {57, 1},
             {55, 1},
             {60, 1},
             {59, 2},
             {0, 1},
             {55, 1},
             {55, 1},
             {57, 1},
             {55, 1},
             {62, 1},
             {60, 2}},
            "sing the song for you now sing the song for me now")},
      {"low", 100,
       line({{43, 1}, {45, 1}, {47, 1}, {48, 1}, {48, 1}, {48, 1}, {47, 1}, {45, 2}}, "do re mi fa fa fa mi re")},
      {"chant", 110,
       line({{52, 1}, {52, 1}, {52, 1}, {52, 1}, {55, 1}, {55, 1}, {55, 1}, {55, 1}, {52, 2}},
            "na na na na ba ba ba ba la")},
      {"steps", 100,
       line({{48, 1}, {50, 1}, {51, 1}, {53, 1}, {55, 1}, {53, 1}, {51, 1}, {50, 1}, {48, 2}},
            "lo la li lu le li la lo lu")},
      {"syncope", 100,
       line({{53, 1.5}, {53, 0.5}, {57, 1}, {0, 0.5}, {55, 0.5}, {53, 1}, {50, 1.5}, {50, 0.5}, {48, 2}},
            "bee dum dee da do ba dee da")},
      {"mixed", 95,
       line({{47, 1}, {50, 0.5}, {50, 0.5}, {54, 1}, {59, 1}, {57, 0.5}, {55, 0.5}, {54, 1}, {50, 1}, {47, 2}},
            "sing the old song to the end of the day")},
      {"rests", 100,
       line({{55, 1}, {0, 1}, {52, 1}, {0, 1}, {57, 1}, {0, 1}, {48, 1}, {0, 0.5}, {48, 0.5}, {50, 2}},
            "hey ho hey ho let go")},
      {"thirds", 105,
       line({{48, 1}, {52, 1}, {50, 1}, {53, 1}, {52, 1}, {55, 1}, {53, 1}, {57, 1}, {55, 2}},
            "ma ka la ta na sa pa da ga")},
      {"quick repeats", 120,
       line({{53, 0.5}, {53, 0.5}, {53, 0.5}, {53, 0.5}, {50, 0.5}, {50, 0.5}, {50, 0.5}, {50, 0.5}, {48, 2}},
            "ti ti ti ti ta ta ta ta do")},
  };
  return songs;
}

const FestivalSong& festivalSong(const std::string& name) {
  for (const auto& s : festivalSongs())
    if (s.name == name) return s;
  throw std::out_of_range("no festival song named " + name);
}

// The text also feeds the cache key, so any change to the mark-up, even a space, makes songs
// render again. Syllables go in unescaped and must hold no XML special characters.
std::string singingScoreXml(const FestivalSong& song) {
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\"?>\n"
      << "<!DOCTYPE SINGING PUBLIC \"-//SINGING//DTD SINGING mark up//EN\" \"Singing.v0_1.dtd\" []>\n"
      << "<SINGING BPM=\"" << song.bpm << "\">\n";
  for (const auto& n : song.notes) {
    // Same test for a rest as in festivalTruth; if the two differed, score and truth would drift
    // apart.
    if (n.midi <= 0)
      xml << "<REST BEATS=\"" << n.beats << "\"></REST>\n";
    else
      xml << "<PITCH NOTE=\"" << festivalNoteName(n.midi) << "\"><DURATION BEATS=\"" << n.beats << "\">" << n.syllable
          << "</DURATION></PITCH>\n";
  }
  xml << "</SINGING>\n";
  return xml.str();
}

// For "repeats" at 100 BPM a beat is 0.5 s: the opening rest fills 0 to 0.5, the first note 0.5 to
// 1.0, and the fifth, two beats long, 2.5 to 3.5.
std::vector<ScoredNote> festivalTruth(const FestivalSong& song) {
  std::vector<ScoredNote> truth;
  const double secPerBeat = 1.0 / (song.bpm * kFestivalBeatsPerSecPerBpm);
  double t = 0.0;
  for (const auto& n : song.notes) {
    const double lengthSec = n.beats * secPerBeat;
    if (n.midi > 0) truth.push_back({t, t + lengthSec, static_cast<double>(n.midi)});
    t += lengthSec;
  }
  return truth;
}

std::string festivalCacheDir() {
  return (std::filesystem::temp_directory_path() / ("tonvik-festival-" + std::to_string(getuid()))).string();
}

FestivalRender renderFestivalSong(const FestivalSong& song, const std::string& cacheDir, const std::string& voice) {
  namespace fs = std::filesystem;
  FestivalRender out;
  const std::string xml = singingScoreXml(song);
  std::ostringstream key;
  // The default voice keeps the key it always had, so caches made before other voices stay valid.
  key << std::hex << fnv1a(voice == kFestivalKal ? xml : voice + "\n" + xml);
  std::error_code ec;
  fs::create_directories(cacheDir, ec);
  const fs::path wav = fs::path(cacheDir) / (key.str() + ".wav");
  // A plain WAV header takes 44 bytes, so a file must be longer than that to hold sound.
  if (fs::exists(wav) && fs::file_size(wav, ec) > 44) {
    out.wavPath = wav.string();
    return out;
  }
  const char* const kInstall =
      "text2wave could not sing: Festival and its voices are needed (Debian packages festival, "
      "festvox-kallpc16k and festvox-kdlpc16k; scripts/setup-deps.sh installs them)";
  std::string program;
  // The first path that exists wins. Full paths are needed because runCommand uses execv, which
  // does not search PATH.
  for (const char* candidate : {"/usr/bin/text2wave", "/usr/local/bin/text2wave"})
    if (program.empty() && fs::exists(candidate)) program = candidate;
  if (program.empty()) {
    out.error = kInstall;
    return out;
  }
  // A unique name per process, renamed into place, so parallel test programs never read a half-written file.
  const std::string stem = (fs::path(cacheDir) / (key.str() + "." + std::to_string(getpid()))).string();
  {
    // The inner block closes the stream, so the score is flushed to the file before text2wave
    // opens it.
    std::ofstream score(stem + ".xml");
    score << xml;
  }
  const auto run = testsupport::runCommand(
      program, {"-mode", "singing", "-eval", "(voice_" + voice + ")", stem + ".xml", "-o", stem + ".wav"}, "",
      std::chrono::seconds(60));
  fs::remove(stem + ".xml", ec);
  if (run.exitCode != 0 || !fs::exists(stem + ".wav") || fs::file_size(stem + ".wav", ec) <= 44) {
    fs::remove(stem + ".wav", ec);
    out.error = std::string(kInstall) + " (text2wave exited with " + std::to_string(run.exitCode) +
                "; its messages are on the standard error above)";
    return out;
  }
  // Source and target share a folder, so the rename replaces the file in one step; when two
  // processes render the same song, the later one wins.
  fs::rename(stem + ".wav", wav, ec);
  if (ec) {
    out.error = "cannot store the rendering in " + cacheDir + ": " + ec.message();
    return out;
  }
  out.wavPath = wav.string();
  return out;
}

}  // namespace tonvik::testfx
