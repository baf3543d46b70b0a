/*
 * Splits a mix into stems with soft masks on a short-time Fourier transform, in one streaming
 * pass. makePlan turns the requested keys into a Plan, and each separately masked signal becomes a
 * Component with its own inverse transform. For every frame, analyse fills the spectrum ring,
 * measure derives shares from sliding medians, and render turns the shares and the voice's
 * fundamental into masks, adds the result to circular accumulators and lets emit write to the
 * sinks. These steps run at different delays on shared rings and windows, so frames must go
 * through each of them in rising order.
 */
#include "dsp/separation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>

#include "dsp/fft.h"
#include "dsp/stem_catalog.h"
#include "dsp/voice_pitch_guide.h"

namespace tonvik::dsp {

// Weight 1 inside the band, then a squared-cosine fall to 0 over half an octave outside it. For
// 120 to 9000 Hz, 100.9 Hz lies a quarter octave out and gets 0.5, and 84 Hz gets 0. A band that
// starts at 20 Hz or lower has no lower slope, so DC passes; otherwise 0 Hz returns before the
// division.
double bandWeight(double freqHz, double lowHz, double highHz) {
  constexpr double kTaperOctaves = 0.5;
  if (freqHz >= lowHz && freqHz <= highHz) return 1.0;
  double octavesOut = 0.0;
  if (freqHz < lowHz) {
    if (lowHz <= 20.0) return 1.0;
    if (freqHz <= 0.0) return 0.0;
    octavesOut = std::log2(lowHz / freqHz);
  } else {
    octavesOut = std::log2(freqHz / highHz);
  }
  if (octavesOut >= kTaperOctaves) return 0.0;
  const double c = std::cos(0.5 * M_PI * octavesOut / kTaperOctaves);
  return c * c;
}

namespace {

constexpr std::array<const char*, 5> kPieces{"kick", "toms", "snare", "cymbals", "hihat"};

// Running median over a small sliding window: values stay sorted, so a step
// is one binary search and a short move instead of a fresh selection.
class SortedWindow {
 public:
  explicit SortedWindow(std::size_t capacity = 0) { values_.reserve(capacity); }
  void clear() { values_.clear(); }
  void insert(float v) { values_.insert(std::upper_bound(values_.begin(), values_.end(), v), v); }
  // Removes one copy by exact comparison, so the caller must pass the very float it inserted
  // earlier; a value that is absent leaves the window as it is.
  void erase(float v) {
    auto it = std::lower_bound(values_.begin(), values_.end(), v);
    if (it != values_.end() && *it == v) values_.erase(it);
  }
  float median() const { return values_.empty() ? 0.0f : values_[values_.size() / 2]; }
  // Rounds the rank down: q = 0.25 over 21 values reads index 5. q must lie in 0 to 1, or the
  // index leaves the vector.
  float quantile(double q) const {
    return values_.empty() ? 0.0f : values_[static_cast<std::size_t>(q * static_cast<double>(values_.size() - 1))];
  }

 private:
  std::vector<float> values_;
};

// One masked signal that goes through an inverse STFT.
struct Component {
  std::vector<float> mask;                // per bin of the current frame
  std::array<std::vector<float>, 2> ola;  // overlap-add accumulators, circular (see olaHead)
  std::vector<StemSink*> sinks;           // stems that are exactly this component
  bool render = false;                    // false: only shapes the other masks
};

struct Plan {
  bool centre = false, bass = false, drums = false, allPieces = false, percussion = false;
  std::vector<StemSink*> centreSinks, bassSinks, drumsSinks, percussionSinks, instrumentalSinks;
  std::map<std::string, std::vector<StemSink*>> pieceSinks;
  struct Residual {
    std::string base;
    double lowHz, highHz;
    std::vector<StemSink*> sinks;
  };
  std::vector<Residual> residuals;
};

// Fails on the first key the catalogue does not know; sinkFor has by then been called for the keys
// before it.
server::Result<Plan> makePlan(const std::vector<std::string>& stems,
                              const std::function<StemSink*(const std::string&)>& sinkFor) {
  Plan plan;
  for (const auto& key : stems) {
    const auto info = lookupStem(key);
    if (!info) return server::Error{"unknown stem \"" + key + "\""};
    StemSink* sink = sinkFor(key);
    const std::string base = stemBaseType(key);
    auto addTo = [&](std::vector<StemSink*>& list) {
      if (sink) list.push_back(sink);
    };
    switch (info->family) {
      case StemFamily::Centre:
        plan.centre = true;
        addTo(plan.centreSinks);
        break;
      case StemFamily::Derived:
        plan.centre = true;
        addTo(plan.instrumentalSinks);
        break;
      case StemFamily::Bass:
        plan.bass = true;
        addTo(plan.bassSinks);
        break;
      case StemFamily::Percussive:
        if (base == "drums") {
          plan.drums = true;
          addTo(plan.drumsSinks);
        } else if (base == "percussion") {
          plan.percussion = true;
          addTo(plan.percussionSinks);
        } else {
          // operator[] makes the piece's entry even when addTo has no sink to add, and the entry
          // is what counts towards allPieces and later gets a component.
          addTo(plan.pieceSinks[base]);
        }
        break;
      case StemFamily::Residual: {
        // Stems with the same base type share one entry and so one mask; the band comes from the
        // first of them.
        auto it = std::find_if(plan.residuals.begin(), plan.residuals.end(),
                               [&](const Plan::Residual& r) { return r.base == base; });
        if (it == plan.residuals.end())
          it = plan.residuals.insert(plan.residuals.end(), {base, info->lowBandHz, info->highBandHz, {}});
        addTo(it->sinks);
        break;
      }
    }
  }
  plan.allPieces = plan.pieceSinks.size() == kPieces.size();
  return plan;
}

}  // namespace

// Reads the nearest frame without interpolating: at 100 frames per second, 0.014 s gives frame 1.
// The negated comparison also turns away NaN, and times outside the track read 0.
double VoiceTrack::f0At(double timeSec) const {
  const double at = std::round(timeSec * framesPerSec);
  if (!(at >= 0.0) || at >= static_cast<double>(f0Hz.size())) return 0.0;
  return f0Hz[static_cast<std::size_t>(at)];
}

// After a failed sink or a cancel, audio already written to the sinks is not taken back here. A
// voice track, when given, is emptied first and filled only if the pitch guide runs, which needs a
// centre component.
server::Status separateStems(const AudioBuffer& mix, const std::vector<std::string>& stems,
                             const std::function<StemSink*(const std::string&)>& sinkFor, const ProgressFn& progress,
                             const std::atomic<bool>* cancel, const SeparationConfig& config, VoiceTrack* voiceTrack) {
  if (mix.channels.empty() || mix.frameCount() == 0) return server::Error{"no audio to separate"};
  // The power of two lets `& (n - 1)` wrap the accumulators, and a hop that divides the frame
  // keeps olaHead on multiples of the hop, so the samples emitted or cleared at once do not run
  // over the buffer's end.
  if (!isPowerOfTwo(config.fftSize) || config.hopSize == 0 || config.hopSize > config.fftSize / 2 ||
      config.fftSize % config.hopSize != 0)
    return server::Error{"invalid separation frame settings"};
  auto planned = makePlan(stems, sinkFor);
  if (!planned) return planned.error();
  Plan& plan = planned.value();

  const std::size_t n = config.fftSize;
  const std::size_t hop = config.hopSize;
  const std::size_t bins = n / 2 + 1;
  const int outChannels = std::min(mix.channelCount(), 2);
  const std::vector<float>& left = mix.channels[0];
  const std::vector<float>& right = mix.channels[outChannels > 1 ? 1 : 0];
  const long long total = static_cast<long long>(mix.frameCount());
  const long long half = static_cast<long long>(n / 2);
  // Frame t is centred on sample t * hop and emit hands out its first hop samples, so the frames
  // must run on until that stretch passes the end. With n = 2048, hop = 512 and 1000 samples this
  // gives 5 frames, and frame 3 emits samples 512 to 999.
  const long long frameCount = (total + half) / static_cast<long long>(hop) + 2;
  const Fft fft(n);

  std::vector<float> window(n);
  for (std::size_t i = 0; i < n; ++i) window[i] = 0.5f - 0.5f * static_cast<float>(std::cos(2.0 * M_PI * i / n));
  // The window is applied before and after the transform, so overlapping frames add up with the
  // squared window. At n / hop = 4 the sum is 0 + 0.25 + 1 + 0.25 = 1.5, and the output is scaled
  // by 1 / 1.5.
  double olaGain = 0.0;
  for (std::size_t i = 0; i < n; i += hop) olaGain += static_cast<double>(window[i]) * window[i];
  const float synthesisScale = static_cast<float>(1.0 / olaGain);

  // Components that need their own inverse transform.
  std::vector<std::unique_ptr<Component>> components;
  auto addComponent = [&](std::vector<StemSink*> sinks) {
    auto c = std::make_unique<Component>();
    c->mask.assign(bins, 0.0f);
    for (auto& acc : c->ola) acc.assign(n, 0.0f);
    c->render = !sinks.empty();
    c->sinks = std::move(sinks);
    components.push_back(std::move(c));
    return components.back().get();
  };
  Component* centre = plan.centre ? addComponent(plan.centreSinks) : nullptr;
  Component* bass = plan.bass ? addComponent(plan.bassSinks) : nullptr;
  // With all pieces requested the drums are their sum, made in emit, which saves one inverse
  // transform per frame; the piece weights add up to 1 in each bin, so the sum is the whole
  // percussive share.
  const bool drumsFromPieces = plan.drums && plan.allPieces;
  Component* drumsWhole = (plan.drums && !drumsFromPieces) ? addComponent(plan.drumsSinks) : nullptr;
  std::array<Component*, kPieces.size()> pieces{};
  for (std::size_t p = 0; p < kPieces.size(); ++p) {
    auto it = plan.pieceSinks.find(kPieces[p]);
    if (it != plan.pieceSinks.end()) pieces[p] = addComponent(it->second);
  }
  const bool anyPiece = std::any_of(pieces.begin(), pieces.end(), [](Component* c) { return c != nullptr; });
  const bool drumsTakePercussive = plan.drums || anyPiece;
  Component* percussion = plan.percussion ? addComponent(plan.percussionSinks) : nullptr;
  std::vector<Component*> residuals;
  for (auto& r : plan.residuals) residuals.push_back(addComponent(r.sinks));
  // emit subtracts the centre's accumulator for the instrumental, so the centre must be
  // transformed even with no sink of its own; the same holds below for the pieces summed into
  // drums.
  if (centre && !plan.instrumentalSinks.empty()) centre->render = true;
  if (drumsFromPieces && !plan.drumsSinks.empty())
    for (Component* p : pieces) p->render = true;

  // Frequency-only weights, computed once.
  std::vector<float> bassWeight(bins), voiceBand(bins);
  std::vector<std::array<float, kPieces.size()>> pieceWeight(bins);
  std::vector<std::vector<float>> residualWeight(plan.residuals.size(), std::vector<float>(bins));
  std::vector<char> residualIsGuitar(plan.residuals.size()), residualIsOther(plan.residuals.size());
  for (std::size_t r = 0; r < plan.residuals.size(); ++r) {
    residualIsGuitar[r] = plan.residuals[r].base == "guitar";
    residualIsOther[r] = plan.residuals[r].base == "other";
  }
  for (std::size_t k = 0; k < bins; ++k) {
    const double f = static_cast<double>(k) * mix.sampleRateHz / static_cast<double>(n);
    bassWeight[k] =
        static_cast<float>(f <= 200.0 ? 1.0 : (f >= 300.0 ? 0.0 : 0.5 + 0.5 * std::cos(M_PI * (f - 200.0) / 100.0)));
    voiceBand[k] = static_cast<float>(bandWeight(f, 120.0, 9000.0));
    double sum = 0.0;
    for (std::size_t p = 0; p < kPieces.size(); ++p) {
      const auto info = lookupStem(kPieces[p]);
      pieceWeight[k][p] = static_cast<float>(bandWeight(f, info->lowBandHz, info->highBandHz));
      sum += pieceWeight[k][p];
    }
    // Normalised to a sum of 1 so that the pieces together get the percussive share and no more; a
    // bin outside all five bands goes to the first piece, the kick.
    for (std::size_t p = 0; p < kPieces.size(); ++p)
      pieceWeight[k][p] = sum > 1e-9 ? static_cast<float>(pieceWeight[k][p] / sum) : (p == 0 ? 1.0f : 0.0f);
    for (std::size_t r = 0; r < plan.residuals.size(); ++r)
      // "other" is the catch-all: it keeps a share everywhere so no residual energy is lost.
      residualWeight[r][k] = residualIsOther[r]
                                 ? 0.3f
                                 : static_cast<float>(bandWeight(f, plan.residuals[r].lowHz, plan.residuals[r].highHz));
  }

  // Ring of analysed frames for the time-direction median.
  const int halfTime = config.timeMedianFrames / 2;
  const int halfFreq = config.freqMedianBins / 2;
  // Below ~250 Hz one bin holds a whole kick drum, so the vertical median
  // cannot see its transient. There a kick is told from a bass note by how
  // long it lasts: energy above a longer time median is percussive.
  const int halfLong = std::max(halfTime, config.lowBandMedianFrames / 2);
  // A tone steady for seconds is accompaniment held under the voice (see SeparationConfig::steadySpanFrames).
  const int halfSteady = centre ? std::max(0, config.steadySpanFrames) : 0;
  const int lookahead = std::max(halfLong, halfSteady);
  std::size_t steadyFrom = 0, steadyTo = 0;  // the bins of the voice band up to steadyHighHz
  if (halfSteady > 0) {
    while (steadyFrom < bins && voiceBand[steadyFrom] <= 0.0f) ++steadyFrom;
    steadyTo =
        std::min(bins, static_cast<std::size_t>(config.steadyHighHz * static_cast<double>(n) / mix.sampleRateHz) + 1);
    steadyTo = std::max(steadyTo, steadyFrom);
  }
  std::size_t lowBins = 0;
  std::vector<float> lowBlend;
  for (std::size_t k = 0; k < bins; ++k) {
    const double f = static_cast<double>(k) * mix.sampleRateHz / static_cast<double>(n);
    if (f >= config.lowBandEndHz) break;
    // The long-median rule holds fully up to 70% of the band's end and fades out from there: with
    // an end of 250 Hz, weight 1 up to 175 Hz and 0.5 at 212.5 Hz.
    const double start = config.lowBandEndHz * 0.7;
    lowBlend.push_back(static_cast<float>(
        f <= start ? 1.0 : 0.5 + 0.5 * std::cos(M_PI * (f - start) / (config.lowBandEndHz - start))));
    ++lowBins;
  }
  // The voice's fundamental is decided guideLag frames after a frame's shares are known, so a frame is
  // masked that much later than it is measured.
  const double binHz = mix.sampleRateHz / static_cast<double>(n);
  std::unique_ptr<VoicePitchGuide> guide;
  if (centre && config.voiceGuide)
    guide = std::make_unique<VoicePitchGuide>(bins, binHz, mix.sampleRateHz / static_cast<double>(hop),
                                              config.voiceGuideSettings);
  const int guideLag = guide ? config.voiceGuideSettings.lagFrames : 0;
  if (voiceTrack) {
    voiceTrack->f0Hz.clear();
    voiceTrack->framesPerSec = mix.sampleRateHz / static_cast<double>(hop);
  }
  // One slot more than the widest window: the frame leaving a window is read once more to remove it; and a
  // frame's spectrum is kept until it is masked.
  const std::size_t ringSize = static_cast<std::size_t>(std::max(2 * lookahead + 2, lookahead + guideLag + 1));
  struct FrameShares {
    std::vector<float> percussive, centre, steady;
    std::vector<float> transient;  // low bins: percussive by the short medians alone, before the kick rule
  };
  // Frame c is written and frame c - guideLag read in the same turn, so guideLag + 1 slots
  // suffice: with a lag of 3, frame 7 goes to slot 3 while frame 4 is still whole in slot 0.
  const std::size_t sharesRing = static_cast<std::size_t>(guideLag) + 1;
  std::vector<FrameShares> shares(sharesRing, FrameShares{std::vector<float>(bins), std::vector<float>(bins, 1.0f),
                                                          std::vector<float>(bins, 1.0f), std::vector<float>(lowBins)});
  std::vector<float> voiceCandidate(bins), comb(bins, 0.0f);
  constexpr double kKickTopHz = 150.0;
  const auto kickTopBin = static_cast<std::size_t>(kKickTopHz / binHz);
  std::vector<ComplexBuffer> ringSpectra(ringSize, ComplexBuffer(n));
  std::vector<std::vector<float>> ringMagnitude(ringSize, std::vector<float>(bins));
  ComplexBuffer synth(n);
  std::vector<SortedWindow> timeWindows(bins, SortedWindow(static_cast<std::size_t>(2 * halfTime + 2)));
  std::vector<SortedWindow> longWindows(lowBins, SortedWindow(static_cast<std::size_t>(2 * halfLong + 2)));
  std::vector<SortedWindow> pastWindows(steadyTo - steadyFrom, SortedWindow(static_cast<std::size_t>(halfSteady + 2)));
  std::vector<SortedWindow> nextWindows(steadyTo - steadyFrom, SortedWindow(static_cast<std::size_t>(halfSteady + 2)));
  SortedWindow freqWindow(static_cast<std::size_t>(2 * halfFreq + 2));
  // Each pair of counters bounds one set of windows, which holds the frames from Out up to but not
  // including In. They only move forward, so a frame cannot be measured again.
  long long nextTimeIn = 0, nextTimeOut = 0, nextLongIn = 0, nextLongOut = 0, nextPastIn = 0, nextPastOut = 0,
            nextNextIn = 0, nextNextOut = 0;
  std::size_t olaHead = 0;  // start of the oldest accumulator sample; moves by `hop`

  // Emission buffers for derived stems.
  std::array<std::vector<float>, 2> derived{std::vector<float>(hop), std::vector<float>(hop)};

  // Left goes in as the real part and right as the imaginary part, so one complex FFT serves both
  // channels. Samples before the start or past the end count as zero; frame 0 begins half a frame
  // before the audio.
  auto analyse = [&](long long t) {
    auto& z = ringSpectra[static_cast<std::size_t>(t) % ringSize];
    const long long start = t * static_cast<long long>(hop) - half;
    for (std::size_t i = 0; i < n; ++i) {
      const long long idx = start + static_cast<long long>(i);
      const bool inside = idx >= 0 && idx < total;
      float l = inside ? left[static_cast<std::size_t>(idx)] : 0.0f;
      float r = inside ? right[static_cast<std::size_t>(idx)] : 0.0f;
      if (!std::isfinite(l)) l = 0.0f;  // a broken float file must not poison the medians
      if (!std::isfinite(r)) r = 0.0f;
      z[i] = Complex(l * window[i], r * window[i]);
    }
    fft.forward(z.data());
    auto& mag = ringMagnitude[static_cast<std::size_t>(t) % ringSize];
    for (std::size_t k = 0; k < bins; ++k) {
      const Complex zk = z[k];
      // The mirror bin separates the channels again: left is (Z[k] + conj Z[n-k]) / 2 and right is
      // (Z[k] - conj Z[n-k]) / 2i. The modulo sends bin 0 to itself. Averaging the two magnitudes,
      // instead of summing the spectra, keeps sides of opposite phase from cancelling.
      const Complex zn = std::conj(z[(n - k) % n]);
      const float lr = 0.5f * (zk.real() + zn.real()), li = 0.5f * (zk.imag() + zn.imag());
      const float rr = 0.5f * (zk.imag() - zn.imag()), ri = -0.5f * (zk.real() - zn.real());
      mag[k] = 0.5f * (std::sqrt(lr * lr + li * li) + std::sqrt(rr * rr + ri * ri));
    }
  };

  // Hands out the oldest hop samples of the accumulators, which no later frame reaches. It must
  // run after the frame's overlap-add and before those samples are cleared.
  auto emit = [&](long long c) -> server::Status {
    const long long start = c * static_cast<long long>(hop) - half;
    const long long from = std::max<long long>(start, 0);
    const long long to = std::min<long long>(start + static_cast<long long>(hop), total);
    if (to <= from) return server::Done{};
    const std::size_t offset = olaHead + static_cast<std::size_t>(from - start);
    const std::size_t count = static_cast<std::size_t>(to - from);
    for (auto& comp : components) {
      const float* planar[2] = {comp->ola[0].data() + offset, comp->ola[1].data() + offset};
      for (StemSink* sink : comp->sinks) {
        auto st = sink->write(planar, count);
        if (!st) return st;
      }
    }
    if (!plan.instrumentalSinks.empty()) {
      for (int ch = 0; ch < outChannels; ++ch) {
        const std::vector<float>& in = mix.channels[static_cast<std::size_t>(ch)];
        // Subtracting the centre in the time domain makes the two add back to the mix, up to
        // rounding. The derived buffer is filled again for the drums below, so these values last
        // only until then.
        for (std::size_t i = 0; i < count; ++i)
          derived[ch][i] = in[static_cast<std::size_t>(from) + i] - centre->ola[ch][offset + i];
      }
      const float* planar[2] = {derived[0].data(), derived[1].data()};
      for (StemSink* sink : plan.instrumentalSinks) {
        auto st = sink->write(planar, count);
        if (!st) return st;
      }
    }
    if (drumsFromPieces) {
      for (int ch = 0; ch < outChannels; ++ch) {
        for (std::size_t i = 0; i < count; ++i) {
          float sum = 0.0f;
          for (Component* p : pieces) sum += p->ola[ch][offset + i];
          derived[ch][i] = sum;
        }
      }
      const float* planar[2] = {derived[0].data(), derived[1].data()};
      for (StemSink* sink : plan.drumsSinks) {
        auto st = sink->write(planar, count);
        if (!st) return st;
      }
    }
    return server::Done{};
  };

  // Measures frame c: how much of each bin is percussive, centred and above its steady floor.
  auto measure = [&](long long c) {
    const auto& z = ringSpectra[static_cast<std::size_t>(c) % ringSize];
    const auto& mag = ringMagnitude[static_cast<std::size_t>(c) % ringSize];
    FrameShares& into = shares[static_cast<std::size_t>(c) % sharesRing];
    auto frameMag = [&](long long t) -> const std::vector<float>& {
      return ringMagnitude[static_cast<std::size_t>(t) % ringSize];
    };
    // A frame that leaves a window is erased by reading its magnitudes from the ring again, which
    // must still hold them unchanged. Near the start and the end the windows hold fewer frames.
    for (; nextTimeIn <= std::min(c + halfTime, frameCount - 1); ++nextTimeIn)
      for (std::size_t k = 0; k < bins; ++k) timeWindows[k].insert(frameMag(nextTimeIn)[k]);
    for (; nextTimeOut < c - halfTime; ++nextTimeOut)
      for (std::size_t k = 0; k < bins; ++k) timeWindows[k].erase(frameMag(nextTimeOut)[k]);
    for (; nextLongIn <= std::min(c + halfLong, frameCount - 1); ++nextLongIn)
      for (std::size_t k = 0; k < lowBins; ++k) longWindows[k].insert(frameMag(nextLongIn)[k]);
    for (; nextLongOut < c - halfLong; ++nextLongOut)
      for (std::size_t k = 0; k < lowBins; ++k) longWindows[k].erase(frameMag(nextLongOut)[k]);
    if (steadyTo > steadyFrom) {
      auto slide = [&](std::vector<SortedWindow>& windows, long long& in, long long last, long long& out,
                       long long first) {
        for (; in <= std::min(last, frameCount - 1); ++in)
          for (std::size_t k = steadyFrom; k < steadyTo; ++k) windows[k - steadyFrom].insert(frameMag(in)[k]);
        for (; out < first; ++out)
          for (std::size_t k = steadyFrom; k < steadyTo; ++k) windows[k - steadyFrom].erase(frameMag(out)[k]);
      };
      slide(pastWindows, nextPastIn, c, nextPastOut, c - halfSteady);
      slide(nextWindows, nextNextIn, c + halfSteady, nextNextOut, c);
    }
    freqWindow.clear();
    // The lowest halfFreq bins are loaded first, so that bin k sees k - halfFreq to k + halfFreq,
    // cut at the spectrum's edges. With halfFreq = 8, bin 0 sees bins 0 to 8, and bin 0 drops out
    // at k = 9.
    for (std::size_t j = 0; j < std::min<std::size_t>(bins, static_cast<std::size_t>(halfFreq)); ++j)
      freqWindow.insert(mag[j]);
    for (std::size_t k = 0; k < bins; ++k) {
      const std::size_t entering = k + static_cast<std::size_t>(halfFreq);
      if (entering < bins) freqWindow.insert(mag[entering]);
      if (k > static_cast<std::size_t>(halfFreq)) freqWindow.erase(mag[k - static_cast<std::size_t>(halfFreq) - 1]);
      // A held tone stays large along time and a hit stays large across neighbouring bins, so the
      // two medians compete as squares: harmonic 1 against percussive 3 gives a percussive share
      // of 9 / 10. Silence splits evenly.
      const float harmonic = timeWindows[k].median();
      const float percussive = freqWindow.median();
      const float h2 = harmonic * harmonic, p2 = percussive * percussive;
      float pShare = (h2 + p2) > 1e-20f ? p2 / (h2 + p2) : 0.5f;
      if (k < lowBins) {
        into.transient[k] = pShare;
        const float sustained = longWindows[k].median();
        // What exceeds the long median counts as the hit: magnitude 3 over a sustained 1 gives 4 /
        // (4 + 1) = 0.8. Silence gives 0 here, not the 0.5 used above.
        const float transient = std::max(0.0f, mag[k] - sustained);
        const float t2 = transient * transient, s2 = sustained * sustained;
        const float lowShare = (t2 + s2) > 1e-20f ? t2 / (t2 + s2) : 0.0f;
        pShare = lowBlend[k] * lowShare + (1.0f - lowBlend[k]) * pShare;
      }
      const float hShare = 1.0f - pShare;

      float centreWeight = 1.0f;
      if (centre && outChannels > 1) {
        const Complex zk = z[k];
        const Complex zn = std::conj(z[(n - k) % n]);
        const float lr = 0.5f * (zk.real() + zn.real()), li = 0.5f * (zk.imag() + zn.imag());
        const float rr = 0.5f * (zk.imag() - zn.imag()), ri = -0.5f * (zk.real() - zn.real());
        // Similarity is 1 for equal channels and 0 when only one side sounds; opposite phase goes
        // negative and is clamped to 0. A right channel at half the left gives 2 * 0.5 / 1.25 =
        // 0.8, and a centreSharpness of 2 squares it to 0.64.
        const float cross = 2.0f * (lr * rr + li * ri);
        const float power = lr * lr + li * li + rr * rr + ri * ri;
        const float similarity = power > 1e-20f ? std::clamp(cross / power, 0.0f, 1.0f) : 1.0f;
        centreWeight = similarity;
        for (int i = 1; i < config.centreSharpness; ++i) centreWeight *= similarity;
      }
      float steady = 1.0f;
      if (k >= steadyFrom && k < steadyTo) {
        // What rises above the bin's steady floor may be the voice; the floor is the pad.
        const float floor = std::max(pastWindows[k - steadyFrom].quantile(config.steadyQuantile),
                                     nextWindows[k - steadyFrom].quantile(config.steadyQuantile));
        // With the larger of the two floors, steadiness on one side is enough: a pad is caught at
        // its start by the coming frames and at its end by the past ones. A magnitude of twice the
        // floor gives a share of 0.5.
        const float above = std::max(0.0f, mag[k] - floor);
        const float a2 = above * above, f2 = floor * floor;
        steady = (a2 + f2) > 1e-20f ? a2 / (a2 + f2) : 1.0f;
      }
      into.percussive[k] = pShare;
      into.centre[k] = centreWeight;
      into.steady[k] = steady;
      voiceCandidate[k] = mag[k] * hShare * centreWeight * steady;
    }
    if (guide) guide->push(voiceCandidate.data());
  };

  // Masks frame d with the shares measured for it and the voice's fundamental decided for it, and emits it.
  auto render = [&](long long d) -> server::Status {
    const auto& z = ringSpectra[static_cast<std::size_t>(d) % ringSize];
    const FrameShares& measured = shares[static_cast<std::size_t>(d) % sharesRing];
    const double f0 = guide ? guide->decided(d) : 0.0;
    if (voiceTrack && guide) voiceTrack->f0Hz.push_back(static_cast<float>(f0));
    if (f0 > 0.0) VoicePitchGuide::combWeights(f0, binHz, bins, comb);
    const std::size_t belowVoice = f0 > 0.0 ? static_cast<std::size_t>(std::ceil(0.75 * f0 / binHz)) : 0;
    for (std::size_t k = 0; k < bins; ++k) {
      const float onComb = f0 > 0.0 ? comb[k] : 0.0f;
      // A sung note is shorter than the kick rule's span, so on the voice's comb only the short medians judge;
      // under kickTopBin the kick's body lies, and the rule stays.
      const float pShare = k < lowBins && k >= kickTopBin
                               ? onComb * measured.transient[k] + (1.0f - onComb) * measured.percussive[k]
                               : measured.percussive[k];
      const float hShare = 1.0f - pShare;
      const float centreWeight = measured.centre[k];
      // Below the low band's end a held low note, or a note on a harmonic of the one before, looks as steady as
      // a pad, and a pad's partials seldom fall on the voice's comb there; higher up they often do, so there the
      // steady floor still goes to the accompaniment.
      const float ownSteady = k < lowBins ? onComb : 0.0f;
      // The comb wins back what the steady floor took: before the centre weight, a steady share of
      // 0.2 becomes 1 fully on the comb and 0.6 at a comb weight of 0.5.
      const float voiceShare = centreWeight * (measured.steady[k] + (1.0f - measured.steady[k]) * ownSteady);
      float band = voiceBand[k];
      if (f0 > 0.0) {
        // Where a bass plays, a voice owns only its comb; above, the band stays open to its consonants.
        const float offComb = k < belowVoice || k < lowBins ? 0.0f : voiceBand[k];
        band = std::max(onComb, offComb);
      } else if (guide && k < lowBins) {
        // No voice sings: what sounds down there is the bass's and the band's.
        band = 0.0f;
      }
      // Bass takes its part first, the centre a part of what is left and the residual the rest, so
      // together with the percussive share they sum to 1. With hShare 0.8, bass weight 0.5, no
      // comb and voiceShare * band = 0.5: bass 0.4, centre 0.2, residual 0.2.
      const float bassShare = bass ? hShare * bassWeight[k] * (1.0f - onComb) : 0.0f;
      const float centreShare = centre ? (hShare - bassShare) * voiceShare * band : 0.0f;
      float residual = hShare - bassShare - centreShare;
      if (!drumsTakePercussive && !percussion) residual += pShare;

      if (centre) centre->mask[k] = centreShare;
      if (bass) bass->mask[k] = bassShare;
      if (drumsWhole) drumsWhole->mask[k] = pShare;
      for (std::size_t p = 0; p < kPieces.size(); ++p)
        if (pieces[p]) pieces[p]->mask[k] = pShare * pieceWeight[k][p];
      // Percussion gets the hits only when no drums or piece stem claims them, so the same energy
      // is not given out twice.
      if (percussion) percussion->mask[k] = drumsTakePercussive ? 0.0f : pShare;
      if (!residuals.empty()) {
        float sum = 0.0f;
        for (std::size_t r = 0; r < residuals.size(); ++r) {
          float w = residualWeight[r][k];
          if (residualIsGuitar[r]) w *= 0.5f + 0.5f * (1.0f - centreWeight);  // guitars usually sit off-centre
          // The mask holds the raw weight until the sum is known, then is scaled to its part of
          // the residual: weights 0.5 and 0.3 share a residual of 0.4 as 0.25 and 0.15. Where the
          // weights sum to nothing, the stems share it equally.
          residuals[r]->mask[k] = w;
          sum += w;
        }
        for (std::size_t r = 0; r < residuals.size(); ++r)
          residuals[r]->mask[k] =
              sum > 1e-9f ? residual * residuals[r]->mask[k] / sum : residual / static_cast<float>(residuals.size());
      }
    }

    for (auto& comp : components) {
      if (!comp->render) continue;
      synth[0] = z[0] * comp->mask[0];
      // One real mask on a bin and its mirror keeps left and right packed as real and imaginary
      // parts, so one inverse transform yields both. Bin n / 2 is its own mirror, hence the test.
      for (std::size_t k = 1; k < bins; ++k) {
        synth[k] = z[k] * comp->mask[k];
        if (k < n - k) synth[n - k] = z[n - k] * comp->mask[k];
      }
      fft.inverse(synth.data());
      float* acc0 = comp->ola[0].data();
      float* acc1 = comp->ola[1].data();
      for (std::size_t i = 0; i < n; ++i) {
        const float w = window[i] * synthesisScale;
        const std::size_t at = (olaHead + i) & (n - 1);
        acc0[at] += synth[i].real() * w;
        acc1[at] += synth[i].imag() * w;
      }
    }
    auto st = emit(d);
    if (!st) return st;
    // The samples just emitted become the end of the buffer once olaHead moves on, so they are
    // zeroed for the next frame to add to.
    for (auto& comp : components) {
      if (!comp->render) continue;
      for (auto& acc : comp->ola) std::fill_n(acc.begin() + static_cast<long>(olaHead), hop, 0.0f);
    }
    olaHead = (olaHead + hop) & (n - 1);
    return server::Done{};
  };

  // Three clocks run in one loop: frame t is analysed, t - lookahead measured and t - lookahead -
  // guideLag rendered. With 10 and 5, turn 15 analyses frame 15, measures 5 and renders 0. The
  // extra turns at the end let the last frames through.
  for (long long t = 0; t < frameCount + lookahead + guideLag; ++t) {
    if (t < frameCount) analyse(t);
    const long long c = t - lookahead;
    if (c < 0) continue;
    if (c < frameCount)
      measure(c);
    else if (guide)
      guide->pushSilence();
    const long long d = c - guideLag;
    if (d < 0) continue;
    auto st = render(d);
    if (!st) return st;
    if ((c & 63) == 0) {
      if (cancel && cancel->load()) return server::Error{"cancelled"};
      if (progress) progress(static_cast<double>(c) / static_cast<double>(frameCount));
    }
  }
  if (progress) progress(1.0);
  return server::Done{};
}

}  // namespace tonvik::dsp
