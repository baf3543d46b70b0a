#include "dsp/note_render.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "dsp/note_contour.h"

namespace tonvik::dsp {

namespace {

using RubberBand::RubberBandStretcher;

// One pitch frame of input per call: the pitch scale follows the track at its own resolution.
constexpr std::size_t kBlockFrames = 256;

bool near(double a, double b) { return std::fabs(a - b) < 1e-9; }

// Raised-cosine ramp from 0 (at `centre` - half) to 1 (at `centre` + half).
double rampUp(double n, double centre, double half) {
  if (half <= 0.0) return n >= centre ? 1.0 : 0.0;
  const double x = std::clamp((n - centre + half) / (2.0 * half), 0.0, 1.0);
  return 0.5 - 0.5 * std::cos(M_PI * x);
}

// The pitch offset, in cents, to apply at a time inside (or next to) a note.
class PitchMap {
 public:
  PitchMap(const NoteEdit& note, const StemPitchTrack* track)
      : shiftCents_(note.semitoneShift * 100.0 + note.centsShift),
        vibratoGain_(note.vibratoScale - 1.0),
        driftGain_(note.driftScale - 1.0),
        reference_(note.midi) {
    if (!track || (near(vibratoGain_, 0.0) && near(driftGain_, 0.0))) return;
    curve_ = notePitchCurve(*track, NoteSpan{note.startSec, note.endSec, note.midi});
    smooth_ = smoothedPitch(curve_);
  }

  double centsAt(double timeSec) const {
    if (curve_.midi.empty()) return shiftCents_;
    const double position = (timeSec - curve_.firstFrameSec) / curve_.hopSec;
    const auto k = static_cast<std::size_t>(
        std::clamp(std::llround(position), 0LL, static_cast<long long>(curve_.midi.size()) - 1));
    // The sung pitch is drift (the smoothed pitch's distance from the note)
    // plus vibrato (what the smoothing removed); each is scaled on its own.
    const double vibrato = curve_.midi[k] - smooth_[k];
    const double drift = smooth_[k] - reference_;
    return shiftCents_ + 100.0 * (vibratoGain_ * vibrato + driftGain_ * drift);
  }

 private:
  double shiftCents_;
  double vibratoGain_;
  double driftGain_;
  double reference_;
  NotePitchCurve curve_;
  std::vector<double> smooth_;
};

RubberBandStretcher::Options stretcherOptions(const RenderOptions& options) {
  RubberBandStretcher::Options o = RubberBandStretcher::OptionProcessRealTime |
                                   RubberBandStretcher::OptionPitchHighConsistency |
                                   RubberBandStretcher::OptionChannelsTogether;
  o |= options.engine == RenderEngine::Finer ? RubberBandStretcher::OptionEngineFiner
                                             : RubberBandStretcher::OptionEngineFaster;
  // R3's short window halves its cost; what it gives up is resolution in the
  // lowest octaves, below a voice's fundamental.
  if (options.engine == RenderEngine::Finer) o |= RubberBandStretcher::OptionWindowShort;
  if (options.preserveFormants) o |= RubberBandStretcher::OptionFormantPreserved;
  return o;
}

// Stretches and shifts input frames [from, to) of the stem; the output starts at
// the stretched image of `from`. The real-time mode is used because only it
// lets the pitch scale move while the segment is processed.
std::vector<std::vector<float>> processSegment(RubberBandStretcher& stretcher, bool finer, const AudioBuffer& stem,
                                               std::size_t from, std::size_t to, double timeRatio,
                                               const PitchMap& pitch) {
  const auto channels = static_cast<std::size_t>(stem.channelCount());
  stretcher.reset();
  stretcher.setTimeRatio(timeRatio);
  const auto wanted = static_cast<std::size_t>(std::llround(static_cast<double>(to - from) * timeRatio));
  std::vector<std::vector<float>> out(channels);
  for (auto& ch : out) ch.reserve(wanted + kBlockFrames);
  std::vector<std::vector<float>> block(channels, std::vector<float>(kBlockFrames, 0.0f));
  std::vector<const float*> in(channels);
  std::vector<float*> got(channels);
  std::vector<std::vector<float>> scratch(channels, std::vector<float>(kBlockFrames * 8));
  std::size_t toSkip = stretcher.getStartDelay();
  // A pitch scale set now shapes input that was fed a while ago: the start
  // pad and the start delay less one of the engine's hops (measured: 512
  // frames for R3, 256 for R2). The map is read that far back, or a
  // vibrato's correction lands out of phase with the vibrato (half a period
  // late widens it instead of narrowing it).
  const double lagFrames = static_cast<double>(stretcher.getPreferredStartPad()) +
                           static_cast<double>(toSkip) / timeRatio - (finer ? 512.0 : 256.0);
  auto drain = [&] {
    for (int available = stretcher.available(); available > 0; available = stretcher.available()) {
      const auto n = std::min<std::size_t>(static_cast<std::size_t>(available), scratch[0].size());
      for (std::size_t c = 0; c < channels; ++c) got[c] = scratch[c].data();
      const std::size_t retrieved = stretcher.retrieve(got.data(), n);
      const std::size_t skip = std::min(toSkip, retrieved);
      toSkip -= skip;
      for (std::size_t c = 0; c < channels; ++c)
        out[c].insert(out[c].end(), scratch[c].begin() + static_cast<long>(skip),
                      scratch[c].begin() + static_cast<long>(retrieved));
    }
  };
  // The stretcher's own lead-in is fed as silence so the segment's first sample comes out whole.
  for (std::size_t pad = stretcher.getPreferredStartPad(); pad > 0;) {
    const std::size_t n = std::min(pad, kBlockFrames);
    for (std::size_t c = 0; c < channels; ++c) {
      std::fill(block[c].begin(), block[c].end(), 0.0f);
      in[c] = block[c].data();
    }
    stretcher.setPitchScale(
        std::pow(2.0, pitch.centsAt((static_cast<double>(from) - lagFrames) / stem.sampleRateHz) / 1200.0));
    stretcher.process(in.data(), n, false);
    pad -= n;
    drain();
  }
  for (std::size_t at = from; at < to; at += kBlockFrames) {
    const std::size_t n = std::min(kBlockFrames, to - at);
    for (std::size_t c = 0; c < channels; ++c) in[c] = stem.channels[c].data() + at;
    const double centreSec = (static_cast<double>(at) + static_cast<double>(n) / 2.0 - lagFrames) / stem.sampleRateHz;
    stretcher.setPitchScale(std::pow(2.0, pitch.centsAt(centreSec) / 1200.0));
    stretcher.process(in.data(), n, at + n >= to);
    drain();
  }
  // The tail: after the final block the stretcher still holds its latency's worth.
  for (int spins = 0; spins < 64 && out[0].size() < wanted; ++spins) {
    if (stretcher.available() < 0) break;
    drain();
    if (stretcher.available() <= 0) break;
  }
  for (auto& ch : out) ch.resize(wanted, 0.0f);
  return out;
}

}  // namespace

bool isEdited(const NoteEdit& note) {
  return note.silenced || !near(note.semitoneShift, 0.0) || !near(note.centsShift, 0.0) ||
         !near(note.vibratoScale, 1.0) || !near(note.driftScale, 1.0) || !near(note.timeRatio, 1.0);
}

bool needsPitchTrack(const std::vector<NoteEdit>& notes) {
  return std::any_of(notes.begin(), notes.end(), [](const NoteEdit& n) {
    return !n.silenced && (!near(n.vibratoScale, 1.0) || !near(n.driftScale, 1.0));
  });
}

server::Result<AudioBuffer> renderNoteEdits(const AudioBuffer& stem, const std::vector<NoteEdit>& notes,
                                            const StemPitchTrack* track, const RenderOptions& options) {
  if (stem.channels.empty() || stem.sampleRateHz <= 0) return server::Error{"the stem has no audio"};
  AudioBuffer out = stem;
  const double rate = stem.sampleRateHz;
  const auto total = static_cast<double>(stem.frameCount());
  const double half = std::max(1.0, options.crossfadeSec * rate / 2.0);
  std::unique_ptr<RubberBandStretcher> stretcher;
  for (const NoteEdit& note : notes) {
    if (!isEdited(note) || note.endSec <= note.startSec) continue;
    const double ratio = std::clamp(note.timeRatio, 0.1, 10.0);
    const double inStart = std::clamp(std::round(note.startSec * rate), 0.0, total);
    const double inEnd = std::clamp(std::round(note.endSec * rate), inStart, total);
    if (inEnd - inStart < 2.0) continue;
    const double outEnd = std::min(total, inStart + std::round((inEnd - inStart) * ratio));
    const double coverEnd = std::max(inEnd, outEnd);
    // The processed signal must reach half a crossfade beyond both of its
    // boundaries; in the input that is half a crossfade over the ratio.
    const double margin = std::ceil(half / ratio) + static_cast<double>(kBlockFrames);
    const auto from = static_cast<std::size_t>(std::max(0.0, inStart - margin));
    const auto to = static_cast<std::size_t>(std::min(total, inEnd + margin));
    std::vector<std::vector<float>> processed;
    double processedStart = 0.0;  // output frame of processed[0]
    if (!note.silenced) {
      if (!stretcher) {
        stretcher = std::make_unique<RubberBandStretcher>(static_cast<std::size_t>(stem.sampleRateHz),
                                                          static_cast<std::size_t>(stem.channelCount()),
                                                          stretcherOptions(options), 1.0, 1.0);
        stretcher->setMaxProcessSize(kBlockFrames);
      }
      processed = processSegment(*stretcher, options.engine == RenderEngine::Finer, stem, from, to, ratio,
                                 PitchMap(note, track));
      processedStart = inStart - (inStart - static_cast<double>(from)) * ratio;
    }
    const auto first = static_cast<std::size_t>(std::max(0.0, inStart - half));
    const auto last = static_cast<std::size_t>(std::min(total, coverEnd + half));
    for (std::size_t n = first; n < last; ++n) {
      const double x = static_cast<double>(n);
      const double keep = 1.0 - rampUp(x, inStart, half) + rampUp(x, coverEnd, half);
      const double take = note.silenced ? 0.0 : rampUp(x, inStart, half) - rampUp(x, outEnd, half);
      const double at = x - processedStart;
      for (std::size_t c = 0; c < out.channels.size(); ++c) {
        float value = static_cast<float>(keep) * out.channels[c][n];
        if (take > 0.0 && at >= 0.0 && at < static_cast<double>(processed[c].size()))
          value += static_cast<float>(take) * processed[c][static_cast<std::size_t>(at)];
        out.channels[c][n] = value;
      }
    }
  }
  return out;
}

}  // namespace tonvik::dsp
