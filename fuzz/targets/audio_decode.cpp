// Audio headers and data of any format libsndfile reads, through the one
// decoder with the service's limits, resampled as an upload is.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tonvik/audio/Decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tonvik::audio::DecodeOptions options;
  options.outputRate = 44100;
  options.outputChannels = 0;
  options.minRateHz = 8000;
  options.maxRateHz = 384000;
  // Short, so a header promising hours costs the fuzzer no more than a few seconds of audio.
  options.maxDurationSec = 5.0;
  auto decoder = tonvik::audio::Decoder::openMemory(std::span(reinterpret_cast<const std::byte*>(data), size), options);
  if (!decoder) return 0;
  auto audio = tonvik::audio::decodeAll(**decoder);
  if (audio && audio->frames() > static_cast<std::int64_t>(options.maxDurationSec * 44100) + 1) __builtin_trap();
  return 0;
}
