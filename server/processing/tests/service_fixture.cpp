/*
 * Builds the inputs the service tests feed in and decodes what comes back: audio files as byte
 * strings, signed tokens and base64 answers. Synthesised samples are put into an AudioBuffer,
 * which encode writes to a temporary folder and reads back as bytes. The audio getters keep those
 * bytes in function-local statics, so each is synthesised once per process and shared by
 * reference. Tokens are signed from JSON claims, and a finished one can be reopened and signed
 * again.
 */
#include "service_fixture.h"

#include <openssl/evp.h>

#include "tonvik/server/base64url.h"
#include "tonvik/server/jwt.h"

namespace tonvik::processing::testing {

dsp::AudioBuffer toBuffer(const testfx::StereoAudio& audio) {
  dsp::AudioBuffer buffer;
  buffer.sampleRateHz = audio.sampleRateHz;
  buffer.channels = audio.channels;
  return buffer;
}

std::string encode(const dsp::AudioBuffer& audio, dsp::AudioFileFormat format, const std::string& path) {
  // EXPECT rather than ASSERT, because ASSERT returns without a value and needs a void function; a
  // failed write is recorded and the read still runs.
  EXPECT_TRUE(dsp::writeAudioFile(path, format, audio).ok());
  return testsupport::readFile(path);
}

const std::string& mixWav() {
  static const std::string bytes = [] {
    TempDir dir;
    const auto voice = testfx::makeSungVoice(44100);
    // Sample count over rate gives seconds, so the drums last as long as the voice.
    const auto drums = testfx::makeDrumPattern(voice.samples.size() / 44100.0);
    return encode(toBuffer(testfx::makeStereoMix(voice, drums)), dsp::AudioFileFormat::Wav, dir.file("mix.wav"));
  }();
  return bytes;
}

const std::string& voiceFlac48k() {
  static const std::string bytes = [] {
    TempDir dir;
    auto voice = testfx::makeSungVoice(48000);
    // Exactly 96000 samples, 2 s: a longer phrase is cut, a shorter one padded with silence.
    voice.samples.resize(48000 * 2);
    dsp::AudioBuffer audio;
    audio.sampleRateHz = 48000;
    audio.channels = {voice.samples};
    return encode(audio, dsp::AudioFileFormat::Flac, dir.file("voice.flac"));
  }();
  return bytes;
}

long long unixNowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string resigned(const std::string& token, const std::string& secret, const json& changes) {
  const auto first = token.find('.');
  // The claims are the part between the two dots. The old signature is not checked, so a token
  // signed with another secret works too.
  json claims = json::parse(*server::base64UrlDecode(token.substr(first + 1, token.find('.', first + 1) - first - 1)));
  for (const auto& [key, value] : changes.items()) claims[key] = value;
  return server::signJwtHs256(claims, secret);
}

std::string token(const std::string& subject, long long lifetimeSec, const std::string& email) {
  // A negative lifetime gives a token that has already expired.
  json claims{{"sub", subject}, {"exp", unixNowSec() + lifetimeSec}, {"role", "authenticated"}};
  if (!email.empty()) claims["email"] = email;
  return server::signJwtHs256(claims, kSecret);
}

std::string base64Decoded(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << "not base64";
  // EVP_DecodeBlock counts the bytes the padding stands for.
  std::size_t padding = 0;
  while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=') ++padding;
  // "TWE=" decodes to 3 bytes, less one for its padding: "Ma". On failure n is -1 and the result
  // is empty.
  out.resize(static_cast<std::size_t>(std::max(0, n)) - (n > 0 ? padding : 0));
  return out;
}

const std::string& tinyWav() {
  static const std::string bytes = [] {
    TempDir dir;
    dsp::AudioBuffer audio;
    audio.channels = {testfx::makeTone(440.0, 0.3, 44100)};
    return encode(audio, dsp::AudioFileFormat::Wav, dir.file("tone.wav"));
  }();
  return bytes;
}

// A PCM 16-bit WAV written byte by byte, so its header can say what real writers refuse to.
std::string pcm16Wav(int rateHz, const std::vector<float>& samples) {
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string data;
  // Samples must lie within -1 to 1; 1.0 becomes 32767.
  for (float x : samples) data += u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(x * 32767.0f)));
  const auto rate = static_cast<std::uint32_t>(rateHz);
  return "RIFF" + u32(static_cast<std::uint32_t>(36 + data.size())) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) +
         u32(rate) + u32(rate * 2) + u16(2) + u16(16) + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
}

}  // namespace tonvik::processing::testing
