// Note extraction quality and speed. Scores the notes the service would send
// for a vocal stem against known truth, over two fixed sets of songs:
// Festival's singing voice (consonants, formants, repeated pitches on new
// syllables) and the synthesized test voice (vibrato, glides, breath, some
// with consonant-like noise bursts). A third set puts the synthesized voice in
// a band (drums, bass, triads held around middle C) and scores the vocal stem
// of the full mix, separated as the service separates an uploaded mix.
// Prints per-song lines, then the pooled figures as name=value lines last:
//   notes_f_onset, notes_f_onset_offset            (Festival set)
//   own_f_onset, own_f_onset_offset                (synthesized set)
//   band_f_onset, band_precision, band_recall      (full mixes)
//   pitch_x_realtime, notes_x_realtime             (3-minute vocal, one core)
//   separation_x_realtime                          (3-minute band mix, every stem of a mix request, one core;
//                                                   separation_unguided_x_realtime without following the voice)
// and, per set of Festival songs put in a band (drums, the bass line, held
// chords in the voice's register or none), the vocal stem's notes and the
// signal-to-distortion ratio of the vocals, bass and drums stems against the
// sources the mix was made of:
//   <set>_f_onset, <set>_f_onset_offset, <set>_sdr_vocals_db, ..._bass_db, ..._drums_db
//   <set>_pitch_right, <set>_confident_share, <set>_confident_pitch_right
//                                 (of the found notes, the share with the sung pitch; the share whose pitch
//                                  confidence is at least kConfidentPitch, and the share of those with it)
// Sets: mix_low (the kal voice as written, G2-D4), mix_low_chords, mix_high
// (the same songs an octave up), mix_ked (the second voice, with chords).
// Each set is also reported over its held-out songs alone (<set>_held_...):
// the separation's settings were chosen on the first six songs of the kal
// voice, never on the last six nor on the ked voice.
//
//   notes_bench                 all of it
//   notes_bench --trace SONG    frame-by-frame pitch and the notes of one Festival song
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/festival_song.h"
#include "common/note_metrics.h"
#include "common/synth_voice.h"
#include "common/temp_dir.h"
#include "dsp/audio_io.h"
#include "dsp/pitch_tracker.h"
#include "dsp/separation.h"
#include "dsp/stem_analysis.h"
#include "support/sung_band.h"

using namespace tonvik;

namespace {

std::vector<testfx::ScoredNote> notesOf(const std::vector<float>& mono) {
  std::vector<testfx::ScoredNote> out;
  auto analysis = dsp::analyzeStem("vocals", mono, dsp::kAnalysisRateHz);
  if (!analysis) {
    std::fprintf(stderr, "analysis failed: %s\n", analysis.error().message.c_str());
    return out;
  }
  for (const auto& n : analysis->notes) out.push_back({n.startSec, n.endSec, n.midi});
  return out;
}

bool festivalMono(const testfx::FestivalSong& song, std::vector<float>& mono) {
  const auto render = testfx::renderFestivalSong(song, testfx::festivalCacheDir());
  if (render.wavPath.empty()) {
    std::fprintf(stderr, "%s\n", render.error.c_str());
    return false;
  }
  auto audio = dsp::decodeAudioFile(render.wavPath, {}, dsp::kAnalysisRateHz);
  if (!audio) {
    std::fprintf(stderr, "cannot decode %s: %s\n", render.wavPath.c_str(), audio.error().message.c_str());
    return false;
  }
  mono = std::move(audio->channels[0]);
  return true;
}

void report(const char* set, const std::string& name, const testfx::NoteScores& s) {
  std::printf("%s %-14s truth=%2d found=%2d f_onset=%.3f f_onset_offset=%.3f\n", set, name.c_str(), s.truthCount,
              s.foundCount, s.onset.f, s.onsetOffset.f);
}

std::vector<float> monoAt(const std::vector<float>& samples, int rateHz) {
  auto converted = dsp::resampleMono(samples, rateHz, dsp::kAnalysisRateHz);
  return converted ? converted.value() : std::vector<float>{};
}

double cpuSec() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct OwnVariant {
  const char* name;
  testfx::SungVoiceOptions options;
};

// The synthesized voice: vibrato from none to +-100 cents at 4.5-8 Hz, three registers, consonant-like bursts.
const OwnVariant kOwnVariants[] = {
    {"plain", {0.0, 5.5, 0.0, false}},        {"vib35", {35.0, 5.5, 0.0, false}},
    {"vib60", {60.0, 5.5, 0.0, false}},       {"vib100-4.5", {100.0, 4.5, 0.0, false}},
    {"vib80-7", {80.0, 7.0, 0.0, false}},     {"low", {35.0, 5.5, -12.0, false}},
    {"high", {50.0, 6.0, 7.0, false}},        {"bursts", {35.0, 5.5, 0.0, true}},
    {"bursts-vib80", {80.0, 5.0, 0.0, true}}, {"bursts-low", {40.0, 6.0, -9.0, true}},
    {"vib100-8", {100.0, 8.0, -3.0, false}},  {"bursts-high", {60.0, 5.5, 5.0, true}},
};

// The band around the voice: the pad spread a little or centred, louder, under a lower or a plainer voice.
struct BandVariant {
  const char* name;
  double padWidth, padGain, vibratoCents, transposeSemitones;
};
const BandVariant kBandVariants[] = {
    {"spread", 0.25, 0.15, 40.0, 0.0}, {"centred", 0.0, 0.15, 40.0, 0.0},   {"loud-pad", 0.25, 0.22, 40.0, 0.0},
    {"low", 0.0, 0.15, 40.0, -5.0},    {"light-vib", 0.0, 0.15, 15.0, 0.0}, {"high", 0.25, 0.15, 60.0, 3.0},
};

struct MixSet {
  const char* name;
  const char* voice;
  double transpose;  // semitones, the voice's written notes
  bool chords;
};
const MixSet kMixSets[] = {
    {"mix_low", testfx::kFestivalKal, 0.0, false},
    {"mix_low_chords", testfx::kFestivalKal, 0.0, true},
    {"mix_high", testfx::kFestivalKal, 12.0, true},
    {"mix_ked", testfx::kFestivalKed, 0.0, true},
};
// The separation's settings were tuned on these; every other song is held out.
bool tunedOn(const MixSet& set, std::size_t songIndex) {
  return std::string(set.voice) == testfx::kFestivalKal && songIndex < 6;
}

// How far the notes' pitch confidence tells right pitches from wrong ones: of the found notes, the share
// whose pitch matches the truth note they overlap most, among all of them and among the confident ones.
struct ConfidenceFigures {
  int found = 0, confident = 0;
  double right = 0.0, confidentRight = 0.0;
  void add(const std::vector<testfx::ScoredNote>& truth, const testfx::SeparatedBand& band) {
    std::vector<testfx::ScoredNote> sure;
    for (std::size_t i = 0; i < band.vocalNotes.size(); ++i)
      if (band.vocalNoteConfidence[i] >= dsp::kConfidentPitch) sure.push_back(band.vocalNotes[i]);
    right += testfx::pitchAccuracy(band.vocalNotes, truth) * static_cast<double>(band.vocalNotes.size());
    confidentRight += testfx::pitchAccuracy(sure, truth) * static_cast<double>(sure.size());
    found += static_cast<int>(band.vocalNotes.size());
    confident += static_cast<int>(sure.size());
  }
  void print(const char* set, const char* part) const {
    std::printf("%s%s_pitch_right=%.3f %s%s_confident_share=%.3f %s%s_confident_pitch_right=%.3f\n", set, part,
                found ? right / found : 0.0, set, part, found ? static_cast<double>(confident) / found : 0.0, set, part,
                confident ? confidentRight / confident : 0.0);
  }
};

struct SetFigures {
  testfx::PooledScores all, held, tuned;
  ConfidenceFigures confidenceAll, confidenceHeld, confidenceTuned;
  double sdrSum[3] = {0, 0, 0}, heldSdrSum[3] = {0, 0, 0};
  int count = 0, heldCount = 0;
};

int runMixSets(const dsp::SeparationConfig& config, const char* only) {
  for (const auto& set : kMixSets) {
    if (only && std::strcmp(only, set.name) != 0) continue;
    SetFigures fig;
    const auto& songs = testfx::festivalSongs();
    for (std::size_t i = 0; i < songs.size(); ++i) {
      testfx::FestivalSong song = songs[i];
      for (auto& n : song.notes)
        if (n.midi > 0) n.midi += static_cast<int>(set.transpose);
      std::string error;
      const std::vector<float> voice = testfx::festivalVoiceForBand(song, set.voice, error);
      if (voice.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      // Chords sit in the voice's own register, where they are hardest to tell from it.
      const auto chords = set.chords ? testfx::transposedChords(testfx::bandChords(), set.transpose - 7.0)
                                     : std::vector<testfx::ChordHold>{};
      const auto band = testfx::makeBandAroundVoice(voice, chords);
      const auto separated = testfx::separateBand(band.mix, config);
      const double sdr[3] = {testfx::sdrDb(band.voice, separated.vocals), testfx::sdrDb(band.bass, separated.bass),
                             testfx::sdrDb(band.drums, separated.drums)};
      const auto scores = testfx::scoreNotes(testfx::festivalTruth(song), separated.vocalNotes);
      const bool held = !tunedOn(set, i);
      std::printf(
          "%s %-14s%s truth=%2d found=%2d f_onset=%.3f f_onset_offset=%.3f sdr vocals=%.1f bass=%.1f drums=%.1f\n",
          set.name, song.name.c_str(), held ? " (held)" : "", scores.truthCount, scores.foundCount, scores.onset.f,
          scores.onsetOffset.f, sdr[0], sdr[1], sdr[2]);
      fig.all.add(scores);
      const auto truth = testfx::festivalTruth(song);
      fig.confidenceAll.add(truth, separated);
      (held ? fig.confidenceHeld : fig.confidenceTuned).add(truth, separated);
      for (int k = 0; k < 3; ++k) fig.sdrSum[k] += sdr[k];
      ++fig.count;
      if (!held) fig.tuned.add(scores);
      if (held) {
        fig.held.add(scores);
        for (int k = 0; k < 3; ++k) fig.heldSdrSum[k] += sdr[k];
        ++fig.heldCount;
      }
    }
    std::printf(
        "%s_f_onset=%.3f %s_f_onset_offset=%.3f %s_sdr_vocals_db=%.2f %s_sdr_bass_db=%.2f %s_sdr_drums_db=%.2f\n",
        set.name, fig.all.fOnset(), set.name, fig.all.fOnsetOffset(), set.name, fig.sdrSum[0] / fig.count, set.name,
        fig.sdrSum[1] / fig.count, set.name, fig.sdrSum[2] / fig.count);
    fig.confidenceAll.print(set.name, "");
    if (fig.heldCount < fig.count) fig.confidenceTuned.print(set.name, "_tuned");
    if (fig.heldCount > 0) fig.confidenceHeld.print(set.name, "_held");
    if (fig.heldCount < fig.count)
      std::printf("%s_tuned_f_onset=%.3f %s_tuned_f_onset_offset=%.3f\n", set.name, fig.tuned.fOnset(), set.name,
                  fig.tuned.fOnsetOffset());
    if (fig.heldCount > 0)
      std::printf(
          "%s_held_f_onset=%.3f %s_held_f_onset_offset=%.3f %s_held_sdr_vocals_db=%.2f %s_held_sdr_bass_db=%.2f "
          "%s_held_sdr_drums_db=%.2f\n",
          set.name, fig.held.fOnset(), set.name, fig.held.fOnsetOffset(), set.name, fig.heldSdrSum[0] / fig.heldCount,
          set.name, fig.heldSdrSum[1] / fig.heldCount, set.name, fig.heldSdrSum[2] / fig.heldCount);
  }
  return 0;
}

// The synthesized voice in its band: prints the per-song lines and the band_ figures.
void runBandSet(const dsp::SeparationConfig& separation) {
  testfx::PooledScores band;
  int bandTruth = 0, bandFound = 0, bandMatched = 0;
  for (const auto& v : kBandVariants) {
    testfx::BandSongOptions options;
    options.pad.width = v.padWidth;
    options.pad.gain = v.padGain;
    options.vibratoCents = v.vibratoCents;
    options.transposeSemitones = v.transposeSemitones;
    const auto song = testfx::makeBandSong(options);
    std::vector<testfx::ScoredNote> truth;
    for (const auto& n : song.voice.notes) truth.push_back({n.startSec, n.endSec, n.midi});
    const auto scores = testfx::scoreNotes(truth, testfx::separateBand(song.mix, separation).vocalNotes);
    report("band", v.name, scores);
    band.add(scores);
    bandTruth += scores.truthCount;
    bandFound += scores.foundCount;
    bandMatched += scores.onset.matched;
  }

  std::printf("band_f_onset=%.3f band_precision=%.3f band_recall=%.3f\n", band.fOnset(),
              bandFound > 0 ? static_cast<double>(bandMatched) / bandFound : 0.0,
              bandTruth > 0 ? static_cast<double>(bandMatched) / bandTruth : 0.0);
}

// Separation speed on a 3-minute band mix, every stem of a mix request rendered and thrown away; one core.
double separationTimesRealtime(const dsp::SeparationConfig& config) {
  class NullSink : public dsp::StemSink {
   public:
    server::Status write(const float* const*, std::size_t) override { return server::Done{}; }
  } sink;
  const auto song = testfx::makeBandSong();
  dsp::AudioBuffer mix;
  mix.sampleRateHz = song.mix.sampleRateHz;
  mix.channels.resize(2);
  while (static_cast<double>(mix.frameCount()) < 180.0 * mix.sampleRateHz)
    for (int c = 0; c < 2; ++c)
      mix.channels[c].insert(mix.channels[c].end(), song.mix.channels[c].begin(), song.mix.channels[c].end());
  const double t0 = cpuSec();
  auto st = dsp::separateStems(
      mix, testfx::mixRequestStems(), [&](const std::string&) -> dsp::StemSink* { return &sink; }, nullptr, nullptr,
      config);
  const double sec = cpuSec() - t0;
  return st ? static_cast<double>(mix.frameCount()) / mix.sampleRateHz / sec : 0.0;
}

void printSeparationSpeed(const dsp::SeparationConfig& config) {
  dsp::SeparationConfig unguided = config;
  unguided.voiceGuide = false;
  std::printf("separation_x_realtime=%.1f separation_unguided_x_realtime=%.1f\n", separationTimesRealtime(config),
              separationTimesRealtime(unguided));
}

int trace(const std::string& name) {
  std::vector<float> mono;
  std::vector<testfx::ScoredNote> truth;
  for (const auto& v : kOwnVariants)
    if (name == v.name) {
      const auto voice = testfx::makeSungVoice(44100, v.options);
      mono = monoAt(voice.samples, voice.sampleRateHz);
      for (const auto& n : voice.notes) truth.push_back({n.startSec, n.endSec, n.midi});
    }
  if (mono.empty()) {
    if (!festivalMono(testfx::festivalSong(name), mono)) return 1;
    truth = testfx::festivalTruth(testfx::festivalSong(name));
  }
  auto track = dsp::trackStemPitch("vocals", mono, dsp::kAnalysisRateHz);
  if (!track) return 1;
  for (std::size_t i = 0; i < track->frames.size(); ++i) {
    const auto& f = track->frames[i];
    std::printf("%.3f %d %.2f %.3f %.2f %.1f %.1f\n", f.timeSec, f.voiced ? 1 : 0, f.midi, f.aperiodicity,
                f.voicedProbability, track->syllables.levelsDb[i], track->syllables.shapeChangeDb[i]);
  }
  for (const auto& n : notesOf(mono)) std::printf("note %.3f %.3f %.2f\n", n.startSec, n.endSec, n.midi);
  for (const auto& n : truth) std::printf("truth %.3f %.3f %.2f\n", n.startSec, n.endSec, n.midi);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--trace") == 0) return trace(argv[2]);
  // --no-guide: separate without following the voice's pitch, as a reference.
  // --mixes [SET]: only the full mixes (the synthesized band and the Festival sets, or the one named: band,
  // mix_low, ...; speed: the separation speed alone).
  dsp::SeparationConfig separation;
  bool mixesOnly = false;
  const char* only = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-guide") == 0)
      separation.voiceGuide = false;
    else if (std::strcmp(argv[i], "--mixes") == 0)
      mixesOnly = true;
    else if (mixesOnly)
      only = argv[i];
  }
  if (mixesOnly && only && std::strcmp(only, "speed") == 0) {
    printSeparationSpeed(separation);
    return 0;
  }
  if (mixesOnly) {
    if (!only || std::strcmp(only, "band") == 0) runBandSet(separation);
    return only && std::strcmp(only, "band") == 0 ? 0 : runMixSets(separation, only);
  }

  testfx::PooledScores sung;
  for (const auto& song : testfx::festivalSongs()) {
    std::vector<float> mono;
    if (!festivalMono(song, mono)) return 1;
    const auto scores = testfx::scoreNotes(testfx::festivalTruth(song), notesOf(mono));
    report("festival", song.name, scores);
    sung.add(scores);
  }

  testfx::PooledScores own;
  for (const auto& v : kOwnVariants) {
    const auto voice = testfx::makeSungVoice(44100, v.options);
    std::vector<testfx::ScoredNote> truth;
    for (const auto& n : voice.notes) truth.push_back({n.startSec, n.endSec, n.midi});
    const auto scores = testfx::scoreNotes(truth, notesOf(monoAt(voice.samples, voice.sampleRateHz)));
    report("own", v.name, scores);
    own.add(scores);
  }

  // Speed on a 3-minute vocal: the synthesized melody over and over.
  const auto phrase = monoAt(testfx::makeSungVoice(44100, 60.0).samples, 44100);
  std::vector<float> song;
  while (static_cast<double>(song.size()) < 180.0 * dsp::kAnalysisRateHz)
    song.insert(song.end(), phrase.begin(), phrase.end());
  const double songSec = static_cast<double>(song.size()) / dsp::kAnalysisRateHz;
  dsp::PitchTrackerConfig config;
  config.hopSec = dsp::kPitchHopSec;
  double t0 = cpuSec();
  const auto frames = dsp::trackPitch(song, dsp::kAnalysisRateHz, config);
  const double pitchSec = cpuSec() - t0;
  t0 = cpuSec();
  const auto notes = notesOf(song);
  const double notesSec = cpuSec() - t0;
  std::printf("3-minute vocal: %zu frames, %zu notes; pitch %.3f s CPU, whole note extraction %.3f s CPU\n",
              frames.size(), notes.size(), pitchSec, notesSec);
  if (runMixSets(separation, nullptr) != 0) return 1;
  printSeparationSpeed(separation);

  std::printf("notes_f_onset=%.3f notes_f_onset_offset=%.3f\n", sung.fOnset(), sung.fOnsetOffset());
  std::printf("own_f_onset=%.3f own_f_onset_offset=%.3f\n", own.fOnset(), own.fOnsetOffset());
  runBandSet(separation);
  std::printf("pitch_x_realtime=%.0f notes_x_realtime=%.0f\n", songSec / pitchSec, songSec / notesSec);
  return 0;
}
