#include "audio/vox_synth.h"

#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "core/units.h"
#include "models/note_record.h"

namespace tonvik {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr int kWavHeaderBytes = 44;
// Beyond this many samples a position is no note of a song; rounding it to an index would overflow.
constexpr double kMaxSampleIndex = 1e15;

// What a note's pitch is made of, read from the record once so the per-sample
// loop never looks a key up.
struct PitchSource {
  double base = 60.0;    // the drawn pitch the contour bends around
  double actual = 60.0;  // the detected pitch, used without a contour
  double centsShift = 0.0;
  double vibratoScale = 1.0;
  std::vector<double> contour;  // empty: a steady pitch

  static PitchSource read(const Json& note, bool useXrayContour) {
    const NoteView view(note);
    PitchSource p;
    const std::optional<double> display = json::optionalNumber(note, note_keys::kDisplayMidi);
    const std::optional<double> actual = json::optionalNumber(note, note_keys::kActualMidi);
    p.base = display.value_or(actual.value_or(60.0));
    p.actual = actual.value_or(p.base);
    p.centsShift = view.centsShift();
    p.vibratoScale = view.vibratoScale();
    if (useXrayContour) p.contour = view.contour();
    return p;
  }

  bool steady() const { return contour.empty(); }

  // Where sample i falls on the contour, in points (0 .. n-1 over the sounding length).
  double position(long long i, long long lengthSamples) const {
    const auto n = static_cast<long long>(contour.size());
    if (n < 2) return 0.0;
    // A note without sounding length is all release: it holds the contour's last value.
    if (lengthSamples <= 0) return static_cast<double>(n - 1);
    return static_cast<double>(i) / static_cast<double>(lengthSamples) * static_cast<double>(n - 1);
  }

  // The point a position starts from; the position is never negative, so truncation is the floor.
  long long segment(double q) const {
    return std::min(static_cast<long long>(q), static_cast<long long>(contour.size()) - 1);
  }

  double at(long long i, long long lengthSamples) const {
    if (steady()) return actual + centsShift / 100.0;
    const double q = position(i, lengthSamples);
    const long long k = segment(q);
    const long long k2 = std::min(k + 1, static_cast<long long>(contour.size()) - 1);
    // Past the last point (the release tail) the position keeps growing; the weight
    // stays within its stretch so the pitch holds the last value, never extrapolates.
    const double w = std::clamp(q - static_cast<double>(k), 0.0, 1.0);
    const double cents = contour[k] * (1.0 - w) + contour[k2] * w;
    return base + (cents * vibratoScale + centsShift) / 100.0;
  }
};

// The frequency along a contour, sample after sample. Between two points the
// pitch moves linearly in cents, so the frequency changes by one factor per
// sample: an exponential per stretch between points instead of per sample.
// Each stretch (and each jump over skipped samples) starts from the exact pitch.
class ContourFrequency {
 public:
  ContourFrequency(const PitchSource& pitch, long long lengthSamples) : pitch_(pitch), length_(lengthSamples) {}

  double at(long long i) {
    if (i == next_ && i < stretchEnd_) {
      hz_ *= factor_;
    } else {
      restart(i);
    }
    next_ = i + 1;
    return hz_;
  }

 private:
  void restart(long long i) {
    hz_ = midiToHz(pitch_.at(i, length_));
    const auto last = static_cast<long long>(pitch_.contour.size()) - 1;
    const long long k = pitch_.segment(pitch_.position(i, length_));
    if (k >= last || length_ <= 0) {
      factor_ = 1.0;
      stretchEnd_ = std::numeric_limits<long long>::max();
      return;
    }
    const double pointsPerSample = static_cast<double>(last) / static_cast<double>(length_);
    const double centsPerSample = (pitch_.contour[k + 1] - pitch_.contour[k]) * pointsPerSample * pitch_.vibratoScale;
    factor_ = std::exp2(centsPerSample / 1200.0);
    // The first sample of the next stretch, found with the same arithmetic as the exact pitch.
    auto inStretch = [&](long long j) { return pitch_.segment(pitch_.position(j, length_)) == k; };
    long long end = std::max(i + 1, static_cast<long long>(std::ceil(static_cast<double>(k + 1) / pointsPerSample)));
    while (end > i + 1 && !inStretch(end - 1)) --end;
    while (inStretch(end)) ++end;
    stretchEnd_ = end;
  }

  const PitchSource& pitch_;
  long long length_;
  long long next_ = -1;
  long long stretchEnd_ = 0;
  double hz_ = 0.0;
  double factor_ = 1.0;
};

// The decay test comes before the release test, so a note shorter than its
// attack and decay still rises and falls before it fades.
double envelopeAt(double tSec, double noteSec, const ADSR& adsr) {
  if (tSec < adsr.attack) return adsr.attack > 0.0 ? tSec / adsr.attack : 1.0;
  if (tSec < adsr.attack + adsr.decay) {
    const double f = adsr.decay > 0.0 ? (tSec - adsr.attack) / adsr.decay : 1.0;
    return 1.0 - f * (1.0 - adsr.sustain);
  }
  if (tSec >= noteSec) {
    if (adsr.release <= 0.0) return 0.0;
    return std::max(0.0, (1.0 - (tSec - noteSec) / adsr.release) * adsr.sustain);
  }
  return adsr.sustain;
}

template <Waveform W>
double wave(double phase) {
  if constexpr (W == Waveform::sine) {
    return std::sin(phase);
  } else if constexpr (W == Waveform::square) {
    // Inside one period the sign of the sine is a comparison with π (the double
    // nearest π, where the sine is still positive); outside it ask the sine.
    if (phase >= 0.0 && phase <= kTwoPi) return phase <= std::numbers::pi ? 1.0 : -1.0;
    return std::sin(phase) >= 0.0 ? 1.0 : -1.0;
  } else if constexpr (W == Waveform::triangle) {
    return std::asin(std::sin(phase)) * 2.0 / std::numbers::pi;
  } else {
    // Within one period the fraction is the value itself; the library floor is
    // kept for phases outside it.
    const double cycles = phase / kTwoPi;
    const double fraction = cycles >= 0.0 && cycles < 1.0 ? cycles : cycles - std::floor(cycles);
    return 2.0 * fraction - 1.0;
  }
}

// The loop runs once per sample of every note, so the waveform is a template
// argument rather than a switch inside it, and the filter coefficient (a
// division) is worked out again only when the frequency or envelope moved.
template <Waveform W>
void renderNoteAs(const Json& note, const SynthSettings& settings, std::vector<float>& out) {
  const NoteView view(note);
  const double noteSec = view.drawnDuration();
  const double firstExact = view.startTime() * synth::kSampleRate;
  const double countExact = (noteSec + settings.adsr.release) * synth::kSampleRate;
  if (!(std::abs(firstExact) < kMaxSampleIndex && std::abs(countExact) < kMaxSampleIndex)) return;
  const long long first = roundHalfAway(firstExact);
  const long long lengthSamples = roundHalfAway(noteSec * synth::kSampleRate);
  const long long count = roundHalfAway(countExact);
  if (count < 1) return;

  // Only the note's samples inside the buffer are computed; its phase and
  // filter start fresh wherever it is cut.
  const auto bufferSize = static_cast<long long>(out.size());
  const long long from = std::max(0LL, -first);
  const long long to = std::min(count, bufferSize - first);
  if (from >= to) return;

  const PitchSource pitch = PitchSource::read(note, settings.useXrayContour);
  const bool steady = pitch.steady();
  double hz = midiToHz(pitch.at(0, lengthSamples));
  ContourFrequency contourHz(pitch, lengthSamples);
  double phase = 0.0;
  double filtered = 0.0;
  double coefficient = 0.0, coefficientHz = -1.0, coefficientEnvelope = -1.0;
  float* buffer = out.data();
  for (long long i = from; i < to; ++i) {
    const double e = envelopeAt(static_cast<double>(i) / synth::kSampleRate, noteSec, settings.adsr);
    if (e <= 0.0) continue;
    if (!steady) hz = contourHz.at(i);
    phase += kTwoPi * hz / synth::kSampleRate;
    if (phase > kTwoPi) phase -= kTwoPi;
    const double x = wave<W>(phase);
    if (hz != coefficientHz || e != coefficientEnvelope) {
      const double omega = kTwoPi * synth::kLowPassCutoffFactor * hz * e;
      coefficient = omega / (omega + synth::kSampleRate);
      coefficientHz = hz;
      coefficientEnvelope = e;
    }
    filtered += coefficient * (x * e - filtered);
    buffer[first + i] += static_cast<float>(synth::kNoteGain * filtered);
  }
}

void renderNote(const Json& note, const SynthSettings& settings, std::vector<float>& out) {
  switch (settings.waveform) {
    case Waveform::sine: return renderNoteAs<Waveform::sine>(note, settings, out);
    case Waveform::square: return renderNoteAs<Waveform::square>(note, settings, out);
    case Waveform::triangle: return renderNoteAs<Waveform::triangle>(note, settings, out);
    case Waveform::saw: return renderNoteAs<Waveform::saw>(note, settings, out);
  }
}

void writePcm16(const std::vector<float>& samples, char* dst) {
  for (float x : samples) {
    const double scaled = std::clamp(static_cast<double>(x) * 32767.0, -32768.0, 32767.0);
    qToLittleEndian<qint16>(static_cast<qint16>(roundHalfAway(scaled)), dst);
    dst += 2;
  }
}

}  // namespace

double oscillator(Waveform waveform, double phase) {
  switch (waveform) {
    case Waveform::sine: return wave<Waveform::sine>(phase);
    case Waveform::square: return wave<Waveform::square>(phase);
    case Waveform::triangle: return wave<Waveform::triangle>(phase);
    case Waveform::saw: return wave<Waveform::saw>(phase);
  }
  return 0.0;
}

double pitchForSample(long long i, const Json& note, long long lengthSamples, const SynthSettings& settings,
                      bool useXrayContour) {
  return PitchSource::read(note, useXrayContour).at(i, lengthSamples);
}

std::vector<float> renderNotes(const Json& notes, const SynthSettings& settings, double durationSec) {
  const double samples = std::ceil(durationSec * synth::kSampleRate);
  std::vector<float> out(samples > 0.0 ? static_cast<size_t>(samples) : 0, 0.0f);
  if (!notes.is_array()) return out;
  for (const Json& note : notes) {
    if (!note.is_object()) continue;  // not a note record: nothing to sound, not a default note
    const NoteView view(note);
    if (view.isDeleted() || view.isMuted()) continue;
    renderNote(note, settings, out);
  }
  return out;
}

void preventClipping(std::vector<float>& samples) {
  float peak = 0.0f;
  for (float x : samples) peak = std::max(peak, std::abs(x));
  if (peak <= 1.0f) return;
  for (float& x : samples) x /= peak;
}

QByteArray floatToPCM16(const std::vector<float>& samples) {
  QByteArray bytes(static_cast<qsizetype>(samples.size()) * 2, Qt::Uninitialized);
  writePcm16(samples, bytes.data());
  return bytes;
}

QByteArray encodeWav(const std::vector<float>& samples) {
  const auto dataBytes = static_cast<quint32>(samples.size() * 2);
  QByteArray wav(kWavHeaderBytes + static_cast<qsizetype>(dataBytes), Qt::Uninitialized);
  char* p = wav.data();
  auto text = [&p](const char* fourCc) {
    std::copy_n(fourCc, 4, p);
    p += 4;
  };
  auto u32 = [&p](quint32 v) {
    qToLittleEndian<quint32>(v, p);
    p += 4;
  };
  auto u16 = [&p](quint16 v) {
    qToLittleEndian<quint16>(v, p);
    p += 2;
  };
  const quint16 channels = 1;
  const quint16 bytesPerSample = 2;
  text("RIFF");
  u32(dataBytes + 36);
  text("WAVE");
  text("fmt ");
  u32(16);  // size of the format chunk
  u16(1);   // PCM
  u16(channels);
  u32(synth::kSampleRate);
  u32(synth::kSampleRate * channels * bytesPerSample);
  u16(channels * bytesPerSample);
  u16(16);  // bits per sample
  text("data");
  u32(dataBytes);
  writePcm16(samples, p);
  return wav;
}

QByteArray renderNotesToWavBytes(const Json& notes, const SynthSettings& settings, double durationSec) {
  std::vector<float> samples = renderNotes(notes, settings, durationSec);
  preventClipping(samples);
  return encodeWav(samples);
}

}  // namespace tonvik
