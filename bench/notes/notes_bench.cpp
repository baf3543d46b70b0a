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
//
//   notes_bench                 all of it
//   notes_bench --trace SONG    frame-by-frame pitch and the notes of one Festival song
#include <chrono>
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

// The vocal stem of a full mix, separated with the stems a mix request asks for and kept as the service keeps it.
std::vector<testfx::ScoredNote> vocalNotesOfMix(const testfx::StereoAudio& audio) {
  dsp::AudioBuffer mix;
  mix.sampleRateHz = audio.sampleRateHz;
  mix.channels = audio.channels;
  const testsupport::TempDir dir("tonvik-notes-bench");
  auto sink = dsp::StemFileSink::open(dir.file("vocals.flac"), dsp::AudioFileFormat::Flac, mix.sampleRateHz,
                                      mix.channelCount());
  if (!sink) return {};
  const std::vector<std::string> stems{"bass",   "drums", "piano", "other", "vocals", "instrumental",
                                       "guitar", "kick",  "snare", "hihat", "toms",   "cymbals"};
  auto st = dsp::separateStems(
      mix, stems, [&](const std::string& key) -> dsp::StemSink* { return key == "vocals" ? sink->get() : nullptr; },
      nullptr, nullptr);
  if (!st || !sink.value()->finish()) return {};
  auto analysis =
      dsp::analyzeStem("vocals", sink.value()->analysisMono(), dsp::kAnalysisRateHz, dsp::StemOrigin::SeparatedFromMix);
  std::vector<testfx::ScoredNote> out;
  if (analysis)
    for (const auto& n : analysis->notes) out.push_back({n.startSec, n.endSec, n.midi});
  return out;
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
    const auto scores = testfx::scoreNotes(truth, vocalNotesOfMix(song.mix));
    report("band", v.name, scores);
    band.add(scores);
    bandTruth += scores.truthCount;
    bandFound += scores.foundCount;
    bandMatched += scores.onset.matched;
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

  std::printf("notes_f_onset=%.3f notes_f_onset_offset=%.3f\n", sung.fOnset(), sung.fOnsetOffset());
  std::printf("own_f_onset=%.3f own_f_onset_offset=%.3f\n", own.fOnset(), own.fOnsetOffset());
  std::printf("band_f_onset=%.3f band_precision=%.3f band_recall=%.3f\n", band.fOnset(),
              bandFound > 0 ? static_cast<double>(bandMatched) / bandFound : 0.0,
              bandTruth > 0 ? static_cast<double>(bandMatched) / bandTruth : 0.0);
  std::printf("pitch_x_realtime=%.0f notes_x_realtime=%.0f\n", songSec / pitchSec, songSec / notesSec);
  return 0;
}
