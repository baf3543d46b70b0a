/*
 * Checks the engine's filters by rendering known signals offline and comparing the output with
 * formulas worked out in the tests. The usual path is to load a signal, activate a filter on the
 * source, set its parameters, play a voice and examine the rendered samples. Parameters set on a
 * source reach voices started afterwards, so that order matters; single voices and the whole mix
 * have setters of their own. Voices add up in the mix, so a test that renders several signals in
 * turn disposes of everything in between.
 */
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>
#include <string>

#include "EngineTestSupport.h"

namespace tonvik::engine::testing {
namespace {

// For amplitudes, not powers: half the amplitude is about -6.02 dB, and a ratio of zero gives
// minus infinity.
double db(double ratio) { return 20.0 * std::log10(ratio); }

class FilterTest : public OfflineEngineTest {
protected:
    // Renders a source through one voice hard left and returns the left
    // channel after skipping the first settleFrames.
    std::vector<float> leftOutput(SourceId source, int frames, int settleFrames = 0) {
        // Each call starts one more voice, and earlier ones keep sounding, so a second measurement
        // needs disposeAll first.
        play(source, 1.0f, -1.0f);
        if (settleFrames > 0) render(settleFrames);
        return channelOf(render(frames), 0);
    }

    // Call this before leftOutput: a voice that is already playing does not take on values set on
    // its source. A failed assertion leaves this helper only, not the test that called it.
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

// A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, so the ratio is the filter's
// gain at that tone. The first 4096 frames are dropped to leave out the filter's start-up. At 8000
// Hz the tone is three octaves above the cut-off, about 36 dB down, which the -30 dB limit allows
// for; at 16000 Hz four octaves give about 48 dB against a limit of -45.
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

// The tone lies about 4.3 octaves below the cut-off, which at 12 dB per octave is some 52 dB down,
// well past the limit of -40.
TEST_F(FilterTest, HighPassAttenuatesBelowItsCutOff) {
    const SourceId source = load("tone", sine(100.0, 0.5f, 1.0));
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::BiquadResonant).ok());
    setAll(source, FilterKind::BiquadResonant, {{biquad::Type, biquad::HighPass}, {biquad::Frequency, 2000.0f}});
    EXPECT_LT(db(rms(leftOutput(source, 8192, 4096)) / (0.5 / std::sqrt(2.0))), -40.0);
}

// The biquad against its difference equation worked in double, frame by
// frame, over noise rendered in uneven pieces (steps of eight frames, their
// remainders, and state carried across calls).
struct BiquadCase {
    const char* name;
    int type;
    float frequencyHz;
    float q;
    float wet;
};

class BiquadEquationTest : public FilterTest, public ::testing::WithParamInterface<BiquadCase> {};

// Measures the voice's own gain from a dry render, renders the filtered noise in pieces, then runs
// the same noise through a reference filter and compares 10000 frames per channel.
TEST_P(BiquadEquationTest, FollowsItsDifferenceEquationAcrossUnevenRenders) {
    const auto& c = GetParam();
    Signal noise;
    // The pieces below add up to 1668 frames a round, so the loop stops after six rounds at 10008
    // frames, and 12000 keep the source from running out.
    noise.channels.assign(2, std::vector<float>(12000));
    std::uint32_t seed = 12345;
    for (auto& channel : noise.channels) {
        for (float& sample : channel) {
            seed = seed * 1664525u + 1013904223u;
            // A 24-bit integer fits a float exactly, so the noise covers -0.5 up to just below 0.5
            // without rounding in the conversion.
            sample = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        }
    }
    // Each channel's gain through a centre-panned voice, from the dry signal;
    // the filter is linear, so the reference applies it afterwards.
    play(load("dry", noise));
    const auto dry = render(1);
    // One frame is enough because the gain is constant; it does need the first noise sample of
    // each channel to be nonzero.
    const double gains[2] = {dry[0] / noise.channels[0][0], dry[1] / noise.channels[1][0]};
    // Without this the dry voice would go on playing and be mixed into the filtered output.
    engine.disposeAll();

    const SourceId source = load("noise", noise);
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::BiquadResonant).ok());
    setAll(source, FilterKind::BiquadResonant,
           {{biquad::Type, static_cast<float>(c.type)},
            {biquad::Frequency, c.frequencyHz},
            {biquad::Resonance, c.q},
            {biquad::Wet, c.wet}});
    play(source);
    std::vector<float> out;
    const int pieces[] = {37, 256, 5, 8, 1024, 3, 64, 1, 15, 255};
    // The size counts samples of both channels, hence twice the 10000 frames that are compared.
    for (int round = 0; out.size() < 2 * 10000; ++round) {
        const auto piece = render(pieces[round % std::size(pieces)]);
        out.insert(out.end(), piece.begin(), piece.end());
    }

    const double w0 = 2.0 * std::numbers::pi * c.frequencyHz / kRate;
    // A higher q makes alpha smaller, which moves the poles closer to the unit circle and lets the
    // filter ring longer. All coefficients are divided by a0 further down, so that the output term
    // has a factor of one.
    const double alpha = std::sin(w0) / (2.0 * c.q), cosw = std::cos(w0), a0 = 1.0 + alpha;
    double b[3];
    if (c.type == biquad::HighPass) {
        // These sum to zero, so a constant input is removed completely.
        b[0] = b[2] = (1.0 + cosw) / 2.0, b[1] = -(1.0 + cosw);
    } else if (c.type == biquad::BandPass) {
        // The outer terms cancel and the middle one is zero, so both a constant and a signal at
        // half the sample rate are blocked.
        b[0] = alpha, b[1] = 0.0, b[2] = -alpha;
    } else {
        // These sum to 2 * (1 - cosw), the same as the feedback side before the division, so a
        // constant passes with a gain of one.
        b[0] = b[2] = (1.0 - cosw) / 2.0, b[1] = 1.0 - cosw;
    }
    // The filter keeps its coefficients in single precision; near 10 Hz that
    // rounding alone moves the poles audibly, so the reference uses it too.
    for (double& coefficient : b) coefficient = static_cast<float>(coefficient / a0);
    const double a1 = static_cast<float>(-2.0 * cosw / a0), a2 = static_cast<float>((1.0 - alpha) / a0);
    for (int ch = 0; ch < 2; ++ch) {
        const auto& x = noise.channels[static_cast<std::size_t>(ch)];
        const auto got = channelOf(out, ch);
        const double gain = gains[ch];
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0, peak = 0, worst = 0;
        for (std::size_t i = 0; i < 10000; ++i) {
            const double y = b[0] * x[i] + b[1] * x1 + b[2] * x2 - a1 * y1 - a2 * y2;
            // The older values must move first; assigning x1 before x2 would lose the sample from
            // two frames ago.
            x2 = x1, x1 = x[i], y2 = y1, y1 = y;
            // Wet blends from the input towards the filtered signal: 0 gives the input, 0.5 the
            // midpoint and 1 the filter alone. The voice's gain applies to the result.
            const double expected = gain * (x[i] + c.wet * (y - x[i]));
            peak = std::max(peak, std::fabs(expected));
            worst = std::max(worst, std::fabs(expected - got[i]));
        }
        // Guards the relative check below: if the expected signal were almost silent, the
        // comparison would say little.
        EXPECT_GT(peak, 0.01) << "channel " << ch;
        // The error limit scales with the peak, a thousandth of it or 60 dB down, so quiet
        // settings are held to the same standard as loud ones.
        EXPECT_LT(worst, 1e-3 * peak) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, BiquadEquationTest,
                         ::testing::Values(BiquadCase{"low_8k", biquad::LowPass, 8000.0f, 0.7071f, 1.0f},
                                           BiquadCase{"low_10hz_q20", biquad::LowPass, 10.0f, 20.0f, 1.0f},
                                           BiquadCase{"low_16k_q_min", biquad::LowPass, 16000.0f, 0.1f, 1.0f},
                                           BiquadCase{"high_2k_half_wet", biquad::HighPass, 2000.0f, 2.0f, 0.5f},
                                           BiquadCase{"band_440_q20", biquad::BandPass, 440.0f, 20.0f, 1.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ShaperCase {
    float amount;
};

class WaveShaperTest : public FilterTest, public ::testing::WithParamInterface<ShaperCase> {};

// The ramp gives each output frame a known input, so the curve can be checked point by point. Four
// seconds are 176400 frames, enough for the 176000 rendered.
TEST_P(WaveShaperTest, FollowsItsDocumentedCurve) {
    const float amount = GetParam().amount;
    // A ramp from 0 upwards covers the curve from silence to about 0.67.
    const SourceId source = load("ramp", ramp(4.0));
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::WaveShaper).ok());
    setAll(source, FilterKind::WaveShaper, {{waveshaper::Amount, amount}});
    const auto out = leftOutput(source, 176000);
    // At an amount of exactly 1 the next line would divide by zero; the clamp limits k to about
    // 1998.
    const float a = std::clamp(amount, -0.999f, 0.999f);
    // An amount of 0.5 gives k = 2, 0.9 gives 18 and -0.5 gives about -0.67. With an amount of 0,
    // k is 0 and the curve is a straight line.
    const float k = 2.0f * a / (1.0f - a);
    for (std::size_t i = 0; i < out.size(); i += 997) {
        const float x = rampValue(static_cast<std::int64_t>(i));
        // With k = 2 an input of 0.25 becomes 0.75 / 1.5 = 0.5, while 0 and 1 map to themselves
        // for each k used here.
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

// The level is linear, while the threshold, knee and make-up gain are in dB. The defaults give a
// hard knee and no make-up.
struct CompressorCase {
    float level;
    float thresholdDb;
    float ratio;
    float kneeDb = 0.0f;
    float makeUpDb = 0.0f;
};

// The steady-state gain of a soft-knee compressor: none below the knee, the
// ratio above it, and a quadratic blend across it.
double compressedDb(double inDb, const CompressorCase& c) {
    const double over = inDb - c.thresholdDb;
    // The share of the excess that is taken away: 0.75 for a ratio of 4, and 0 for a ratio of 1,
    // which leaves the level unchanged.
    const double slope = 1.0 - 1.0 / c.ratio;
    double reductionDb = over > 0.0 ? slope * over : 0.0;
    if (c.kneeDb > 0.0 && 2.0 * std::fabs(over) <= c.kneeDb) {
        // Within the knee, x runs from 0 at the lower edge to the full knee width at the upper.
        // There the blend gives slope * kneeDb / 2, the same as the straight line, so the two join
        // without a step. For a level of 0.5 with a threshold of -6 and a knee of 12, x is about
        // 5.98 and the reduction about 1.12 dB.
        const double x = over + c.kneeDb / 2.0;
        reductionDb = slope * x * x / (2.0 * c.kneeDb);
    }
    return inDb - reductionDb + c.makeUpDb;
}

class CompressorTest : public FilterTest, public ::testing::WithParamInterface<CompressorCase> {};

TEST_P(CompressorTest, ReducesLevelAboveThresholdByItsRatio) {
    const auto& c = GetParam();
    const SourceId source = load("dc", constant(c.level, 1.0));
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::Compressor).ok());
    setAll(source, FilterKind::Compressor,
           {{compressor::ThresholdDb, c.thresholdDb},
            {compressor::Ratio, c.ratio},
            {compressor::AttackMs, 1.0f},
            {compressor::KneeDb, c.kneeDb},
            {compressor::MakeUpDb, c.makeUpDb}});
    // Half a second of settling is 500 times the 1 ms attack, so the envelope has stopped moving.
    // The source lasts 44100 frames and still has enough left for the last 256.
    const auto out = leftOutput(source, 256, 22050);
    // A constant level is reached exactly; what is left is the gain law.
    EXPECT_NEAR(db(out.back()), compressedDb(db(c.level), c), 0.01);
}

// In the case with level 4.0, the input is about 12.04 dB, 92.04 over the threshold. A ratio of 10
// takes away 82.84 dB and the make-up adds 40, which leaves about -30.8 dB.
INSTANTIATE_TEST_SUITE_P(Levels, CompressorTest,
                         ::testing::Values(CompressorCase{0.5f, -20.0f, 4.0f},         // 14 dB over: -10.5 dB
                                           CompressorCase{0.5f, -24.0f, 3.5f},         // the mixer's defaults
                                           CompressorCase{0.9f, -40.0f, 10.0f},        // heavy
                                           CompressorCase{0.05f, -20.0f, 4.0f},        // below threshold: unchanged
                                           CompressorCase{0.5f, -20.0f, 1.0f},         // ratio 1: unchanged
                                           CompressorCase{0.5f, -6.0f, 4.0f, 12.0f},   // at the knee's middle
                                           CompressorCase{0.5f, -10.0f, 4.0f, 12.0f},  // in its upper half
                                           CompressorCase{0.25f, -6.0f, 4.0f, 12.0f},  // in its lower half
                                           CompressorCase{0.5f, -20.0f, 4.0f, 12.0f},  // above it
                                           CompressorCase{0.05f, -20.0f, 4.0f, 0.0f, 12.0f},  // make-up alone
                                           CompressorCase{0.9f, -30.0f, 2.0f, 6.0f, 9.0f},    // both
                                           CompressorCase{4.0f, -80.0f, 10.0f, 0.0f, 40.0f},  // the extremes
                                           CompressorCase{1e-4f, -80.0f, 10.0f}));            // quiet but over

// The gain law read at levels 0.5 dB apart from -80 to +12 dB, across a
// soft knee and with make-up gain, closer than anyone could hear.
TEST_F(FilterTest, CompressorFollowsItsGainLawAtEveryLevel) {
    // The level field is not used here, since each round passes its own. At -30 dB, the knee's
    // middle, the reduction is 0.75 * 36 / 24 = 1.125 dB, so with 3 dB of make-up the output is
    // -28.125 dB.
    const CompressorCase law{0.0f, -30.0f, 4.0f, 12.0f, 3.0f};
    // A step of 0.5 is exact in binary, so no error builds up and the loop does reach 12.0, after
    // 185 levels.
    for (double inDb = -80.0; inDb <= 12.0; inDb += 0.5) {
        const auto level = static_cast<float>(std::pow(10.0, inDb / 20.0));
        const SourceId source = load("dc", constant(level, 0.6));
        ASSERT_TRUE(engine.activateFilter(source, FilterKind::Compressor).ok());
        setAll(source, FilterKind::Compressor,
               {{compressor::ThresholdDb, law.thresholdDb},
                {compressor::Ratio, law.ratio},
                {compressor::AttackMs, 1.0f},
                {compressor::KneeDb, law.kneeDb},
                {compressor::MakeUpDb, law.makeUpDb}});
        const auto out = leftOutput(source, 16, 22050);
        // The expected value starts from the level as rounded to float, not from inDb, so that
        // rounding does not count against the tight limit.
        ASSERT_NEAR(db(out.back()), compressedDb(db(level), law), 0.001) << "at " << inDb << " dB";
        // Voices from earlier rounds would otherwise add to the next one's level.
        engine.disposeAll();
    }
}

// The detector hears a segment's loudest frame wherever it falls: one spike
// of either sign per sixteen frames, moving through every position and both
// channels, over a quiet bed. With a fast release a missed spike would let
// the gain rise at once; found every time, the bed keeps one steady gain.
TEST_F(FilterTest, CompressorHearsTheLoudestFrameOfEverySegment) {
    const int frames = 44100;
    Signal spikes;
    spikes.channels.assign(2, std::vector<float>(static_cast<std::size_t>(frames), 0.01f));
    for (int segment = 0; segment * 16 < frames; ++segment) {
        // Since 5 and 16 share no factor, sixteen segments in a row visit sixteen different
        // offsets. Odd segments go to the right channel and have odd offsets, so the left
        // channel's spikes fall on even offsets and the right's on odd ones.
        const int at = segment * 16 + (segment * 5) % 16;
        // The last segment is incomplete: number 2756 starts at frame 44096 with an offset of 4,
        // which is frame 44100, one past the end.
        if (at < frames)
            spikes.channels[static_cast<std::size_t>(segment % 2)][static_cast<std::size_t>(at)] =
                segment % 3 == 0 ? -0.9f : 0.9f;
    }
    const CompressorCase law{0.9f, -30.0f, 4.0f};
    const SourceId source = load("spikes", spikes);
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::Compressor).ok());
    setAll(source, FilterKind::Compressor,
           {{compressor::ThresholdDb, law.thresholdDb},
            {compressor::Ratio, law.ratio},
            {compressor::AttackMs, 0.1f},
            {compressor::ReleaseMs, 1.0f}});
    // Whole blocks, so the detector's segments stay on the spikes' grid; hard
    // left: the left channel, unscaled.
    const std::size_t settle = 22016;
    const auto out = leftOutput(source, 8192, static_cast<int>(settle));
    // The spikes are at about -0.92 dB, 29.08 over the threshold, so the bed should come out about
    // 21.8 dB lower.
    const double gainDb = compressedDb(db(0.9), law) - db(0.9);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Only the left channel's own spikes are skipped. Frames where the right channel has one
        // are still checked, so both channels must drive the same gain.
        if (spikes.channels[0][settle + i] != 0.01f) continue;  // a spike
        ASSERT_NEAR(db(out[i] / 0.01), gainDb, 0.01) << "frame " << i;
    }
}

// While the envelope rises the gain falls frame by frame, with no step where
// one control segment hands over to the next.
TEST_F(FilterTest, CompressorGainGlidesFromSegmentToSegment) {
    const float level = 0.9f;
    const SourceId source = load("dc", constant(level, 0.5));
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::Compressor).ok());
    setAll(source, FilterKind::Compressor,
           {{compressor::ThresholdDb, -30.0f}, {compressor::Ratio, 8.0f}, {compressor::AttackMs, 20.0f}});
    // No settling here: the attack itself is what is measured. The 4096 frames last about 93 ms,
    // more than four times the attack setting.
    const auto out = leftOutput(source, 4096);
    double largestStep = 0.0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        // Equal neighbours are allowed, so the gain may level off once it has settled, but it may
        // not rise.
        ASSERT_LE(out[i], out[i - 1]) << "frame " << i;
        largestStep = std::max(largestStep, static_cast<double>(out[i - 1] - out[i]));
    }
    EXPECT_LT(out.back(), 0.25 * out.front());  // it did compress
    // A segment's fall is spread over its sixteen frames.
    EXPECT_LT(largestStep, 0.1 * (out.front() - out.back()));
}

// The reference is rendered without the filter. With wet at zero the output has to match it sample
// for sample, so even a rounding difference from the mixing would fail.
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

// The getters must return the valid value exactly as it was set, since the tests compare it
// without a tolerance.
struct OutOfRangeCase {
    FilterKind kind;
    int param;
    float valid;
    float invalid;
};

class OutOfRangeTest : public FilterTest, public ::testing::WithParamInterface<OutOfRangeCase> {};

// The parameters are set without activating the filter, so this also requires that an inactive
// filter accepts and remembers them.
TEST_P(OutOfRangeTest, KeepsThePreviousValueAndLogsOneWarning) {
    const auto& c = GetParam();
    const SourceId source = load("dc", constant(0.1f, 0.1));
    ASSERT_EQ(engine.setFilterParameter(source, c.kind, c.param, c.valid), ParamStatus::Applied);
    ASSERT_EQ(engine.setGlobalFilterParameter(c.kind, c.param, c.valid), ParamStatus::Applied);

    // The capture starts after the valid values are set, so only the rejected calls are counted.
    // It is not cleared in between, which is why the second count is 2.
    LogCapture log;
    EXPECT_EQ(engine.setFilterParameter(source, c.kind, c.param, c.invalid), ParamStatus::OutOfRange);
    EXPECT_EQ(engine.filterParameter(source, c.kind, c.param), c.valid);
    EXPECT_EQ(log.lines(LogLevel::Warning).size(), 1u);

    EXPECT_EQ(engine.setGlobalFilterParameter(c.kind, c.param, c.invalid), ParamStatus::OutOfRange);
    EXPECT_EQ(engine.globalFilterParameter(c.kind, c.param), c.valid);
    EXPECT_EQ(log.lines(LogLevel::Warning).size(), 2u);
}

// NaN compares false with both limits, so a check that only asks whether a value is below the
// minimum or above the maximum would accept it.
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

// If the rejected 20000 Hz had been taken, the 8000 Hz tone would pass almost untouched. Staying
// below -30 dB shows that the 1000 Hz cut-off still holds.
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
    // The size must be certain before the first warning is read below.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("unknown"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("parameter 5"), std::string::npos) << warnings[0];
    // These two calls use a parameter number in place of the unknown 5 and name a source and a
    // voice that were not created here, so the status has to come from the target.
    EXPECT_EQ(engine.setFilterParameter(SourceId{999}, FilterKind::WaveShaper, 1, 0.1f), ParamStatus::NoSuchTarget);
    EXPECT_EQ(engine.setVoiceFilterParameter(12345, FilterKind::WaveShaper, 1, 0.1f), ParamStatus::NoSuchTarget);
}

TEST_F(FilterTest, VoiceParametersChangeOnlyThatVoice) {
    const SourceId source = load("ramp", ramp(1.0));
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::WaveShaper).ok());
    const VoiceHandle shaped = play(source, 1.0f, -1.0f);
    // Panned hard to opposite sides, each voice has an output channel to itself, so one render
    // shows both.
    play(source, 1.0f, 1.0f);
    ASSERT_EQ(engine.setVoiceFilterParameter(shaped, FilterKind::WaveShaper, waveshaper::Amount, 0.5f),
              ParamStatus::Applied);
    const auto out = render(40000);
    const auto left = channelOf(out, 0), right = channelOf(out, 1);
    EXPECT_FLOAT_EQ(right[30000], rampValue(30000));
    const float x = rampValue(30000), k = 2.0f;  // amount 0.5
    // The input is about 0.114 and the shaped value about 0.279, far enough from the dry voice to
    // tell them apart.
    EXPECT_NEAR(left[30000], (1.0f + k) * x / (1.0f + k * x), 1e-5f);
}

TEST_F(FilterTest, SourceChainChangesReachPlayingVoicesAndDeactivationRestoresTheDrySignal) {
    const SourceId source = load("ramp", ramp(2.0));
    const VoiceHandle voice = play(source, 1.0f, -1.0f);
    render(1024);
    // The voice has already played frames 0 to 1023 when the filter is switched on, so the change
    // must reach it while it is running.
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::WaveShaper).ok());
    EXPECT_TRUE(engine.isFilterActive(source, FilterKind::WaveShaper));
    ASSERT_EQ(engine.setVoiceFilterParameter(voice, FilterKind::WaveShaper, waveshaper::Amount, 0.9f),
              ParamStatus::Applied);
    auto left = channelOf(render(1024), 0);
    // The second render ends at frame 2047. With an amount of 0.9 the curve lifts so small an
    // input more than sixteenfold, so a factor of 1.5 is passed easily.
    EXPECT_GT(left.back(), rampValue(2047) * 1.5f);

    ASSERT_TRUE(engine.deactivateFilter(source, FilterKind::WaveShaper).ok());
    EXPECT_FALSE(engine.isFilterActive(source, FilterKind::WaveShaper));
    left = channelOf(render(1024), 0);
    // The third render ends at frame 3071. The match shows that the voice kept its place in the
    // source while the filter came and went.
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
    // Four octaves above the cut-off the tone is about 48 dB down, an RMS of roughly 0.001 against
    // the 0.354 it has unfiltered.
    EXPECT_LT(rms(channelOf(render(4096), 0)), 0.01);

    ASSERT_EQ(engine.setGlobalFilterParameter(FilterKind::BiquadResonant, biquad::Wet, 0.0f), ParamStatus::Applied);
    // The filter stays active with wet at zero, and the tone must return to its full level in the
    // mix.
    EXPECT_NEAR(rms(channelOf(render(4096), 0)), 0.5 / std::sqrt(2.0), 0.01);
}

TEST_F(FilterTest, ParametersSetOnTheSourceApplyToVoicesStartedLater) {
    const SourceId source = load("dc", constant(0.5f, 1.0));
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::WaveShaper).ok());
    // The first voice starts before the amount changes and goes left, the second starts after and
    // goes right, so the two channels show the old and the new setting side by side.
    const VoiceHandle before = play(source, 1.0f, -1.0f);
    setAll(source, FilterKind::WaveShaper, {{waveshaper::Amount, 0.5f}});
    play(source, 1.0f, 1.0f);
    const auto out = render(256);
    EXPECT_FLOAT_EQ(channelOf(out, 0).back(), 0.5f);  // started before the change
    // With k = 2 an input of 0.5 becomes 1.5 / 2 = 0.75.
    EXPECT_NEAR(channelOf(out, 1).back(), 3.0f * 0.5f / (1.0f + 2.0f * 0.5f), 1e-6f);
    EXPECT_TRUE(engine.isValidVoiceHandle(before));
}

}  // namespace
}  // namespace tonvik::engine::testing
