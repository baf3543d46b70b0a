/*
 * Makes a sung voice fit a band mix, runs such a mix through the separation and scores what comes
 * back. separateBand hands dsp::separateStems one sink per wanted stem, then analyses the mono
 * track that the vocals file sink gathered while it was written, so separating, finishing the file
 * and analysing must happen in that order. The voice track filled by the separation also guides
 * the analysis. sdrDb and pitchAccuracy need none of this and compare any two signals or note
 * lists.
 */
#include "support/sung_band.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/temp_dir.h"
#include "dsp/audio_io.h"
#include "dsp/stem_analysis.h"

namespace tonvik::testfx {

namespace {

// Appends blocks in arrival order to a buffer labelled 44100 Hz. Each call must supply two channel
// pointers.
class MemorySink : public dsp::StemSink {
 public:
  server::Status write(const float* const* planar, std::size_t frameCount) override {
    for (std::size_t c = 0; c < 2; ++c)
      audio.channels[c].insert(audio.channels[c].end(), planar[c], planar[c] + frameCount);
    return server::Done{};
  }
  StereoAudio audio{44100, {{}, {}}};
};

// Writes to a_ first and to b_ only when that succeeded, returning the first failure. Both sinks
// are borrowed and must outlive it.
class TeeSink : public dsp::StemSink {
 public:
  TeeSink(dsp::StemSink* a, dsp::StemSink* b) : a_(a), b_(b) {}
  server::Status write(const float* const* planar, std::size_t frameCount) override {
    auto st = a_->write(planar, frameCount);
    return st ? b_->write(planar, frameCount) : st;
  }

 private:
  dsp::StemSink *a_, *b_;
};

double rms(const std::vector<float>& x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

}  // namespace

const std::vector<std::string>& mixRequestStems() {
  static const std::vector<std::string> stems{"bass",   "drums", "piano", "other", "vocals", "instrumental",
                                              "guitar", "kick",  "snare", "hihat", "toms",   "cymbals"};
  return stems;
}

std::vector<float> festivalVoiceForBand(const FestivalSong& song, const std::string& voice, std::string& error) {
  const auto render = renderFestivalSong(song, festivalCacheDir(), voice);
  if (render.wavPath.empty()) {
    error = render.error;
    return {};
  }
  auto audio = dsp::decodeAudioFile(render.wavPath, {}, 44100);
  if (!audio) {
    error = "cannot decode " + render.wavPath + ": " + audio.error().message;
    return {};
  }
  // Only the first channel is kept.
  std::vector<float> out = std::move(audio->channels[0]);
  // Measured once, on the first call that gets this far, and reused for later voices.
  static const double targetRms = rms(makeBandSong().voice.samples);
  const double level = rms(out);
  // A silent render stays as it is, since its gain would divide by zero. A level of 0.05 against a
  // target of 0.1 doubles each sample.
  if (level > 0.0)
    for (float& x : out) x = static_cast<float>(x * targetRms / level);
  return out;
}

SeparatedBand separateBand(const StereoAudio& band, const dsp::SeparationConfig& config) {
  dsp::AudioBuffer mix;
  mix.sampleRateHz = band.sampleRateHz;
  mix.channels = band.channels;
  // Declared before the file sink, so the directory outlives the sink writing into it.
  const testsupport::TempDir dir("tonvik-sung-band");
  auto file = dsp::StemFileSink::open(dir.file("vocals.flac"), dsp::AudioFileFormat::Flac, mix.sampleRateHz,
                                      mix.channelCount());
  if (!file) return {};
  MemorySink vocals, bass, drums;
  dsp::VoiceTrack voice;
  TeeSink tee(file->get(), &vocals);
  auto st = dsp::separateStems(
      mix, mixRequestStems(),
      [&](const std::string& key) -> dsp::StemSink* {
        // Twelve stems are requested but three are kept; the others get no sink.
        if (key == "vocals") return &tee;
        if (key == "bass") return &bass;
        if (key == "drums") return &drums;
        return nullptr;
      },
      nullptr, nullptr, config, &voice);
  if (!st || !file.value()->finish()) return {};
  SeparatedBand out;
  auto mono = file.value()->takeAnalysisMono();
  if (!mono) return {};
  auto analysis = dsp::analyzeStem("vocals", mono.value(), dsp::kAnalysisRateHz,
                                   dsp::StemOrigin::SeparatedFromMix, &voice);
  // A failed analysis still returns the stems, with no notes. Both vectors grow together, so one
  // index names one note.
  if (analysis)
    for (const auto& n : analysis->notes) {
      out.vocalNotes.push_back({n.startSec, n.endSec, n.midi});
      out.vocalNoteConfidence.push_back(n.pitchConfidence);
    }
  out.voice = std::move(voice);
  out.vocals = std::move(vocals.audio);
  out.bass = std::move(bass.audio);
  out.drums = std::move(drums.audio);
  return out;
}

double sdrDb(const StereoAudio& source, const StereoAudio& estimate) {
  double signal = 0.0, error = 0.0;
  for (std::size_t c = 0; c < source.channels.size(); ++c)
    for (std::size_t i = 0; i < source.channels[c].size(); ++i) {
      const double s = source.channels[c][i];
      // Samples the estimate lacks count as silence, and samples beyond the source are ignored. An
      // all-silent estimate thus scores 0 dB, and one off by a tenth everywhere 20 dB.
      const double e = c < estimate.channels.size() && i < estimate.channels[c].size() ? estimate.channels[c][i] : 0.0;
      signal += s * s;
      error += (s - e) * (s - e);
    }
  return 10.0 * std::log10((signal + 1e-12) / (error + 1e-12));
}

double pitchAccuracy(const std::vector<ScoredNote>& truth, const std::vector<ScoredNote>& found) {
  if (truth.empty()) return 0.0;
  int right = 0;
  for (const auto& t : truth) {
    const ScoredNote* best = nullptr;
    double bestOverlap = 0.0;
    for (const auto& f : found) {
      const double overlap = std::min(t.endSec, f.endSec) - std::max(t.startSec, f.startSec);
      // The strict comparison leaves out notes that merely touch and gives a tie to the earlier
      // entry. One found note may serve several truth notes.
      if (overlap > bestOverlap) {
        bestOverlap = overlap;
        best = &f;
      }
    }
    if (best && std::abs(best->midi - t.midi) * 100.0 <= 50.0) ++right;
  }
  return static_cast<double>(right) / static_cast<double>(truth.size());
}

}  // namespace tonvik::testfx
