// Writes the synthesized sung melody of the tests as a mono 16-bit WAV, for
// scripts that drive the real program with a song to upload or that seed the
// detector's training dataset with takes whose making is known.
//   write_sung_voice OUT.wav [--style hard-tuned|natural] [--transpose SEMITONES] [--vibrato CENTS]
// hard-tuned: no vibrato, instant moves between notes (pitch correction at full speed);
// natural: vibrato, slow glides, drift and jitter, as a voice sings. --vibrato, after --style, sets the
// vibrato's depth alone (a synthetic voice with vibrato added keeps its instant moves).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/synth_voice.h"

namespace {

void put(std::ofstream& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

int usage() {
  std::fprintf(stderr,
               "usage: write_sung_voice OUT.wav [--style hard-tuned|natural] [--transpose SEMITONES] "
               "[--vibrato CENTS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) return usage();
  tonvik::testfx::SungVoiceOptions options;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--style" && value == "hard-tuned") {
      options.vibratoCents = 0.0;
      options.glideSec = 0.0;
    } else if (option == "--style" && value == "natural") {
      options.vibratoCents = 35.0;
      options.glideSec = 0.09;
      options.driftCents = 12.0;
      options.jitterCents = 5.0;
    } else if (option == "--transpose" || option == "--vibrato") {
      char* end = nullptr;
      const double number = std::strtod(value.c_str(), &end);
      const double limit = option == "--transpose" ? 24.0 : 200.0;
      if (end != value.c_str() + value.size() || !(std::abs(number) <= limit)) return usage();
      (option == "--transpose" ? options.transposeSemitones : options.vibratoCents) = number;
    } else {
      return usage();
    }
  }
  const tonvik::testfx::VoiceFixture voice = tonvik::testfx::makeSungVoice(44100, options);
  std::ofstream out(argv[1], std::ios::binary);
  const auto rate = static_cast<std::uint32_t>(voice.sampleRateHz);
  const auto dataBytes = static_cast<std::uint32_t>(voice.samples.size() * 2);
  out.write("RIFF", 4);
  put(out, 36 + dataBytes, 4);
  out.write("WAVEfmt ", 8);
  put(out, 16, 4);
  put(out, 1, 2);  // PCM
  put(out, 1, 2);  // mono
  put(out, rate, 4);
  put(out, rate * 2, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out.write("data", 4);
  put(out, dataBytes, 4);
  for (float s : voice.samples) {
    const float clamped = s < -1.0f ? -1.0f : (s > 1.0f ? 1.0f : s);
    put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clamped * 32767.0f))), 2);
  }
  return out ? 0 : 1;
}
