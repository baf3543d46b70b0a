#pragma once
// Microphone-side helpers of the live tests: tones of an exact length and
// their bytes as the capture delivers them.
#include <QByteArray>
#include <vector>

#include "common/synth_voice.h"
#include "support/test_audio.h"

namespace tonvik::test {

// `count` samples of a sine at 44.1 kHz.
inline std::vector<float> sineSamples(double hz, int count, double amplitude = 0.5) {
  return testfx::makeTone(hz, (count + 0.5) / 44100.0, 44100, amplitude);
}

// Little-endian 16-bit samples, as the microphone delivers them: a WAV's data.
inline QByteArray pcm16(const std::vector<float>& samples) {
  constexpr int kWavHeaderBytes = 44;
  return wavFromSamples(samples).mid(kWavHeaderBytes);
}

}  // namespace tonvik::test
