// The four filter kinds. Each run() mixes its own output with the dry input
// (out = dry + wet * (processed - dry)) so no scratch buffer is needed.

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "FilterDsp.h"

namespace tonvik::engine::detail {
namespace {

// RBJ cookbook biquad, transposed direct form II per channel.
class BiquadDsp final : public FilterDsp {
public:
    explicit BiquadDsp(float rate) : FilterDsp(FilterKind::BiquadResonant, rate) {}

    void reset() noexcept override { z1_ = z2_ = {0.0f, 0.0f}; }

protected:
    void update() noexcept override {
        const int type = static_cast<int>(std::lround(params_[biquad::Type]));
        const double frequency = std::min<double>(params_[biquad::Frequency], 0.49 * sampleRate_);
        const double q = std::max(0.1f, params_[biquad::Resonance]);
        const double w0 = 2.0 * std::numbers::pi * frequency / sampleRate_;
        const double cosw = std::cos(w0);
        const double alpha = std::sin(w0) / (2.0 * q);
        double b0 = 0, b1 = 0, b2 = 0;
        switch (type) {
            case biquad::HighPass:
                b0 = (1.0 + cosw) / 2.0;
                b1 = -(1.0 + cosw);
                b2 = b0;
                break;
            case biquad::BandPass:
                b0 = alpha;
                b1 = 0.0;
                b2 = -alpha;
                break;
            default:
                b0 = (1.0 - cosw) / 2.0;
                b1 = 1.0 - cosw;
                b2 = b0;
                break;
        }
        const double a0 = 1.0 + alpha;
        b0_ = static_cast<float>(b0 / a0);
        b1_ = static_cast<float>(b1 / a0);
        b2_ = static_cast<float>(b2 / a0);
        a1_ = static_cast<float>(-2.0 * cosw / a0);
        a2_ = static_cast<float>((1.0 - alpha) / a0);
    }

    void run(float* left, float* right, int frames, float wet) noexcept override {
        float* channels[2] = {left, right};
        for (int c = 0; c < 2; ++c) {
            float* x = channels[c];
            float z1 = z1_[c], z2 = z2_[c];
            for (int i = 0; i < frames; ++i) {
                const float in = x[i];
                const float y = b0_ * in + z1;
                z1 = b1_ * in - a1_ * y + z2;
                z2 = b2_ * in - a2_ * y;
                x[i] = in + wet * (y - in);
            }
            z1_[c] = z1;
            z2_[c] = z2;
        }
    }

private:
    float b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
    std::array<float, 2> z1_{}, z2_{};
};

// Jezar's Freeverb: 8 damped feedback combs in parallel, then 4 allpasses in
// series, per channel; the right channel's delays are 23 samples longer.
class FreeverbDsp final : public FilterDsp {
    static constexpr int kCombs = 8;
    static constexpr int kAllpasses = 4;
    static constexpr int kSpread = 23;
    static constexpr std::array<int, kCombs> kCombTuning{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    static constexpr std::array<int, kAllpasses> kAllpassTuning{556, 441, 341, 225};
    static constexpr float kFixedGain = 0.015f;
    static constexpr float kScaleDamp = 0.4f;
    static constexpr float kScaleRoom = 0.28f;
    static constexpr float kOffsetRoom = 0.7f;
    static constexpr float kAllpassFeedback = 0.5f;

    struct Delay {
        std::vector<float> buffer;
        int index = 0;
        float store = 0.0f;  // comb damping state
    };

public:
    explicit FreeverbDsp(float rate) : FilterDsp(FilterKind::Freeverb, rate) {
        const double scale = rate / 44100.0;
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < kCombs; ++i) {
                combs_[c][i].buffer.assign(static_cast<std::size_t>((kCombTuning[i] + c * kSpread) * scale) + 1, 0.0f);
            }
            for (int i = 0; i < kAllpasses; ++i) {
                allpasses_[c][i].buffer.assign(static_cast<std::size_t>((kAllpassTuning[i] + c * kSpread) * scale) + 1,
                                               0.0f);
            }
        }
    }

    void reset() noexcept override {
        for (auto& channel : combs_) {
            for (auto& comb : channel) {
                std::fill(comb.buffer.begin(), comb.buffer.end(), 0.0f);
                comb.store = 0.0f;
            }
        }
        for (auto& channel : allpasses_) {
            for (auto& allpass : channel) std::fill(allpass.buffer.begin(), allpass.buffer.end(), 0.0f);
        }
    }

protected:
    void update() noexcept override {
        const bool frozen = params_[freeverb::Freeze] >= 0.5f;
        const float width = params_[freeverb::Width];
        wet1_ = width / 2.0f + 0.5f;
        wet2_ = (1.0f - width) / 2.0f;
        feedback_ = frozen ? 1.0f : params_[freeverb::RoomSize] * kScaleRoom + kOffsetRoom;
        damp1_ = frozen ? 0.0f : params_[freeverb::Damping] * kScaleDamp;
        damp2_ = 1.0f - damp1_;
        gain_ = frozen ? 0.0f : kFixedGain;
    }

    void run(float* left, float* right, int frames, float wet) noexcept override {
        // Work on plain pointers and locals so the compiler keeps the sixteen
        // independent comb recursions in registers.
        float* combBuf[2][kCombs];
        int combLen[2][kCombs], combIdx[2][kCombs];
        float combStore[2][kCombs];
        float* apBuf[2][kAllpasses];
        int apLen[2][kAllpasses], apIdx[2][kAllpasses];
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < kCombs; ++i) {
                combBuf[c][i] = combs_[c][i].buffer.data();
                combLen[c][i] = static_cast<int>(combs_[c][i].buffer.size());
                combIdx[c][i] = combs_[c][i].index;
                combStore[c][i] = combs_[c][i].store;
            }
            for (int i = 0; i < kAllpasses; ++i) {
                apBuf[c][i] = allpasses_[c][i].buffer.data();
                apLen[c][i] = static_cast<int>(allpasses_[c][i].buffer.size());
                apIdx[c][i] = allpasses_[c][i].index;
            }
        }
        const float feedback = feedback_, damp1 = damp1_, damp2 = damp2_;
        for (int n = 0; n < frames; ++n) {
            const float input = (left[n] + right[n]) * gain_;
            float out[2] = {0.0f, 0.0f};
            for (int c = 0; c < 2; ++c) {
                float sum = 0.0f;
                for (int i = 0; i < kCombs; ++i) {
                    float* buf = combBuf[c][i];
                    int& idx = combIdx[c][i];
                    const float y = buf[idx];
                    combStore[c][i] = y * damp2 + combStore[c][i] * damp1;
                    buf[idx] = input + combStore[c][i] * feedback;
                    if (++idx >= combLen[c][i]) idx = 0;
                    sum += y;
                }
                for (int i = 0; i < kAllpasses; ++i) {
                    float* buf = apBuf[c][i];
                    int& idx = apIdx[c][i];
                    const float delayed = buf[idx];
                    buf[idx] = sum + delayed * kAllpassFeedback;
                    sum = delayed - sum;
                    if (++idx >= apLen[c][i]) idx = 0;
                }
                out[c] = sum;
            }
            const float reverbL = out[0] * wet1_ + out[1] * wet2_;
            const float reverbR = out[1] * wet1_ + out[0] * wet2_;
            left[n] += wet * (reverbL - left[n]);
            right[n] += wet * (reverbR - right[n]);
        }
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < kCombs; ++i) {
                combs_[c][i].index = combIdx[c][i];
                combs_[c][i].store = combStore[c][i];
            }
            for (int i = 0; i < kAllpasses; ++i) allpasses_[c][i].index = apIdx[c][i];
        }
    }

private:
    std::array<std::array<Delay, kCombs>, 2> combs_;
    std::array<std::array<Delay, kAllpasses>, 2> allpasses_;
    float wet1_ = 1, wet2_ = 0, feedback_ = 0.84f, damp1_ = 0.2f, damp2_ = 0.8f, gain_ = kFixedGain;
};

// Feed-forward compressor with a stereo-linked peak envelope. The gain is
// computed in dB every kControlFrames frames and interpolated linearly in
// between, which keeps log/exp off the per-sample path.
class CompressorDsp final : public FilterDsp {
    static constexpr int kControlFrames = 16;

public:
    explicit CompressorDsp(float rate) : FilterDsp(FilterKind::Compressor, rate) {}

    void reset() noexcept override {
        envelope_ = 0.0f;
        gain_ = 1.0f;
        step_ = 0.0f;
        countdown_ = 0;
    }

protected:
    void update() noexcept override {
        threshold_ = params_[compressor::ThresholdDb];
        makeUp_ = params_[compressor::MakeUpDb];
        knee_ = params_[compressor::KneeDb];
        slope_ = 1.0f - 1.0f / std::max(1.0f, params_[compressor::Ratio]);
        attack_ = std::exp(-1.0f / (params_[compressor::AttackMs] * 0.001f * sampleRate_));
        release_ = std::exp(-1.0f / (params_[compressor::ReleaseMs] * 0.001f * sampleRate_));
    }

    void run(float* left, float* right, int frames, float wet) noexcept override {
        for (int i = 0; i < frames; ++i) {
            const float peak = std::max(std::fabs(left[i]), std::fabs(right[i]));
            const float coefficient = peak > envelope_ ? attack_ : release_;
            envelope_ = peak + coefficient * (envelope_ - peak);
            if (countdown_ == 0) {
                step_ = (targetGain(envelope_) - gain_) / kControlFrames;
                countdown_ = kControlFrames;
            }
            gain_ += step_;
            --countdown_;
            const float l = left[i], r = right[i];
            left[i] = l + wet * (l * gain_ - l);
            right[i] = r + wet * (r * gain_ - r);
        }
    }

private:
    float targetGain(float envelope) const noexcept {
        const float levelDb = 20.0f * std::log10(std::max(envelope, 1e-9f));
        const float over = levelDb - threshold_;
        float reductionDb = 0.0f;
        if (knee_ > 0.0f && 2.0f * std::fabs(over) <= knee_) {
            const float x = over + knee_ / 2.0f;
            reductionDb = -slope_ * x * x / (2.0f * knee_);
        } else if (over > 0.0f) {
            reductionDb = -slope_ * over;
        }
        return std::pow(10.0f, (reductionDb + makeUp_) / 20.0f);
    }

    float threshold_ = -24, makeUp_ = 0, knee_ = 0, slope_ = 0, attack_ = 0, release_ = 0;
    float envelope_ = 0.0f, gain_ = 1.0f, step_ = 0.0f;
    int countdown_ = 0;
};

// y = (1 + k) x / (1 + k |x|), k = 2a / (1 - a).
class WaveShaperDsp final : public FilterDsp {
public:
    explicit WaveShaperDsp(float rate) : FilterDsp(FilterKind::WaveShaper, rate) {}
    void reset() noexcept override {}

protected:
    void update() noexcept override {
        const float amount = std::clamp(params_[waveshaper::Amount], -0.999f, 0.999f);
        k_ = 2.0f * amount / (1.0f - amount);
    }

    void run(float* left, float* right, int frames, float wet) noexcept override {
        const float k = k_;
        const bool expanding = k < 0.0f;
        float* channels[2] = {left, right};
        for (float* x : channels) {
            for (int i = 0; i < frames; ++i) {
                const float in = x[i];
                // Expansion is only defined up to full scale.
                const float v = expanding ? std::clamp(in, -1.0f, 1.0f) : in;
                const float y = (1.0f + k) * v / (1.0f + k * std::fabs(v));
                x[i] = in + wet * (y - in);
            }
        }
    }

private:
    float k_ = 0.0f;
};

}  // namespace

std::unique_ptr<FilterDsp> makeFilterDsp(FilterKind kind, float sampleRate) {
    switch (kind) {
        case FilterKind::BiquadResonant: return std::make_unique<BiquadDsp>(sampleRate);
        case FilterKind::Freeverb: return std::make_unique<FreeverbDsp>(sampleRate);
        case FilterKind::Compressor: return std::make_unique<CompressorDsp>(sampleRate);
        case FilterKind::WaveShaper: return std::make_unique<WaveShaperDsp>(sampleRate);
    }
    return nullptr;
}

}  // namespace tonvik::engine::detail
