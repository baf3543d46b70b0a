#pragma once
// Audio made by the tests themselves, so no fixture files are needed.
#include <QByteArray>
#include <vector>

namespace tonvik::test {

// A mono 16-bit 44.1 kHz WAV of a sine.
QByteArray sineWav(double seconds, double hz = 440.0, double amplitude = 0.5);
// A mono 16-bit WAV of the given samples (-1..1) at 44.1 kHz.
QByteArray wavFromSamples(const std::vector<float>& samples, int rate = 44100);
// The next `frames` stereo frames the engine's offline backend mixes.
std::vector<float> renderMix(size_t frames);
// The amplitude of the `hz` component of one channel of interleaved samples.
double toneAmplitude(const std::vector<float>& interleaved, int channels, int channel, double hz, int rate = 44100);

}  // namespace tonvik::test
