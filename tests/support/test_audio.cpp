/*
 * Builds WAV bytes from computed samples, pulls mixed blocks out of the engine and measures how
 * strong one tone is in them. Together these let a test give each stem its own frequency and tell
 * from the mix which stems are heard.
 */
#include "support/test_audio.h"

#include <QtEndian>

#include "audio/audio_engine.h"
#include <cmath>

namespace tonvik::test {

QByteArray wavFromSamples(const std::vector<float>& samples, int rate) {
  QByteArray pcm(static_cast<int>(samples.size()) * 2, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    const float clamped = std::max(-1.0f, std::min(1.0f, samples[i]));
    // Scaling by 32767 keeps +1 inside the 16-bit range; -1 becomes -32767.
    qToLittleEndian<qint16>(static_cast<qint16>(std::lround(clamped * 32767.0f)), pcm.data() + 2 * i);
  }
  auto u32 = [](quint32 v) {
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(v, b.data());
    return b;
  };
  auto u16 = [](quint16 v) {
    QByteArray b(2, '\0');
    qToLittleEndian<quint16>(v, b.data());
    return b;
  };
  // The RIFF size leaves out its own 8 bytes: the 44-byte header counts as 36 here.
  return "RIFF" + u32(36 + pcm.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) + u16(2) +
         u16(16) + "data" + u32(pcm.size()) + pcm;
}

QByteArray sineWav(double seconds, double hz, double amplitude) {
  const int rate = 44100;
  std::vector<float> s(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / rate));
  return wavFromSamples(s, rate);
}

}  // namespace tonvik::test

namespace tonvik::test {

double toneAmplitude(const std::vector<float>& interleaved, int channels, int channel, double hz, int rate) {
  // Correlation with a sine and a cosine at `hz`: the amplitude of that
  // component, unaffected by other tones over whole-ish periods.
  double re = 0, im = 0;
  size_t n = 0;
  for (size_t i = static_cast<size_t>(channel); i < interleaved.size(); i += static_cast<size_t>(channels), ++n) {
    const double phase = 2 * M_PI * hz * static_cast<double>(n) / rate;
    re += interleaved[i] * std::cos(phase);
    im += interleaved[i] * std::sin(phase);
  }
  // A sine of amplitude A sums to A × n / 2, hence the factor 2: 0.5 over 4410 samples gives
  // 1102.5, and so 0.5 again.
  return n == 0 ? 0.0 : 2.0 * std::hypot(re, im) / static_cast<double>(n);
}

}  // namespace tonvik::test

namespace tonvik::test {

std::vector<float> renderMix(size_t frames) {
  std::vector<float> all, block(256 * 2);
  // Only whole blocks are rendered: 4410 frames take 18 blocks, or 4608 frames, and the engine has
  // moved on by the 198 cut off below.
  while (all.size() < frames * 2) {
    if (!audioEngine().renderOffline(block).ok()) break;
    all.insert(all.end(), block.begin(), block.end());
  }
  // After a failed render this pads with zeros, so the caller gets silence of the full length.
  all.resize(frames * 2);
  return all;
}

}  // namespace tonvik::test
