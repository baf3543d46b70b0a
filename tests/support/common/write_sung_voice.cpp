// Writes the synthesized sung melody of the tests as a mono 16-bit WAV, for
// scripts that drive the real program with a song to upload or that seed the
// detector's training dataset with takes whose making is known.
//   write_sung_voice OUT.wav [--style hard-tuned|natural] [--transpose SEMITONES] [--vibrato CENTS]
//   write_sung_voice OUT.wav --band [--transpose SEMITONES]
//   write_sung_voice OUT.wav --festival VOICE SONG
// --band: the whole band song in stereo (drums, the bass line, held chords) with its voice moved by
// --transpose, as a full mix to upload.
// hard-tuned: no vibrato, instant moves between notes (pitch correction at full speed);
// natural: vibrato, slow glides, drift and jitter, as a voice sings. --vibrato, after --style, sets the
// vibrato's depth alone (a synthetic voice with vibrato added keeps its instant moves).
// --festival: one of the test songs sung by Festival's diphone voice VOICE (kal_diphone or ked_diphone), as
// Festival writes it (16 kHz mono): a concatenative machine voice.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/festival_song.h"
#include "common/synth_voice.h"

namespace {

void put(std::ofstream& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

int usage() {
  std::fprintf(stderr,
               "usage: write_sung_voice OUT.wav [--style hard-tuned|natural] [--transpose SEMITONES] "
               "[--vibrato CENTS]\n       write_sung_voice OUT.wav --band [--transpose SEMITONES]\n"
               "       write_sung_voice OUT.wav --festival kal_diphone|ked_diphone SONG\n");
  return 2;
}

}  // namespace

int festivalTake(const std::string& out, const std::string& voice, const std::string& name) {
  using namespace tonvik::testfx;
  if (voice != kFestivalKal && voice != kFestivalKed) return usage();
  const auto& songs = festivalSongs();
  const auto song = std::find_if(songs.begin(), songs.end(), [&](const FestivalSong& s) { return s.name == name; });
  if (song == songs.end()) {
    std::fprintf(stderr, "write_sung_voice: no song \"%s\"\n", name.c_str());
    return 2;
  }
  const auto render = renderFestivalSong(*song, festivalCacheDir(), voice);
  if (render.wavPath.empty()) {
    std::fprintf(stderr, "write_sung_voice: %s\n", render.error.c_str());
    return 1;
  }
  std::ifstream in(render.wavPath, std::ios::binary);
  std::ofstream copy(out, std::ios::binary);
  copy << in.rdbuf();
  return in && copy ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[2]) == "--festival") {
    if (argc != 5) return usage();
    return festivalTake(argv[1], argv[3], argv[4]);
  }
  const bool band = argc >= 3 && std::string(argv[2]) == "--band";
  const int first = band ? 3 : 2;
  if (argc < 2 || (argc - first) % 2 != 0) return usage();
  tonvik::testfx::SungVoiceOptions options;
  for (int i = first; i + 1 < argc; i += 2) {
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
    if (band && option != "--transpose") return usage();
  }
  std::vector<std::vector<float>> channels;
  int rateHz = 44100;
  if (band) {
    tonvik::testfx::BandSongOptions song;
    song.transposeSemitones = options.transposeSemitones;
    const auto mix = tonvik::testfx::makeBandSong(song).mix;
    channels = mix.channels;
    rateHz = mix.sampleRateHz;
  } else {
    auto voice = tonvik::testfx::makeSungVoice(44100, options);
    channels = {std::move(voice.samples)};
    rateHz = voice.sampleRateHz;
  }
  const auto channelCount = static_cast<std::uint32_t>(channels.size());
  const std::size_t frames = channels[0].size();
  std::ofstream out(argv[1], std::ios::binary);
  const auto rate = static_cast<std::uint32_t>(rateHz);
  const auto dataBytes = static_cast<std::uint32_t>(frames * 2 * channelCount);
  out.write("RIFF", 4);
  put(out, 36 + dataBytes, 4);
  out.write("WAVEfmt ", 8);
  put(out, 16, 4);
  put(out, 1, 2);  // PCM
  put(out, channelCount, 2);
  put(out, rate, 4);
  put(out, rate * 2 * channelCount, 4);
  put(out, 2 * channelCount, 2);
  put(out, 16, 2);
  out.write("data", 4);
  put(out, dataBytes, 4);
  for (std::size_t i = 0; i < frames; ++i)
    for (const auto& channel : channels) {
      const float s = i < channel.size() ? channel[i] : 0.0f;
      const float clamped = s < -1.0f ? -1.0f : (s > 1.0f ? 1.0f : s);
      put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clamped * 32767.0f))), 2);
    }
  return out ? 0 : 1;
}
