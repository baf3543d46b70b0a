#include <cmath>

#include "EngineTestSupport.h"

namespace tonvik::engine::testing {
namespace {

double db(double ratio) { return 20.0 * std::log10(ratio); }

class FilterTest : public OfflineEngineTest {
protected:
    // Renders a source through one voice hard left and returns the left
    // channel after skipping the first settleFrames.
    std::vector<float> leftOutput(SourceId source, int frames, int settleFrames = 0) {
        play(source, 1.0f, -1.0f);
        if (settleFrames > 0) render(settleFrames);
        return channelOf(render(frames), 0);
    }

    void setAll(SourceId source, FilterKind kind, std::initializer_list<std::pair<int, float>> values) {
        for (auto [param, value] : values) {
            ASSERT_EQ(engine.setFilterParameter(source, kind, param, value), ParamStatus::Applied);
        }
    }
};

struct LowPassCase {
    double toneHz;
    double minDb;
    double maxDb;
};

class LowPassTest : public FilterTest, public ::testing::WithParamInterface<LowPassCase> {};

TEST_P(LowPassTest, LowPassPassesBelowAndAttenuatesAboveItsCutOff) {
    const auto& c = GetParam();
    const SourceId source = load("tone", sine(c.toneHz, 0.5f, 1.0));
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::BiquadResonant).ok());
    setAll(source, FilterKind::BiquadResonant,
           {{biquad::Type, biquad::LowPass}, {biquad::Frequency, 1000.0f}, {biquad::Resonance, 0.7071f}});
    const auto out = leftOutput(source, 8192, 4096);
    const double gainDb = db(rms(out) / (0.5 / std::sqrt(2.0)));
    EXPECT_GE(gainDb, c.minDb);
    EXPECT_LE(gainDb, c.maxDb);
}

INSTANTIATE_TEST_SUITE_P(Tones, LowPassTest,
                         ::testing::Values(LowPassCase{100.0, -0.5, 0.5},      // passband
                                           LowPassCase{1000.0, -3.5, -2.5},    // -3 dB at the cut-off
                                           LowPassCase{8000.0, -80.0, -30.0},  // 12 dB per octave above
                                           LowPassCase{16000.0, -200.0, -45.0}));

TEST_F(FilterTest, HighPassAttenuatesBelowItsCutOff) {
    const SourceId source = load("tone", sine(100.0, 0.5f, 1.0));
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::BiquadResonant).ok());
    setAll(source, FilterKind::BiquadResonant, {{biquad::Type, biquad::HighPass}, {biquad::Frequency, 2000.0f}});
    EXPECT_LT(db(rms(leftOutput(source, 8192, 4096)) / (0.5 / std::sqrt(2.0))), -40.0);
}

struct ShaperCase {
    float amount;
};

class WaveShaperTest : public FilterTest, public ::testing::WithParamInterface<ShaperCase> {};

TEST_P(WaveShaperTest, FollowsItsDocumentedCurve) {
    const float amount = GetParam().amount;
    // A ramp from 0 upwards covers the curve from silence to about 0.67.
    const SourceId source = load("ramp", ramp(4.0));
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::WaveShaper).ok());
    setAll(source, FilterKind::WaveShaper, {{waveshaper::Amount, amount}});
    const auto out = leftOutput(source, 176000);
    const float a = std::clamp(amount, -0.999f, 0.999f);
    const float k = 2.0f * a / (1.0f - a);
    for (std::size_t i = 0; i < out.size(); i += 997) {
        const float x = rampValue(static_cast<std::int64_t>(i));
        const float expected = (1.0f + k) * x / (1.0f + k * std::fabs(x));
        ASSERT_NEAR(out[i], expected, 1e-5f) << "at x = " << x;
    }
    if (amount > 0.0f) {
        EXPECT_GT(out[100000], rampValue(100000));  // saturation lifts the quiet part
    }
}

INSTANTIATE_TEST_SUITE_P(Amounts, WaveShaperTest,
                         ::testing::Values(ShaperCase{0.0f}, ShaperCase{0.5f}, ShaperCase{0.9f}, ShaperCase{1.0f},
                                           ShaperCase{-0.5f}));

struct CompressorCase {
    float level;
    float thresholdDb;
    float ratio;
};

class CompressorTest : public FilterTest, public ::testing::WithParamInterface<CompressorCase> {};

TEST_P(CompressorTest, ReducesLevelAboveThresholdByItsRatio) {
    const auto& c = GetParam();
    const SourceId source = load("dc", constant(c.level, 1.0));
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::Compressor).ok());
    setAll(source, FilterKind::Compressor,
           {{compressor::ThresholdDb, c.thresholdDb}, {compressor::Ratio, c.ratio}, {compressor::AttackMs, 1.0f}});
    const auto out = leftOutput(source, 256, 22050);
    const double inDb = db(c.level);
    const double over = std::max(0.0, inDb - c.thresholdDb);
    const double expectedDb = inDb - over * (1.0 - 1.0 / c.ratio);
    EXPECT_NEAR(db(out.back()), expectedDb, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Levels, CompressorTest,
                         ::testing::Values(CompressorCase{0.5f, -20.0f, 4.0f},    // 14 dB over: -10.5 dB
                                           CompressorCase{0.5f, -24.0f, 3.5f},    // the mixer's defaults
                                           CompressorCase{0.9f, -40.0f, 10.0f},   // heavy
                                           CompressorCase{0.05f, -20.0f, 4.0f},   // below threshold: unchanged
                                           CompressorCase{0.5f, -20.0f, 1.0f}));  // ratio 1: unchanged

TEST_F(FilterTest, FreeverbWithWetZeroIsTheDrySignalAndWithWetOneIsNot) {
    const SourceId dry = load("dry", sine(330.0, 0.4f, 0.5, 2));
    const auto reference = leftOutput(dry, 8192);
    engine.disposeAll();

    const SourceId source = load("verb", sine(330.0, 0.4f, 0.5, 2));
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::Freeverb).ok());
    setAll(source, FilterKind::Freeverb, {{freeverb::Wet, 0.0f}, {freeverb::RoomSize, 0.9f}});
    EXPECT_EQ(leftOutput(source, 8192), reference);
    engine.disposeAll();

    const SourceId wet = load("wet", sine(330.0, 0.4f, 0.5, 2));
    ASSERT_TRUE(engine.activateFilter(wet, FilterKind::Freeverb).ok());
    setAll(wet, FilterKind::Freeverb, {{freeverb::Wet, 1.0f}});
    const auto reverb = leftOutput(wet, 8192);
    EXPECT_NE(reverb, reference);
    // The shortest comb delays the first reflection by more than 1000 frames.
    EXPECT_EQ(rms(reverb, 0, 1000), 0.0);
    EXPECT_GT(rms(reverb, 2000), 0.01);
}

struct OutOfRangeCase {
    FilterKind kind;
    int param;
    float valid;
    float invalid;
};

class OutOfRangeTest : public FilterTest, public ::testing::WithParamInterface<OutOfRangeCase> {};

TEST_P(OutOfRangeTest, KeepsThePreviousValueAndLogsOneWarning) {
    const auto& c = GetParam();
    const SourceId source = load("dc", constant(0.1f, 0.1));
    ASSERT_EQ(engine.setFilterParameter(source, c.kind, c.param, c.valid), ParamStatus::Applied);
    ASSERT_EQ(engine.setGlobalFilterParameter(c.kind, c.param, c.valid), ParamStatus::Applied);

    LogCapture log;
    EXPECT_EQ(engine.setFilterParameter(source, c.kind, c.param, c.invalid), ParamStatus::OutOfRange);
    EXPECT_EQ(engine.filterParameter(source, c.kind, c.param), c.valid);
    EXPECT_EQ(log.lines(LogLevel::Warning).size(), 1u);

    EXPECT_EQ(engine.setGlobalFilterParameter(c.kind, c.param, c.invalid), ParamStatus::OutOfRange);
    EXPECT_EQ(engine.globalFilterParameter(c.kind, c.param), c.valid);
    EXPECT_EQ(log.lines(LogLevel::Warning).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Params, OutOfRangeTest,
    ::testing::Values(OutOfRangeCase{FilterKind::BiquadResonant, biquad::Frequency, 2517.5f, 20000.0f},
                      OutOfRangeCase{FilterKind::BiquadResonant, biquad::Frequency, 2517.5f, 5.0f},
                      OutOfRangeCase{FilterKind::BiquadResonant, biquad::Resonance, 3.0f, 25.0f},
                      OutOfRangeCase{FilterKind::Compressor, compressor::Ratio, 3.5f, 15.0f},
                      OutOfRangeCase{FilterKind::Compressor, compressor::ThresholdDb, -24.0f, 3.0f},
                      OutOfRangeCase{FilterKind::Freeverb, freeverb::Wet, 0.5f, 1.5f},
                      OutOfRangeCase{FilterKind::Freeverb, freeverb::RoomSize, 0.5f, -0.1f},
                      OutOfRangeCase{FilterKind::WaveShaper, waveshaper::Amount, 0.3f, 2.0f},
                      OutOfRangeCase{FilterKind::WaveShaper, waveshaper::Amount, 0.3f, NAN}));

TEST_F(FilterTest, AnOutOfRangeVoiceParameterLeavesTheSoundAsItWas) {
    const SourceId source = load("tone", sine(8000.0, 0.5f, 1.0));
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::BiquadResonant).ok());
    setAll(source, FilterKind::BiquadResonant, {{biquad::Frequency, 1000.0f}});
    const VoiceHandle voice = play(source, 1.0f, -1.0f);
    LogCapture log;
    EXPECT_EQ(engine.setVoiceFilterParameter(voice, FilterKind::BiquadResonant, biquad::Frequency, 20000.0f),
              ParamStatus::OutOfRange);
    render(4096);
    EXPECT_LT(db(rms(channelOf(render(4096), 0)) / (0.5 / std::sqrt(2.0))), -30.0);
    EXPECT_EQ(log.lines(LogLevel::Warning).size(), 1u);
}

TEST_F(FilterTest, UnknownParameterNumbersAreRejected) {
    const SourceId source = load("dc", constant(0.1f, 0.1));
    LogCapture log;
    EXPECT_EQ(engine.setFilterParameter(source, FilterKind::WaveShaper, 5, 0.1f), ParamStatus::UnknownParameter);
    const auto warnings = log.lines(LogLevel::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("unknown"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("parameter 5"), std::string::npos) << warnings[0];
    EXPECT_EQ(engine.setFilterParameter(SourceId{999}, FilterKind::WaveShaper, 1, 0.1f), ParamStatus::NoSuchTarget);
    EXPECT_EQ(engine.setVoiceFilterParameter(12345, FilterKind::WaveShaper, 1, 0.1f), ParamStatus::NoSuchTarget);
}

TEST_F(FilterTest, VoiceParametersChangeOnlyThatVoice) {
    const SourceId source = load("ramp", ramp(1.0));
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::WaveShaper).ok());
    const VoiceHandle shaped = play(source, 1.0f, -1.0f);
    play(source, 1.0f, 1.0f);
    ASSERT_EQ(engine.setVoiceFilterParameter(shaped, FilterKind::WaveShaper, waveshaper::Amount, 0.5f),
              ParamStatus::Applied);
    const auto out = render(40000);
    const auto left = channelOf(out, 0), right = channelOf(out, 1);
    EXPECT_FLOAT_EQ(right[30000], rampValue(30000));
    const float x = rampValue(30000), k = 2.0f;  // amount 0.5
    EXPECT_NEAR(left[30000], (1.0f + k) * x / (1.0f + k * x), 1e-5f);
}

TEST_F(FilterTest, SourceChainChangesReachPlayingVoicesAndDeactivationRestoresTheDrySignal) {
    const SourceId source = load("ramp", ramp(2.0));
    const VoiceHandle voice = play(source, 1.0f, -1.0f);
    render(1024);
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::WaveShaper).ok());
    EXPECT_TRUE(engine.isFilterActive(source, FilterKind::WaveShaper));
    ASSERT_EQ(engine.setVoiceFilterParameter(voice, FilterKind::WaveShaper, waveshaper::Amount, 0.9f),
              ParamStatus::Applied);
    auto left = channelOf(render(1024), 0);
    EXPECT_GT(left.back(), rampValue(2047) * 1.5f);

    ASSERT_TRUE(engine.deactivateFilter(source, FilterKind::WaveShaper).ok());
    EXPECT_FALSE(engine.isFilterActive(source, FilterKind::WaveShaper));
    left = channelOf(render(1024), 0);
    EXPECT_FLOAT_EQ(left.back(), rampValue(3071));
}

TEST_F(FilterTest, GlobalLowPassFiltersTheMix) {
    const SourceId source = load("tone", sine(8000.0, 0.5f, 1.0));
    play(source, 1.0f, -1.0f);
    ASSERT_TRUE(engine.activateGlobalFilter(FilterKind::BiquadResonant).ok());
    EXPECT_TRUE(engine.isGlobalFilterActive(FilterKind::BiquadResonant));
    ASSERT_EQ(engine.setGlobalFilterParameter(FilterKind::BiquadResonant, biquad::Frequency, 500.0f),
              ParamStatus::Applied);
    render(4096);
    EXPECT_LT(rms(channelOf(render(4096), 0)), 0.01);

    ASSERT_EQ(engine.setGlobalFilterParameter(FilterKind::BiquadResonant, biquad::Wet, 0.0f), ParamStatus::Applied);
    EXPECT_NEAR(rms(channelOf(render(4096), 0)), 0.5 / std::sqrt(2.0), 0.01);
}

TEST_F(FilterTest, ParametersSetOnTheSourceApplyToVoicesStartedLater) {
    const SourceId source = load("dc", constant(0.5f, 1.0));
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::WaveShaper).ok());
    const VoiceHandle before = play(source, 1.0f, -1.0f);
    setAll(source, FilterKind::WaveShaper, {{waveshaper::Amount, 0.5f}});
    play(source, 1.0f, 1.0f);
    const auto out = render(256);
    EXPECT_FLOAT_EQ(channelOf(out, 0).back(), 0.5f);  // started before the change
    EXPECT_NEAR(channelOf(out, 1).back(), 3.0f * 0.5f / (1.0f + 2.0f * 0.5f), 1e-6f);
    EXPECT_TRUE(engine.isValidVoiceHandle(before));
}

}  // namespace
}  // namespace tonvik::engine::testing
