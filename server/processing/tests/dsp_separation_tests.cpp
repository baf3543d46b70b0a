// Separation of a synthesized mix, judged by where each source's energy ends up.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>

#include "dsp/separation.h"
#include "common/synth_voice.h"
#include "service_fixture.h"

using namespace tonvik;

namespace {

// Separates synthesized mixes whose sources are known and measures how much of each source reaches
// which stem. separate() builds a voice and drum mix along with its reference sources, and
// separateMix() runs the separation with one MemorySink per requested key, collecting the blocks
// it is given. The tests then use share(), a projection built on dot(), to demand a large part of
// a source in its own stem and a small part elsewhere. Other tests check that stems add up to the
// mix, that unknown names are refused, and how band weights fade.
class MemorySink : public dsp::StemSink {
 public:
  explicit MemorySink(int channels) : audio(static_cast<std::size_t>(channels)) {}
  server::Status write(const float* const* planar, std::size_t frameCount) override {
    for (std::size_t c = 0; c < audio.size(); ++c) audio[c].insert(audio[c].end(), planar[c], planar[c] + frameCount);
    return server::Done{};
  }
  std::vector<std::vector<float>> audio;
};

using Stereo = std::vector<std::vector<float>>;

// Stops at the shorter of the two channels, so a source may differ in length from the stem. The
// first argument sets the channel count, and the second needs at least as many.
double dot(const Stereo& a, const Stereo& b) {
  double sum = 0.0;
  for (std::size_t c = 0; c < a.size(); ++c)
    for (std::size_t i = 0; i < std::min(a[c].size(), b[c].size()); ++i) sum += static_cast<double>(a[c][i]) * b[c][i];
  return sum;
}

// Share of `source`'s energy that lands in `stem`: the projection of the
// stem onto the source. Over all stems of one request the shares add to ~1.
double share(const Stereo& stem, const Stereo& source) { return dot(stem, source) / dot(source, source); }

using Stems = std::map<std::string, std::unique_ptr<MemorySink>>;

// The map owns the sinks while the separation works through the raw pointers handed out here. The
// sinks have two channels, so this helper is for stereo mixes; the mono tests bring their own.
Stems separateMix(const dsp::AudioBuffer& mix, const std::vector<std::string>& keys) {
  Stems stems;
  auto st = dsp::separateStems(
      mix, keys,
      [&](const std::string& key) {
        auto& slot = stems[key];
        slot = std::make_unique<MemorySink>(2);
        return slot.get();
      },
      nullptr, nullptr);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
  return stems;
}

struct Separated {
  Stems stems;
  Stereo voice, drums;
  dsp::AudioBuffer mix;
};

Separated separate(const std::vector<std::string>& keys) {
  Separated out;
  const auto voice = testfx::makeSungVoice(44100);
  const auto drums = testfx::makeDrumPattern(voice.samples.size() / 44100.0);
  out.mix = processing::testing::toBuffer(testfx::makeStereoMix(voice, drums));
  out.voice = {voice.samples, voice.samples};
  // The drum reference is what remains of the mix once the voice is subtracted from both channels,
  // so it keeps any left and right differences: a mix sample of 0.5 with 0.2 of voice leaves 0.3.
  out.drums = out.mix.channels;
  for (int c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < out.drums[c].size(); ++i)
      out.drums[c][i] -= i < voice.samples.size() ? voice.samples[i] : 0.0f;
  out.voice[0].resize(out.mix.frameCount(), 0.0f);
  out.voice[1].resize(out.mix.frameCount(), 0.0f);
  out.stems = separateMix(out.mix, keys);
  return out;
}

}  // namespace

TEST(Separation, DrumsGoToDrumsAndVoiceToVocals) {
  const std::vector<std::string> keys{"bass",   "drums", "piano", "other", "vocals", "instrumental",
                                      "guitar", "kick",  "snare", "hihat", "toms",   "cymbals"};
  auto s = separate(keys);
  for (const auto& key : keys) {
    // Checked before the lookups below, because operator[] on a missing key would insert a null
    // sink and the next line would dereference it.
    ASSERT_TRUE(s.stems.count(key)) << key;
    EXPECT_EQ(s.stems[key]->audio[0].size(), s.mix.frameCount()) << key;
  }
  const auto& drums = s.stems["drums"]->audio;
  const auto& vocals = s.stems["vocals"]->audio;
  EXPECT_GT(share(drums, s.drums), 0.6);
  EXPECT_GT(share(vocals, s.voice), 0.6);
  EXPECT_LT(share(vocals, s.drums), 0.15);
  EXPECT_LT(share(drums, s.voice), 0.15);
  // The drum pieces carry their own instruments.
  const auto voiceFx = testfx::makeSungVoice(44100);
  // Repeats the arguments used in separate() to get the kick as a source of its own, which the
  // summed drum reference cannot give.
  const auto drumFx = testfx::makeDrumPattern(voiceFx.samples.size() / 44100.0);
  Stereo kick{drumFx.kick, drumFx.kick};
  EXPECT_GT(share(s.stems["kick"]->audio, kick), 0.5);
}

TEST(Separation, HeldBassNotesGoToBassNotDrums) {
  const auto voice = testfx::makeSungVoice(44100);
  const auto drums = testfx::makeDrumPattern(voice.samples.size() / 44100.0);
  dsp::AudioBuffer mix = processing::testing::toBuffer(testfx::makeStereoMix(voice, drums));
  const auto line = testfx::makeBassLine(voice.samples.size() / 44100.0);
  Stereo bassSource{line, line};
  // Matching the mix's length keeps the loop that adds the bass within bounds.
  for (auto& ch : bassSource) ch.resize(mix.frameCount(), 0.0f);
  for (int c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < mix.frameCount(); ++i) mix.channels[c][i] += bassSource[c][i];
  auto stems = separateMix(mix, {"bass", "drums", "vocals", "other"});
  ASSERT_EQ(stems.size(), 4u);
  EXPECT_GT(share(stems["bass"]->audio, bassSource), 0.7);
  EXPECT_LT(share(stems["drums"]->audio, bassSource), 0.2);
}

TEST(Separation, ChordsHeldUnderTheVoiceGoToTheAccompaniment) {
  // Triads in the voice's register, held for bars: central enough to pass the
  // mid/side test, so only their steadiness keeps them out of the voice.
  for (const double width : {0.25, 0.0}) {
    testfx::BandSongOptions options;
    options.pad.width = width;
    const auto song = testfx::makeBandSong(options);
    const dsp::AudioBuffer mix = processing::testing::toBuffer(song.mix);
    auto stems = separateMix(mix, {"vocals", "drums", "bass", "other"});
    ASSERT_EQ(stems.size(), 4u);
    Stereo voiceSource{song.voice.samples, song.voice.samples};
    for (auto& ch : voiceSource) ch.resize(mix.frameCount(), 0.0f);
    const Stereo padSource{song.pad.left, song.pad.right};
    // Without the steadiness test about 0.5-0.6 of the pad reached the voice.
    EXPECT_LT(share(stems["vocals"]->audio, padSource), 0.2) << "pad width " << width;
    EXPECT_GT(share(stems["other"]->audio, padSource), 0.4) << "pad width " << width;
    // Guards against passing the pad limit with a nearly empty vocal stem.
    EXPECT_GT(share(stems["vocals"]->audio, voiceSource), 0.75) << "pad width " << width;
  }
}

TEST(Separation, StemsOfOneRequestAddUpToTheMix) {
  auto s = separate({"vocals", "drums", "bass", "other", "instrumental"});
  double error = 0.0, energy = 0.0;
  double instrumentalError = 0.0;
  for (int c = 0; c < 2; ++c) {
    for (std::size_t i = 0; i < s.mix.frameCount(); ++i) {
      // The instrumental stem stays out of this sum: it is the mix less the vocals, so adding it
      // would count the accompaniment twice.
      const double sum = s.stems["vocals"]->audio[c][i] + s.stems["drums"]->audio[c][i] + s.stems["bass"]->audio[c][i] +
                         s.stems["other"]->audio[c][i];
      error += std::pow(sum - s.mix.channels[c][i], 2.0);
      energy += std::pow(s.mix.channels[c][i], 2.0);
      instrumentalError +=
          std::pow(s.stems["instrumental"]->audio[c][i] - (s.mix.channels[c][i] - s.stems["vocals"]->audio[c][i]), 2.0);
    }
  }
  EXPECT_LT(10.0 * std::log10(error / energy), -40.0);
  EXPECT_LT(instrumentalError, 1e-6 * energy);
}

TEST(Separation, ClassicalProfileSplitsTheWholeMixBetweenItsStems) {
  auto s = separate({"piano", "orchestral", "other"});
  // The projection is linear, so the shares add up to that of the summed stems. If these rebuild
  // the mix, the result is near 1 as long as drums and voice hardly correlate; where the voice
  // lands does not matter here.
  double shares = 0.0;
  for (const auto& [key, sink] : s.stems) shares += share(sink->audio, s.voice);
  EXPECT_NEAR(shares, 1.0, 0.05);
}

TEST(Separation, UnknownStemIsRefused) {
  dsp::AudioBuffer mix;
  mix.channels = {std::vector<float>(4096, 0.1f)};
  MemorySink sink(1);
  // The valid key comes first, so the refusal has to come from the second one, which the message
  // must name.
  auto st = dsp::separateStems(
      mix, {"vocals", "kazoo"}, [&](const std::string&) { return &sink; }, nullptr, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("kazoo"), std::string::npos);
}

TEST(Separation, MonoInputGivesMonoStems) {
  const auto voice = testfx::makeSungVoice(44100);
  dsp::AudioBuffer mix;
  mix.channels = {voice.samples};
  MemorySink vocals(1), other(1);
  auto st = dsp::separateStems(
      mix, {"vocals", "other"}, [&](const std::string& k) { return k == "vocals" ? &vocals : &other; }, nullptr,
      nullptr);
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(vocals.audio[0].size(), voice.samples.size());
  Stereo v{vocals.audio[0]}, src{voice.samples};
  EXPECT_GT(share(v, src), 0.8);
}

TEST(BandWeight, FlatInsideAndFadesOverHalfAnOctave) {
  EXPECT_DOUBLE_EQ(dsp::bandWeight(1000, 500, 2000), 1.0);
  // A quarter octave below 500 is about 420 Hz, halfway down the fade. The fade ends half an
  // octave out, near 354 and 2828 Hz, so 300 and 3000 give zero. The last check differs: 5 Hz
  // keeps full weight in a band starting at 20.
  EXPECT_NEAR(dsp::bandWeight(500 / std::pow(2.0, 0.25), 500, 2000), 0.5, 1e-9);
  EXPECT_DOUBLE_EQ(dsp::bandWeight(300, 500, 2000), 0.0);
  EXPECT_DOUBLE_EQ(dsp::bandWeight(3000, 500, 2000), 0.0);
  EXPECT_DOUBLE_EQ(dsp::bandWeight(5, 20, 120), 1.0);
}
