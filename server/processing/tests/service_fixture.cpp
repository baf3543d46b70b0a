#include "service_fixture.h"

#include "tonvik/server/jwt.h"

namespace tonvik::processing::testing {

dsp::AudioBuffer toBuffer(const testfx::StereoAudio& audio) {
  dsp::AudioBuffer buffer;
  buffer.sampleRateHz = audio.sampleRateHz;
  buffer.channels = audio.channels;
  return buffer;
}


std::string encode(const dsp::AudioBuffer& audio, dsp::AudioFileFormat format, const std::string& path) {
  EXPECT_TRUE(dsp::writeAudioFile(path, format, audio).ok());
  return testsupport::readFile(path);
}

const std::string& mixWav() {
  static const std::string bytes = [] {
    TempDir dir;
    const auto voice = testfx::makeSungVoice(44100);
    const auto drums = testfx::makeDrumPattern(voice.samples.size() / 44100.0);
    return encode(toBuffer(testfx::makeStereoMix(voice, drums)), dsp::AudioFileFormat::Wav, dir.file("mix.wav"));
  }();
  return bytes;
}

const std::string& voiceFlac48k() {
  static const std::string bytes = [] {
    TempDir dir;
    auto voice = testfx::makeSungVoice(48000);
    voice.samples.resize(48000 * 2);
    dsp::AudioBuffer audio;
    audio.sampleRateHz = 48000;
    audio.channels = {voice.samples};
    return encode(audio, dsp::AudioFileFormat::Flac, dir.file("voice.flac"));
  }();
  return bytes;
}

std::string token(const std::string& subject, long long lifetimeSec) {
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return server::signJwtHs256(json{{"sub", subject}, {"exp", now + lifetimeSec}, {"role", "authenticated"}}, kSecret);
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

}  // namespace tonvik::processing::testing
