// The live coach's YIN per 2048-sample frame against aubio's yinfast on the
// same frames: time per frame on one core, and raw-pitch accuracy (estimate
// within 50 cents of the sung pitch) over voiced frames of a synthesized set,
// MIDI 40..80 sung with vibrato over noise 20 dB down, and on a harder set
// (noise 6 dB down, vibrato twice as wide). A fixed computation of the median
// frame's length, timed alike, shows how much of the tail is the machine's.
// Then the live view's path from one captured chunk (one frame) to the
// repainted grid.
#define AUBIO_UNSTABLE 1
#include <aubio/aubio.h>
#include <aubio/pitch/pitchyinfast.h>
#include <sched.h>

#include <QApplication>
#include <QByteArray>
#include <QScrollBar>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/synth_voice.h"
#include "pedagogy/live_analyzer.h"
#include "pedagogy/live_pedagogy_view.h"

using namespace tonvik;
using namespace tonvik::pedagogy;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = LiveAnalyzer::kSampleRateHz;
constexpr int kFrame = LiveAnalyzer::kFrameSizeSamples;
constexpr int kTimedPasses = 5;

struct Frame {
  std::vector<float> samples;
  double truthMidi;  // the mean sung pitch over the span YIN compares
};

std::vector<Frame> voicedFrames(double snrDb, double vibratoCents) {
  std::vector<testfx::SungSegment> segments;
  for (int m = 40; m <= 80; ++m) {
    segments.push_back({std::nan(""), 0.2});
    segments.push_back({static_cast<double>(m), 0.8});
  }
  const testfx::SungTrack sung = testfx::singSegments(segments, kRate, snrDb, vibratoCents);
  std::vector<Frame> frames;
  for (std::size_t at = 0; at + kFrame <= sung.samples.size(); at += kFrame) {
    if (std::any_of(sung.midiAt.begin() + at, sung.midiAt.begin() + at + kFrame,
                    [](double m) { return std::isnan(m); }))
      continue;
    const int span = kFrame / 2 + static_cast<int>(kRate / testfx::midiToHz(sung.midiAt[at]));
    double truth = 0.0;
    for (int i = 0; i < span; ++i) truth += sung.midiAt[at + i];
    frames.push_back({std::vector<float>(sung.samples.begin() + at, sung.samples.begin() + at + kFrame), truth / span});
  }
  return frames;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * (v.size() - 1))];
}

// The lag (from 2) of the lowest normalised difference, refined by the
// parabola through its neighbours.
double deepestLag(std::span<const double> cmnd) {
  std::size_t best = 2;
  for (std::size_t lag = 3; lag < cmnd.size(); ++lag)
    if (cmnd[lag] < cmnd[best]) best = lag;
  if (best + 1 >= cmnd.size()) return static_cast<double>(best);
  const double s0 = cmnd[best - 1], s1 = cmnd[best], s2 = cmnd[best + 1];
  const double denominator = 2.0 * (2.0 * s1 - s2 - s0);
  return denominator == 0.0 ? static_cast<double>(best) : best + (s2 - s0) / denominator;
}

bool withinFiftyCents(double hz, double truthMidi) {
  return hz > 0.0 && std::abs(frequencyToMidi(hz) - truthMidi) <= 0.5;
}

}  // namespace

int main(int argc, char** argv) {
  // One core: the figures are per frame on a single thread.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);

  const std::vector<Frame> frames = voicedFrames(20.0, 30.0);

  YinPitchDetector yin(kRate, kFrame);
  std::vector<double> yinUs;
  int yinHits = 0;
  for (int pass = 0; pass <= kTimedPasses; ++pass) {
    for (const Frame& f : frames) {
      const auto t0 = Clock::now();
      const std::optional<PitchDetection> d = yin.detect(f.samples);
      const auto t1 = Clock::now();
      if (pass == 0) {  // the first pass warms caches and scores
        yinHits += d && d->pitched && withinFiftyCents(d->frequencyHz, f.truthMidi) ? 1 : 0;
      } else {
        yinUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    }
  }

  aubio_pitchyinfast_t* aubio = new_aubio_pitchyinfast(kFrame);
  aubio_pitchyinfast_set_tolerance(aubio, static_cast<smpl_t>(YinPitchDetector::kDefaultThreshold));
  fvec_t* in = new_fvec(kFrame);
  fvec_t* out = new_fvec(1);
  std::vector<double> aubioUs;
  int aubioHits = 0;
  for (int pass = 0; pass <= kTimedPasses; ++pass) {
    for (const Frame& f : frames) {
      std::copy(f.samples.begin(), f.samples.end(), in->data);
      const auto t0 = Clock::now();
      aubio_pitchyinfast_do(aubio, in, out);
      const auto t1 = Clock::now();
      // yinfast answers a lag; 0 when it found none.
      const double lag = out->data[0];
      if (pass == 0) {
        aubioHits += lag > 0.0 && withinFiftyCents(kRate / lag, f.truthMidi) ? 1 : 0;
      } else {
        aubioUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    }
  }
  del_fvec(in);
  del_fvec(out);
  del_aubio_pitchyinfast(aubio);

  // A harder set: noise only 6 dB down and vibrato twice as wide.
  const std::vector<Frame> hard = voicedFrames(6.0, 60.0);
  int yinHardHits = 0, aubioHardHits = 0, yinHardAnswers = 0, yinHardFallbackHits = 0;
  {
    aubio_pitchyinfast_t* hardAubio = new_aubio_pitchyinfast(kFrame);
    aubio_pitchyinfast_set_tolerance(hardAubio, static_cast<smpl_t>(YinPitchDetector::kDefaultThreshold));
    fvec_t* hardIn = new_fvec(kFrame);
    fvec_t* hardOut = new_fvec(1);
    for (const Frame& f : hard) {
      const std::optional<PitchDetection> d = yin.detect(f.samples);
      const bool answered = d && d->pitched;
      const bool right = answered && withinFiftyCents(d->frequencyHz, f.truthMidi);
      yinHardAnswers += answered ? 1 : 0;
      yinHardHits += right ? 1 : 0;
      // Where YIN declines (no lag under the threshold), the lag of the
      // difference function's lowest value — what yinfast answers there.
      yinHardFallbackHits +=
          right || (!answered && withinFiftyCents(kRate / deepestLag(yin.normalisedDifference()), f.truthMidi)) ? 1 : 0;
      std::copy(f.samples.begin(), f.samples.end(), hardIn->data);
      aubio_pitchyinfast_do(hardAubio, hardIn, hardOut);
      const double lag = hardOut->data[0];
      aubioHardHits += lag > 0.0 && withinFiftyCents(kRate / lag, f.truthMidi) ? 1 : 0;
    }
    del_fvec(hardIn);
    del_fvec(hardOut);
    del_aubio_pitchyinfast(hardAubio);
  }

  // The machine's own tail: a fixed computation as long as a median YIN
  // frame, timed the same way. When its p99 is far above its median, the
  // tail comes from interruptions of the core, not from the detector.
  const double yinMedianUs = percentile(yinUs, 0.5);
  std::vector<double> fixedUs;
  {
    volatile double sink = 0.0;
    std::size_t steps = 1000;
    for (int calibration = 0; calibration < 20; ++calibration) {
      const auto t0 = Clock::now();
      double acc = 1.0;
      for (std::size_t i = 0; i < steps; ++i) acc = acc * 1.0000001 + 1e-9;
      sink = acc;
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (us > 0.0) steps = std::max<std::size_t>(1, static_cast<std::size_t>(steps * yinMedianUs / us));
    }
    for (std::size_t k = 0; k < yinUs.size(); ++k) {
      const auto t0 = Clock::now();
      double acc = 1.0;
      for (std::size_t i = 0; i < steps; ++i) acc = acc * 1.0000001 + 1e-9;
      sink = acc;
      fixedUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    (void)sink;
  }

  // Chunk to redraw: one frame's worth of samples through the view, then its
  // grid repainted at once.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::vector<double> liveUs;
  {
    LivePedagogyView view([] {});
    view.resize(1280, 720);
    view.show();
    QApplication::processEvents();
    std::vector<QByteArray> chunks;
    for (const Frame& f : frames) {
      QByteArray bytes(kFrame * 2, Qt::Uninitialized);
      for (int i = 0; i < kFrame; ++i) {
        const auto s = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::lround(std::clamp(f.samples[i], -1.0f, 1.0f) * 32767.0f)));
        bytes[2 * i] = static_cast<char>(s & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(s >> 8);
      }
      chunks.push_back(bytes);
    }
    QWidget* grid = view.canvas()->grid();
    for (int pass = 0; pass < 2; ++pass) {
      for (const QByteArray& chunk : chunks) {
        const auto t0 = Clock::now();
        view.processChunk(chunk);
        grid->repaint(view.canvas()->viewport()->rect().translated(0, view.canvas()->verticalScrollBar()->value()));
        const auto t1 = Clock::now();
        if (pass > 0) liveUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    }
  }

  const double n = static_cast<double>(frames.size());
  std::printf("frames=%zu\n", frames.size());
  std::printf("yin_us_p50=%.2f\n", percentile(yinUs, 0.5));
  std::printf("yin_us_p99=%.2f\n", percentile(yinUs, 0.99));
  std::printf("aubio_yinfast_us_p50=%.2f\n", percentile(aubioUs, 0.5));
  std::printf("aubio_yinfast_us_p99=%.2f\n", percentile(aubioUs, 0.99));
  std::printf("speedup_p50=%.2f\n", percentile(aubioUs, 0.5) / percentile(yinUs, 0.5));
  std::printf("yin_rpa=%.4f\n", yinHits / n);
  std::printf("aubio_rpa=%.4f\n", aubioHits / n);
  std::printf("hard_frames=%zu\n", hard.size());
  std::printf("yin_rpa_hard=%.4f\n", yinHardHits / static_cast<double>(hard.size()));
  std::printf("yin_answered_hard=%.4f\n", yinHardAnswers / static_cast<double>(hard.size()));
  std::printf("yin_accuracy_when_answered_hard=%.4f\n", yinHardHits / static_cast<double>(yinHardAnswers));
  std::printf("yin_rpa_hard_with_fallback=%.4f\n", yinHardFallbackHits / static_cast<double>(hard.size()));
  std::printf("aubio_rpa_hard=%.4f\n", aubioHardHits / static_cast<double>(hard.size()));
  std::printf("fixed_work_us_p50=%.2f\n", percentile(fixedUs, 0.5));
  std::printf("fixed_work_us_p99=%.2f\n", percentile(fixedUs, 0.99));
  std::printf("live_chunk_to_redraw_us_p50=%.1f\n", percentile(liveUs, 0.5));
  std::printf("live_chunk_to_redraw_us_p99=%.1f\n", percentile(liveUs, 0.99));
  return 0;
}
