/*
 * Builds a complete WAV file in memory as a byte string, writing numbers low byte first whatever
 * the host's byte order. The format, sample, cue and label bodies are assembled first and then
 * wrapped by putChunk, which takes the size field from the finished body. Cue points and labels
 * are tied together by a shared id.
 */
#include "dsp/marked_wav.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tonvik::dsp {

namespace {

void putU16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void putU32(std::string& out, std::uint32_t v) {
  putU16(out, v & 0xffff);
  putU16(out, v >> 16);
}

// RIFF chunks start on even offsets; an odd body is followed by one pad byte not counted in its size.
void putChunk(std::string& out, const char* id, const std::string& body) {
  out.append(id, 4);
  putU32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  if (body.size() % 2 != 0) out.push_back('\0');
}

// Clamping comes first because a sample beyond full scale would not fit 16 bits; 1.0 becomes 32767
// and -1.0 becomes -32767.
std::int16_t toPcm16(float x) { return static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f)); }

}  // namespace

std::string markedWavBytes(const AudioBuffer& audio, const std::vector<CueMarker>& markers) {
  const auto channels = static_cast<std::uint32_t>(std::max(1, audio.channelCount()));
  const auto rate = static_cast<std::uint32_t>(audio.sampleRateHz);
  const std::size_t frames = audio.frameCount();

  std::string fmt;
  putU16(fmt, 1);  // PCM
  putU16(fmt, channels);
  putU32(fmt, rate);
  // Bytes per second here and bytes per frame next: 48000 Hz stereo gives 192000 and 4.
  putU32(fmt, rate * channels * 2);
  putU16(fmt, channels * 2);
  putU16(fmt, 16);

  std::string data;
  data.reserve(frames * channels * 2);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint32_t c = 0; c < channels; ++c)
      putU16(data, static_cast<std::uint16_t>(audio.channels.empty() ? 0 : toPcm16(audio.channels[c][i])));

  std::string cue;
  putU32(cue, static_cast<std::uint32_t>(markers.size()));
  std::string adtl = "adtl";
  for (std::size_t k = 0; k < markers.size(); ++k) {
    const auto id = static_cast<std::uint32_t>(k + 1);
    const double frame = std::round(markers[k].timeSec * audio.sampleRateHz);
    // Clamped before the cast, since a negative time has no unsigned value; it lands on frame 0.
    const auto position = static_cast<std::uint32_t>(std::clamp(frame, 0.0, static_cast<double>(frames)));
    putU32(cue, id);
    putU32(cue, position);  // play order position
    cue += "data";
    putU32(cue, 0);  // chunk start: the one data chunk
    putU32(cue, 0);  // block start
    putU32(cue, position);
    std::string labl;
    putU32(labl, id);
    labl += markers[k].label;
    // The closing zero counts in the chunk's size: "Hook" makes 4 + 4 + 1 = 9 bytes, so putChunk
    // adds a pad byte.
    labl.push_back('\0');
    putChunk(adtl, "labl", labl);
  }

  std::string body = "WAVE";
  putChunk(body, "fmt ", fmt);
  putChunk(body, "data", data);
  if (!markers.empty()) {
    putChunk(body, "cue ", cue);
    putChunk(body, "LIST", adtl);
  }
  std::string file = "RIFF";
  // The size covers "WAVE" and the chunks, not the 8 bytes of "RIFF" and the size itself.
  putU32(file, static_cast<std::uint32_t>(body.size()));
  file += body;
  return file;
}

}  // namespace tonvik::dsp
