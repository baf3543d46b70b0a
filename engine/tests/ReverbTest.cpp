// The freeverb's sound, checked against a plain sample-by-sample Freeverb
// (Jezar's published algorithm, in double precision): the engine's version
// runs in sub-blocks, vectorised, with its delay lines packed for the caches,
// and none of that may change what is heard.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cmath>
#include <numbers>

#include "EngineTestSupport.h"

namespace tonvik::engine::testing {
namespace {

struct ReverbSettings {
    float roomSize = 0.5f;
    float damping = 0.5f;
    float width = 1.0f;
    float wet = 1.0f;
    // A damping set while the room rings, from frame dampingFromFrame on;
    // none when negative.
    float laterDamping = -1.0f;
    std::size_t dampingFromFrame = 0;
};

// Planar stereo through the textbook Freeverb at the given rate, mixed with
// the dry signal as the engine's filters are: dry + wet * (reverb - dry).
std::array<std::vector<double>, 2> referenceFreeverb(const std::array<std::vector<double>, 2>& in, int rate,
                                                     const ReverbSettings& s) {
    constexpr std::array<int, 8> kCombTuning{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    constexpr std::array<int, 4> kAllpassTuning{556, 441, 341, 225};
    constexpr int kSpread = 23;
    const double scale = rate / 44100.0;
    const double feedback = s.roomSize * 0.28f + 0.7f;
    double damp1 = s.damping * 0.4f;
    double damp2 = 1.0 - damp1;
    const double wet1 = s.width / 2.0f + 0.5f;
    const double wet2 = (1.0f - s.width) / 2.0f;

    struct Delay {
        std::vector<double> buffer;
        std::size_t index = 0;
        double store = 0.0;
    };
    auto delay = [&](int tuning) { return Delay{std::vector<double>(static_cast<std::size_t>(tuning * scale), 0.0)}; };
    std::array<std::vector<Delay>, 2> combs, allpasses;
    for (int c = 0; c < 2; ++c) {
        for (int t : kCombTuning) combs[c].push_back(delay(t + c * kSpread));
        for (int t : kAllpassTuning) allpasses[c].push_back(delay(t + c * kSpread));
    }

    const std::size_t frames = in[0].size();
    std::array<std::vector<double>, 2> out{std::vector<double>(frames), std::vector<double>(frames)};
    for (std::size_t i = 0; i < frames; ++i) {
        if (s.laterDamping >= 0.0f && i == s.dampingFromFrame) {
            damp1 = s.laterDamping * 0.4f;
            damp2 = 1.0 - damp1;
        }
        const double input = (in[0][i] + in[1][i]) * 0.015f;
        double channel[2] = {0.0, 0.0};
        for (int c = 0; c < 2; ++c) {
            for (Delay& comb : combs[c]) {
                const double y = comb.buffer[comb.index];
                comb.store = y * damp2 + comb.store * damp1;
                comb.buffer[comb.index] = input + comb.store * feedback;
                comb.index = (comb.index + 1) % comb.buffer.size();
                channel[c] += y;
            }
            for (Delay& allpass : allpasses[c]) {
                const double delayed = allpass.buffer[allpass.index];
                allpass.buffer[allpass.index] = channel[c] + delayed * 0.5;
                allpass.index = (allpass.index + 1) % allpass.buffer.size();
                channel[c] = delayed - channel[c];
            }
        }
        const double reverb[2] = {channel[0] * wet1 + channel[1] * wet2, channel[1] * wet1 + channel[0] * wet2};
        for (int c = 0; c < 2; ++c) out[c][i] = in[c][i] + s.wet * (reverb[c] - in[c][i]);
    }
    return out;
}

// A burst of two detuned tones with a little noise, then silence, so the
// comparison covers the tail ringing out after the input stops.
std::array<std::vector<double>, 2> burst(int rate, double burstSec, double totalSec) {
    const auto frames = static_cast<std::size_t>(totalSec * rate);
    const auto burstFrames = static_cast<std::size_t>(burstSec * rate);
    std::array<std::vector<double>, 2> signal{std::vector<double>(frames, 0.0), std::vector<double>(frames, 0.0)};
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < burstFrames; ++i) {
        const double t = static_cast<double>(i) / rate;
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.05;
        signal[0][i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * t) + noise);
        signal[1][i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 331.0 * t) - noise);
    }
    return signal;
}

struct ReverbCase {
    int rateHz;
    ReverbSettings settings;
    int renderFrames;  // per renderOffline call: splits blocks and sub-blocks differently
};

class ReverbTest : public OfflineEngineTest, public ::testing::WithParamInterface<ReverbCase> {
protected:
    EngineConfig config() const override {
        EngineConfig c = OfflineEngineTest::config();
        c.sampleRate = GetParam().rateHz;
        return c;
    }
};

TEST_P(ReverbTest, SoundsLikeTheTextbookFreeverbIncludingItsTail) {
    const ReverbCase& c = GetParam();
    const auto input = burst(c.rateHz, 0.25, 1.5);
    Signal signal;
    signal.rate = c.rateHz;
    for (const auto& channel : input) signal.channels.emplace_back(channel.begin(), channel.end());
    const SourceId source = load("burst", signal);
    ASSERT_TRUE(engine.activateFilter(source, FilterKind::Freeverb).ok());
    for (auto [param, value] : {std::pair{freeverb::RoomSize, c.settings.roomSize},
                                {freeverb::Damping, c.settings.damping},
                                {freeverb::Width, c.settings.width},
                                {freeverb::Wet, c.settings.wet}}) {
        ASSERT_EQ(engine.setFilterParameter(source, FilterKind::Freeverb, param, value), ParamStatus::Applied);
    }
    const VoiceHandle voice = play(source, 1.0f, 0.0f);

    std::vector<float> rendered;
    while (rendered.size() < input[0].size() * 2) {
        if (c.settings.laterDamping >= 0.0f && rendered.size() == 2 * c.settings.dampingFromFrame) {
            ASSERT_EQ(
                engine.setVoiceFilterParameter(voice, FilterKind::Freeverb, freeverb::Damping, c.settings.laterDamping),
                ParamStatus::Applied);
        }
        const auto part = render(c.renderFrames);
        rendered.insert(rendered.end(), part.begin(), part.end());
    }
    const auto expected = referenceFreeverb(input, c.rateHz, c.settings);
    const double centre = std::cos(std::numbers::pi / 4.0);  // the voice's gain at pan 0
    const std::size_t burstEnd = static_cast<std::size_t>(0.25 * c.rateHz);
    for (int ch = 0; ch < 2; ++ch) {
        const auto got = channelOf(rendered, ch);
        double worst = 0.0, tail = 0.0;
        for (std::size_t i = 0; i < expected[ch].size(); ++i) {
            worst = std::max(worst, std::fabs(got[i] - expected[ch][i] * centre));
            if (i > burstEnd + static_cast<std::size_t>(c.rateHz) / 2)
                tail = std::max(tail, std::fabs(static_cast<double>(got[i])));
        }
        EXPECT_LT(worst, 1e-6) << "channel " << ch;
        // Half a second after the input stopped the room still sounds.
        EXPECT_GT(tail, 1e-3) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, ReverbTest,
    ::testing::Values(ReverbCase{44100, {0.5f, 0.5f, 1.0f, 1.0f}, 256},   // the defaults, the mixer's block
                      ReverbCase{44100, {0.9f, 0.2f, 0.5f, 0.6f}, 1000},  // a long, bright, narrower room
                      ReverbCase{44100, {1.0f, 0.0f, 0.0f, 1.0f}, 77},    // the longest ring, mono width
                      ReverbCase{48000, {0.6f, 0.5f, 1.0f, 0.5f}, 256},   // delays scaled to the rate
                      ReverbCase{96000, {0.7f, 0.3f, 0.8f, 1.0f}, 4096},
                      ReverbCase{22050, {0.5f, 0.7f, 1.0f, 1.0f}, 129},
                      // darker while it rings (from 0.4 s, a render boundary)
                      ReverbCase{44100, {0.8f, 0.1f, 1.0f, 1.0f, 0.9f, 256 * 69}, 256}));

}  // namespace
}  // namespace tonvik::engine::testing
