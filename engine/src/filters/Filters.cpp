// The four filter kinds. Each run() mixes its own output with the dry input
// (out = dry + wet * (processed - dry)) so no scratch buffer is needed.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TONVIK_COMB_PASS_AVX 1
#endif

#include "FilterDsp.h"
#include "PrefaultedFloats.h"

namespace tonvik::engine::detail {
namespace {

// The hot loops are built twice, for AVX2/FMA and for the x86-64 baseline; the
// loader picks the variant the CPU supports. Sanitizers instrument the ifunc
// resolver, which runs before they are initialised, so they get one variant.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define TONVIK_HOT_LOOP __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TONVIK_HOT_LOOP
#endif

// Eight floats as one value, for loops the compiler would otherwise not
// vectorise (several pointers it cannot prove apart); loads and stores need
// no alignment.
constexpr int kLanes = 8;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));
using UnalignedLanes = float __attribute__((vector_size(kLanes * sizeof(float)), aligned(alignof(float)), may_alias));
// (Through references: a 32-byte vector passed by value has another ABI with
// AVX than without, and these are used from both builds of a loop.)
inline const UnalignedLanes& lanesAt(const float* p) noexcept { return *reinterpret_cast<const UnalignedLanes*>(p); }
inline UnalignedLanes& lanesAt(float* p) noexcept { return *reinterpret_cast<UnalignedLanes*>(p); }

using IntLanes = std::int32_t __attribute__((vector_size(kLanes * sizeof(std::int32_t))));

// log2 of positive normal numbers, to about a float's precision: the
// exponent, and the mantissa (taken to [0.71, 1.41)) by the series of
// atanh((m - 1) / (m + 1)).
__attribute__((always_inline)) inline void log2Lanes(const Lanes& x, Lanes& out) noexcept {
    const auto bits = (IntLanes)x;  // a vector cast keeps the bits
    IntLanes exponent = (bits >> 23) - 127;
    const auto whole = (Lanes)((bits & 0x7FFFFF) | 0x3F800000);
    const IntLanes high = whole > 1.41421356f;  // all ones where the mantissa is halved
    exponent -= high;
    const Lanes m = high ? whole * 0.5f : whole;
    const Lanes t = (m - 1.0f) / (m + 1.0f);
    const Lanes t2 = t * t;
    constexpr float k = 2.0f / std::numbers::ln2_v<float>;
    const Lanes series = t * (k + t2 * (k / 3.0f + t2 * (k / 5.0f + t2 * (k / 7.0f))));  // |t| < 0.172
    out = __builtin_convertvector(exponent, Lanes) + series;
}

// 2^x to about a float's precision, x taken into [-126, 126] (the normal
// range) first: the nearest whole power as exponent bits, the rest by its
// Taylor series.
__attribute__((always_inline)) inline void exp2Lanes(const Lanes& in, Lanes& out) noexcept {
    constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to a whole number
    const Lanes low = in < -126.0f ? Lanes{} - 126.0f : in;
    const Lanes x = low > 126.0f ? Lanes{} + 126.0f : low;
    const Lanes whole = (x + kRound) - kRound;
    const Lanes g = (x - whole) * std::numbers::ln2_v<float>;
    const Lanes series =  // |g| < 0.347
        1.0f + g * (1.0f + g * (1.0f / 2 + g * (1.0f / 6 + g * (1.0f / 24 + g * (1.0f / 120 + g / 720)))));
    out = series * (Lanes)((__builtin_convertvector(whole, IntLanes) + 127) << 23);
}

// RBJ cookbook biquad in direct form I, in two passes per block: the
// feed-forward part (v[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2]) as one plain
// vector loop, then the recursion (y[n] = v[n] - a1 y[n-1] - a2 y[n-2])
// eight frames at a time: unrolled over the eight frames it becomes the
// all-pole impulse response applied to the eight v values plus the response
// to the two outputs before them, so only that last part waits on the
// previous eight frames.
class BiquadDsp final : public FilterDsp {
    static constexpr int kChunkFrames = 256;

public:
    explicit BiquadDsp(float rate) : FilterDsp(FilterKind::BiquadResonant, rate) {}

    void reset() noexcept override { x1_ = x2_ = y1_ = y2_ = {0.0f, 0.0f}; }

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

        // The unrolled recursion, worked out in double from the rounded
        // coefficients so that it is the frame-by-frame one.
        const double a1 = a1_, a2 = a2_;
        auto respond = [&](double previous, double beforeThat, double first, double(&out)[kLanes]) {
            double y1 = previous, y2 = beforeThat;
            for (int n = 0; n < kLanes; ++n) {
                out[n] = (n == 0 ? first : 0.0) - a1 * y1 - a2 * y2;
                y2 = y1;
                y1 = out[n];
            }
        };
        double impulse[kLanes], fromPrevious[kLanes], fromBeforeThat[kLanes];
        respond(0.0, 0.0, 1.0, impulse);
        respond(1.0, 0.0, 0.0, fromPrevious);
        respond(0.0, 1.0, 0.0, fromBeforeThat);
        for (int k = 0; k < kLanes; ++k) {
            for (int n = 0; n < kLanes; ++n) impulse_[k][n] = n >= k ? static_cast<float>(impulse[n - k]) : 0.0f;
        }
        // The previous outputs enter as their level and their change:
        // a y[-1] + b y[-2] = (a + b) y[-1] - b (y[-1] - y[-2]). Near the
        // unit circle (a low cut-off, a high Q) a and b are large and nearly
        // cancel, and single-precision roundings of them would move the
        // poles of the eight-frame step audibly; a + b and the change do not.
        for (int n = 0; n < kLanes; ++n) {
            fromLevel_[n] = static_cast<float>(fromPrevious[n] + fromBeforeThat[n]);
            fromChange_[n] = static_cast<float>(-fromBeforeThat[n]);
        }
    }

    void run(float* left, float* right, int frames, float wet) noexcept override {
        for (int done = 0; done < frames;) {
            const int n = std::min(kChunkFrames, frames - done);
            loop(left + done, right + done, n, wet);
            done += n;
        }
    }

    TONVIK_HOT_LOOP void loop(float* left, float* right, int frames, float wet) noexcept {
        float* const channels[2] = {left, right};
        alignas(32) float feed[2][kChunkFrames];
        const float b0 = b0_, b1 = b1_, b2 = b2_;
        for (int c = 0; c < 2; ++c) {
            const float* x = channels[c];
            float* v = feed[c];
            v[0] = b0 * x[0] + b1 * x1_[c] + b2 * x2_[c];
            if (frames > 1) v[1] = b0 * x[1] + b1 * x[0] + b2 * x1_[c];
            for (int n = 2; n < frames; ++n) v[n] = b0 * x[n] + b1 * x[n - 1] + b2 * x[n - 2];
            x2_[c] = frames > 1 ? x[frames - 2] : x1_[c];
            x1_[c] = x[frames - 1];
        }

        // Left and right side by side, so that one channel's wait on its
        // previous outputs overlaps the other's work. previous and
        // beforeThat hold a channel's last two outputs in every lane.
        Lanes previous[2], beforeThat[2];
        for (int c = 0; c < 2; ++c) {
            previous[c] = Lanes{} + y1_[c];
            beforeThat[c] = Lanes{} + y2_[c];
        }
        int i = 0;
        for (; i + kLanes <= frames; i += kLanes) {
            for (int c = 0; c < 2; ++c) {
                const float* v = feed[c] + i;
                // Two partial sums, so the multiply-adds are two short chains.
                Lanes even = impulse_[0] * v[0], odd = impulse_[1] * v[1];
                for (int k = 2; k < kLanes; k += 2) {
                    even += impulse_[k] * v[k];
                    odd += impulse_[k + 1] * v[k + 1];
                }
                const Lanes change = previous[c] - beforeThat[c];
                const Lanes y = (even + odd) + (fromLevel_ * previous[c] + fromChange_ * change);
                previous[c] = __builtin_shufflevector(y, y, 7, 7, 7, 7, 7, 7, 7, 7);
                beforeThat[c] = __builtin_shufflevector(y, y, 6, 6, 6, 6, 6, 6, 6, 6);
                const Lanes in = lanesAt(channels[c] + i);
                lanesAt(channels[c] + i) = in + wet * (y - in);
            }
        }
        // The frames after the last whole step, one by one.
        const float a1 = a1_, a2 = a2_;
        for (int c = 0; c < 2; ++c) {
            float* x = channels[c];
            float y1 = previous[c][0], y2 = beforeThat[c][0];
            for (int n = i; n < frames; ++n) {
                const float y = (feed[c][n] - a2 * y2) - a1 * y1;
                y2 = y1;
                y1 = y;
                x[n] += wet * (y - x[n]);
            }
            y1_[c] = y1;
            y2_[c] = y2;
        }
    }

private:
    float b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
    // Column k: the eight outputs' share of the k-th of eight v values.
    Lanes impulse_[kLanes] = {};
    // The eight outputs' response to the level and the change of the two
    // outputs before them.
    Lanes fromLevel_ = {}, fromChange_ = {};
    std::array<float, 2> x1_{}, x2_{}, y1_{}, y2_{};
};

// One sub-block of the freeverb's sixteen combs (both channels' eight), in a
// single pass over the samples: each comb's delayed output is read, a
// channel's eight outputs are summed, the one-pole damping runs
// (state = state * damp1 + output * damp2) and input + state * feedback is
// written back into the comb. The damping is the reverb's one serial step:
// it cannot be vectorised along time, only across combs. The pass keeps each
// state divided by damp2 (scaled = scaled * damp1 + output, written back as
// input + scaled * damp2 * feedback), which saves a multiplication per comb
// and frame.
constexpr int kReverbSubFrames = 128;
constexpr int kReverbCombs = 8;
constexpr int kCombRows = 2 * kReverbCombs;  // channel c's comb i is row c * kReverbCombs + i

struct CombPass {
    const float* read[kCombRows];  // each comb's n delayed outputs
    float* write[kCombRows];       // where each comb's n new values go
    const float* input;            // n values of the reverb's mono input
    float* sum[2];                 // per channel: n sums of its combs' outputs
    float* state;                  // kCombRows damping states, divided by damp2
    float damp1;
    float scaledFeedback;  // damp2 * feedback
    int n;
};

float sumOfEight(const float* const* row, int j) noexcept {
    return ((row[0][j] + row[1][j]) + (row[2][j] + row[3][j])) + ((row[4][j] + row[5][j]) + (row[6][j] + row[7][j]));
}

// The recursions frame by frame, the sixteen side by side so that they
// overlap rather than wait on each other; sums and writes as plain loops.
void combPassScalar(const CombPass& p) noexcept {
    for (int c = 0; c < 2; ++c) {
        for (int j = 0; j < p.n; ++j) p.sum[c][j] = sumOfEight(p.read + c * kReverbCombs, j);
    }
    alignas(16) float damped[kCombRows][kReverbSubFrames];
    float s[kCombRows];
    std::copy_n(p.state, kCombRows, s);
    const float d1 = p.damp1;
    for (int j = 0; j < p.n; ++j) {
        for (int i = 0; i < kCombRows; ++i) {
            s[i] = s[i] * d1 + p.read[i][j];
            damped[i][j] = s[i];
        }
    }
    std::copy_n(s, kCombRows, p.state);
    for (int i = 0; i < kCombRows; ++i) {
        float* write = p.write[i];
        for (int j = 0; j < p.n; ++j) write[j] = p.input[j] + damped[i][j] * p.scaledFeedback;
    }
}

#ifdef TONVIK_COMB_PASS_AVX
// Transposes eight rows of eight, so that one register holds one frame of a
// channel's eight combs.
__attribute__((target("avx2,fma"))) inline void transpose8(__m256 (&r)[8]) noexcept {
    __m256 t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}

// Eight frames at a time: a channel's eight combs ride in one register
// between two transposes, and the two channels' recursions interleave to
// hide the multiply-add latency.
__attribute__((target("avx2,fma"))) void combPassAvx(const CombPass& p) noexcept {
    const __m256 d1 = _mm256_set1_ps(p.damp1), fb = _mm256_set1_ps(p.scaledFeedback);
    __m256 state[2] = {_mm256_loadu_ps(p.state), _mm256_loadu_ps(p.state + kReverbCombs)};
    // Sixteen lines read side by side are more streams than the hardware
    // prefetcher follows, and with many voices the lines come from main
    // memory: each row's next cache lines are asked for by hand, a few ahead.
    constexpr int kAhead = 64;  // frames
    for (int i = 0; i < kCombRows; ++i) {
        for (int k = static_cast<int>(kCacheLineFloats); k < kAhead; k += static_cast<int>(kCacheLineFloats))
            _mm_prefetch(reinterpret_cast<const char*>(p.read[i] + k), _MM_HINT_T0);
    }
    int j = 0;
    for (; j + 8 <= p.n; j += 8) {
        if (j % static_cast<int>(kCacheLineFloats) == 0) {
            for (int i = 0; i < kCombRows; ++i)
                _mm_prefetch(reinterpret_cast<const char*>(p.read[i] + j + kAhead), _MM_HINT_T0);
        }
        __m256 rows[2][8];
        for (int c = 0; c < 2; ++c) {
            __m256* r = rows[c];
            for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(p.read[c * kReverbCombs + i] + j);
            const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(r[0], r[1]), _mm256_add_ps(r[2], r[3])),
                                             _mm256_add_ps(_mm256_add_ps(r[4], r[5]), _mm256_add_ps(r[6], r[7])));
            _mm256_storeu_ps(p.sum[c] + j, sum);
            transpose8(rows[c]);
        }
        for (int f = 0; f < 8; ++f) {
            for (int c = 0; c < 2; ++c) {
                state[c] = _mm256_fmadd_ps(state[c], d1, rows[c][f]);
                rows[c][f] = state[c];
            }
        }
        const __m256 input = _mm256_loadu_ps(p.input + j);
        for (int c = 0; c < 2; ++c) {
            transpose8(rows[c]);
            for (int i = 0; i < 8; ++i)
                _mm256_storeu_ps(p.write[c * kReverbCombs + i] + j, _mm256_fmadd_ps(rows[c][i], fb, input));
        }
    }
    _mm256_storeu_ps(p.state, state[0]);
    _mm256_storeu_ps(p.state + kReverbCombs, state[1]);
    for (; j < p.n; ++j) {
        for (int c = 0; c < 2; ++c) p.sum[c][j] = sumOfEight(p.read + c * kReverbCombs, j);
        for (int i = 0; i < kCombRows; ++i) {
            p.state[i] = std::fma(p.state[i], p.damp1, p.read[i][j]);
            p.write[i][j] = std::fma(p.state[i], p.scaledFeedback, p.input[j]);
        }
    }
}
#endif

using CombPassFunction = void (*)(const CombPass&) noexcept;

CombPassFunction pickCombPass() noexcept {
#ifdef TONVIK_COMB_PASS_AVX
    __builtin_cpu_init();  // may run from a static initialiser, before libgcc's own
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return combPassAvx;
#endif
    return combPassScalar;
}

// Jezar's Freeverb: 8 damped feedback combs in parallel, then 4 allpasses in
// series, per channel; the right channel's delays are 23 samples longer.
//
// Work goes in sub-blocks no longer than the shortest delay, so inside a
// sub-block no line reads what it writes: the combs run as one pass (see
// CombPass), each allpass as a plain vectorised loop, and only the combs'
// one-pole damping stays serial.
//
// The delay lines are what a voice's chain keeps between blocks (about
// 120 kB at 44.1 kHz), and with dozens of voices they live in the outer
// caches. So every line is a ring little more than one sub-block longer than
// its delay, all of them in one buffer: the span a sub-block writes is a span
// read a sub-block or two before, still in an inner cache.
//
// No span a sub-block touches wraps around its ring's end, so every line is
// read and written in place: ring lengths are whole chunks of kMaxSub frames
// and sub-blocks never cross a chunk boundary of the frame count (so a write
// never wraps), and each ring is followed by a copy of its first chunk (so a
// read that runs past the end finds the ring's start there).
class FreeverbDsp final : public FilterDsp {
    static constexpr int kCombs = kReverbCombs;
    static constexpr int kAllpasses = 4;
    static constexpr int kSpread = 23;
    static constexpr int kMaxSub = kReverbSubFrames;
    static constexpr std::array<int, kCombs> kCombTuning{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    static constexpr std::array<int, kAllpasses> kAllpassTuning{556, 441, 341, 225};
    static constexpr float kFixedGain = 0.015f;
    static constexpr float kScaleDamp = 0.4f;
    static constexpr float kScaleRoom = 0.28f;
    static constexpr float kOffsetRoom = 0.7f;
    static constexpr float kAllpassFeedback = 0.5f;
    static constexpr std::uint32_t kChunk = kMaxSub;

    struct Line {
        float* data = nullptr;    // size frames of ring, then a copy of its first chunk
        std::uint32_t size = 0;   // whole chunks, at least the delay plus one chunk
        std::uint32_t delay = 0;  // frames between a value's write and its read
        std::uint32_t write = 0;  // where the next value goes

        // The n values written `delay` frames before the next write.
        const float* read() const {
            std::uint32_t at = write + (size - delay);
            if (at >= size) at -= size;
            return data + at;
        }
        // Where the next n values go (n within the current chunk).
        float* writeTarget() { return data + write; }
        void commit(int n) {
            if (write < kChunk) std::copy_n(data + write, n, data + size + write);
            write += static_cast<std::uint32_t>(n);
            if (write == size) write = 0;
        }
    };

public:
    explicit FreeverbDsp(float rate) : FilterDsp(FilterKind::Freeverb, rate) {
        const double scale = rate / 44100.0;
        int shortest = kMaxSub;
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < kCombs; ++i) {
                combs_[c][i].delay = delayFrames(kCombTuning[i] + c * kSpread, scale);
                shortest = std::min(shortest, static_cast<int>(combs_[c][i].delay));
            }
            for (int i = 0; i < kAllpasses; ++i) {
                allpasses_[c][i].delay = delayFrames(kAllpassTuning[i] + c * kSpread, scale);
                shortest = std::min(shortest, static_cast<int>(allpasses_[c][i].delay));
            }
        }
        subBlock_ = std::max(1, shortest);
        // A ring of at least delay + n frames holds a sub-block's n reads and
        // n writes apart, as long as n is at most the sub-block and the delay.
        std::size_t total = 0;
        forEachLine([&](Line& line) {
            line.size = (line.delay + kChunk + kChunk - 1) / kChunk * kChunk;
            total += line.size + kChunk;
        });
        storage_ = PrefaultedFloats(total);
        float* next = storage_.data();
        forEachLine([&](Line& line) {
            line.data = next;
            next += line.size + kChunk;
        });
    }

    void reset() noexcept override {
        std::fill(storage_.begin(), storage_.end(), 0.0f);
        forEachLine([](Line& line) { line.write = 0; });
        stores_ = {};
    }

protected:
    void update() noexcept override {
        const bool frozen = params_[freeverb::Freeze] >= 0.5f;
        const float width = params_[freeverb::Width];
        wet1_ = width / 2.0f + 0.5f;
        wet2_ = (1.0f - width) / 2.0f;
        feedback_ = frozen ? 1.0f : params_[freeverb::RoomSize] * kScaleRoom + kOffsetRoom;
        damp1_ = frozen ? 0.0f : params_[freeverb::Damping] * kScaleDamp;
        const float previousDamp2 = damp2_;
        damp2_ = 1.0f - damp1_;  // at least 0.6
        // The combs keep their states divided by damp2 (see CombPass).
        for (float& state : stores_) state *= previousDamp2 / damp2_;
        gain_ = frozen ? 0.0f : kFixedGain;
    }

    void run(float* left, float* right, int frames, float wet) noexcept override {
        for (int done = 0; done < frames;) {
            // Every line's write position is as far into its chunk as this one's.
            const auto intoChunk = static_cast<int>(combs_[0][0].write % kChunk);
            const int n = std::min({subBlock_, frames - done, static_cast<int>(kChunk) - intoChunk});
            runSub(left + done, right + done, n, wet);
            done += n;
        }
    }

private:
    static std::uint32_t delayFrames(int tuning, double scale) {
        return static_cast<std::uint32_t>(std::max(1, static_cast<int>(tuning * scale)));
    }
    template <class F>
    void forEachLine(F&& f) {
        for (auto& channel : combs_) {
            for (auto& line : channel) f(line);
        }
        for (auto& channel : allpasses_) {
            for (auto& line : channel) f(line);
        }
    }

    TONVIK_HOT_LOOP void runSub(float* left, float* right, int n, float wet) noexcept {
        alignas(32) float input[kMaxSub];
        alignas(32) float out[2][kMaxSub];
        for (int j = 0; j < n; ++j) input[j] = (left[j] + right[j]) * gain_;

        CombPass pass;  // every field is set below
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < kCombs; ++i) {
                const int row = c * kCombs + i;
                pass.read[row] = combs_[c][i].read();
                pass.write[row] = combs_[c][i].writeTarget();
            }
            pass.sum[c] = out[c];
        }
        pass.input = input;
        pass.state = stores_.data();
        pass.damp1 = damp1_;
        pass.scaledFeedback = damp2_ * feedback_;
        pass.n = n;
        combPass_(pass);
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < kCombs; ++i) combs_[c][i].commit(n);
        }

        allpassesAndMix(out, left, right, n, wet);
    }

    // Both channels' four allpasses in series and the mix into the output,
    // eight frames at a time: a frame's value stays in a register from the
    // combs' sum to the output, so each allpass costs one read and one write
    // of its own line.
    TONVIK_HOT_LOOP void allpassesAndMix(const float (&sums)[2][kMaxSub], float* left, float* right, int n,
                                         float wet) noexcept {
        const float* delayed[2][kAllpasses];
        float* target[2][kAllpasses];
        for (int c = 0; c < 2; ++c) {
            for (int a = 0; a < kAllpasses; ++a) {
                delayed[c][a] = allpasses_[c][a].read();
                target[c][a] = allpasses_[c][a].writeTarget();
            }
        }
        const float wet1 = wet1_, wet2 = wet2_;
        int j = 0;
        for (; j + kLanes <= n; j += kLanes) {
            Lanes x[2];
            for (int c = 0; c < 2; ++c) {
                x[c] = lanesAt(sums[c] + j);
                for (int a = 0; a < kAllpasses; ++a) {
                    const Lanes d = lanesAt(delayed[c][a] + j);
                    lanesAt(target[c][a] + j) = x[c] + d * kAllpassFeedback;
                    x[c] = d - x[c];
                }
            }
            const Lanes l = lanesAt(left + j), r = lanesAt(right + j);
            lanesAt(left + j) = l + wet * ((x[0] * wet1 + x[1] * wet2) - l);
            lanesAt(right + j) = r + wet * ((x[1] * wet1 + x[0] * wet2) - r);
        }
        for (; j < n; ++j) {
            float x[2];
            for (int c = 0; c < 2; ++c) {
                x[c] = sums[c][j];
                for (int a = 0; a < kAllpasses; ++a) {
                    const float d = delayed[c][a][j];
                    target[c][a][j] = x[c] + d * kAllpassFeedback;
                    x[c] = d - x[c];
                }
            }
            left[j] += wet * ((x[0] * wet1 + x[1] * wet2) - left[j]);
            right[j] += wet * ((x[1] * wet1 + x[0] * wet2) - right[j]);
        }
        for (int c = 0; c < 2; ++c) {
            for (int a = 0; a < kAllpasses; ++a) allpasses_[c][a].commit(n);
        }
    }

    std::array<std::array<Line, kCombs>, 2> combs_;
    std::array<std::array<Line, kAllpasses>, 2> allpasses_;
    // The combs' damping states divided by damp2, in CombPass row order.
    std::array<float, kCombRows> stores_{};
    PrefaultedFloats storage_;  // every line's ring, one after the other
    int subBlock_ = kMaxSub;
    float wet1_ = 1, wet2_ = 0, feedback_ = 0.84f, damp1_ = 0.2f, damp2_ = 0.8f, gain_ = kFixedGain;
    inline static const CombPassFunction combPass_ = pickCombPass();
};

// Feed-forward compressor with a stereo-linked peak envelope. The detector
// and the gain computer run once per kControlFrames frames on the segment's
// peak (with the attack and release coefficients raised to the segment
// length, so the time constants hold); the gain is interpolated linearly
// between segments. This keeps log/exp and the serial envelope off the
// per-sample path.
class CompressorDsp final : public FilterDsp {
    static constexpr int kControlFrames = 16;

public:
    explicit CompressorDsp(float rate) : FilterDsp(FilterKind::Compressor, rate) {}

    void reset() noexcept override {
        envelope_ = 0.0f;
        gain_ = 1.0f;
    }

protected:
    void update() noexcept override {
        threshold_ = params_[compressor::ThresholdDb];
        makeUp_ = params_[compressor::MakeUpDb];
        knee_ = params_[compressor::KneeDb];
        slope_ = 1.0f - 1.0f / std::max(1.0f, params_[compressor::Ratio]);
        // The level where the gain computer starts to reduce: the lower edge of the knee.
        kneeStart_ = std::exp2((threshold_ - knee_ / 2.0f) / kDbPerOctave);
        makeUpGain_ = std::exp2(makeUp_ / kDbPerOctave);
        attack_ = std::exp(-1.0f / (params_[compressor::AttackMs] * 0.001f * sampleRate_));
        release_ = std::exp(-1.0f / (params_[compressor::ReleaseMs] * 0.001f * sampleRate_));
        attackSegment_ = std::pow(attack_, static_cast<float>(kControlFrames));
        releaseSegment_ = std::pow(release_, static_cast<float>(kControlFrames));
    }

    void run(float* left, float* right, int frames, float wet) noexcept override { loop(left, right, frames, wet); }

    // A block's segments in three passes: the envelope, which is serial, then
    // every segment's gain at once, eight in a register (the logarithm and
    // the power of two are the costly part), then the gain ramps.
    TONVIK_HOT_LOOP void loop(float* left, float* right, int frames, float wet) noexcept {
        constexpr int kBatch = 2 * kLanes;
        alignas(32) float levels[kBatch];
        alignas(32) float targets[kBatch];
        for (int first = 0; first < frames; first += kBatch * kControlFrames) {
            float* const l = left + first;
            float* const r = right + first;
            const int span = std::min(kBatch * kControlFrames, frames - first);
            const int segments = (span + kControlFrames - 1) / kControlFrames;
            for (int k = 0; k < segments; ++k) {
                const int start = k * kControlFrames;
                const int n = std::min(kControlFrames, span - start);
                float peak, coefficient;
                if (n == kControlFrames) {
                    peak = wholeSegmentPeak(l + start, r + start);
                    coefficient = peak > envelope_ ? attackSegment_ : releaseSegment_;
                } else {
                    peak = segmentPeak(l + start, r + start, n);
                    coefficient = std::pow(peak > envelope_ ? attack_ : release_, static_cast<float>(n));
                }
                envelope_ = peak + coefficient * (envelope_ - peak);
                levels[k] = envelope_;
            }
            for (int k = segments; k < kBatch; ++k) levels[k] = 0.0f;
            for (int k = 0; k < kBatch; k += kLanes) {
                Lanes gains;
                targetGains(lanesAt(levels + k), gains);
                lanesAt(targets + k) = gains;
            }
            for (int k = 0; k < segments; ++k) {
                const int start = k * kControlFrames;
                const int n = std::min(kControlFrames, span - start);
                const float target = targets[k];
                if (n == kControlFrames) {
                    rampWholeSegment(l + start, r + start, gain_, (target - gain_) * (1.0f / kControlFrames), wet);
                } else {
                    const float step = (target - gain_) / static_cast<float>(n);
                    for (int i = 0; i < n; ++i) {
                        const float g = gain_ + step * static_cast<float>(i + 1);
                        l[start + i] += wet * (l[start + i] * g - l[start + i]);
                        r[start + i] += wet * (r[start + i] * g - r[start + i]);
                    }
                }
                gain_ = target;
            }
        }
    }

private:
    // Four running maxima instead of one, so the comparisons do not wait on
    // each other; the maximum is the same whatever the order.
    static float segmentPeak(const float* l, const float* r, int n) noexcept {
        float m[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            for (int k = 0; k < 4; ++k) m[k] = std::max(m[k], std::max(std::fabs(l[i + k]), std::fabs(r[i + k])));
        }
        for (; i < n; ++i) m[0] = std::max(m[0], std::max(std::fabs(l[i]), std::fabs(r[i])));
        return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
    }

    // The same for a whole segment, in registers.
    __attribute__((always_inline)) static float wholeSegmentPeak(const float* l, const float* r) noexcept {
        static_assert(kControlFrames == 2 * kLanes);
        const IntLanes magnitude = IntLanes{} + 0x7FFFFFFF;  // every bit but the sign
        const auto a = (Lanes)((IntLanes)lanesAt(l) & magnitude),
                   b = (Lanes)((IntLanes)lanesAt(l + kLanes) & magnitude);
        const auto c = (Lanes)((IntLanes)lanesAt(r) & magnitude),
                   d = (Lanes)((IntLanes)lanesAt(r + kLanes) & magnitude);
        const Lanes ab = a < b ? b : a, cd = c < d ? d : c;
        const Lanes m = ab < cd ? cd : ab;
        // The larger of each lane and its partner, halving the distance.
        const Lanes halves = __builtin_shufflevector(m, m, 4, 5, 6, 7, 0, 1, 2, 3);
        const Lanes m4 = m < halves ? halves : m;
        const Lanes pairs = __builtin_shufflevector(m4, m4, 2, 3, 0, 1, 6, 7, 4, 5);
        const Lanes m2 = m4 < pairs ? pairs : m4;
        const Lanes neighbours = __builtin_shufflevector(m2, m2, 1, 0, 3, 2, 5, 4, 7, 6);
        return std::max(m2[0], neighbours[0]);
    }

    // A whole segment's gain ramp, from + step * (i + 1) at frame i.
    __attribute__((always_inline)) static void rampWholeSegment(float* l, float* r, float from, float step,
                                                                float wet) noexcept {
        const Lanes frameAfter = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
        for (int half = 0; half < 2; ++half) {
            const Lanes g = from + step * (frameAfter + static_cast<float>(half * kLanes));
            for (float* x : {l + half * kLanes, r + half * kLanes}) {
                const Lanes v = lanesAt(x);
                lanesAt(x) = v + wet * (v * g - v);
            }
        }
    }

    // Levels go through log2/exp2 (the vector ones above, far cheaper than
    // log10/pow); below the knee the gain is the make-up gain.
    __attribute__((always_inline)) void targetGains(const Lanes& envelope, Lanes& gains) const noexcept {
        Lanes octaves;
        log2Lanes(envelope > 1e-9f ? envelope : Lanes{} + 1e-9f, octaves);
        const Lanes over = kDbPerOctave * octaves - threshold_;
        Lanes reductionDb = over > 0.0f ? -slope_ * over : Lanes{};
        if (knee_ > 0.0f) {
            const Lanes x = over + knee_ / 2.0f;
            const Lanes absOver = over < 0.0f ? -over : over;
            reductionDb = 2.0f * absOver <= knee_ ? -slope_ * x * x / (2.0f * knee_) : reductionDb;
        }
        exp2Lanes((reductionDb + makeUp_) / kDbPerOctave, gains);
        gains = envelope <= kneeStart_ ? Lanes{} + makeUpGain_ : gains;
    }

    static constexpr float kDbPerOctave = 6.0205999f;  // 20 log10(2)
    float threshold_ = -24, makeUp_ = 0, knee_ = 0, slope_ = 0, kneeStart_ = 0, makeUpGain_ = 1;
    float attack_ = 0, release_ = 0, attackSegment_ = 0, releaseSegment_ = 0;
    float envelope_ = 0.0f, gain_ = 1.0f;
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

    void run(float* left, float* right, int frames, float wet) noexcept override { loop(left, right, frames, wet); }

    TONVIK_HOT_LOOP void loop(float* left, float* right, int frames, float wet) noexcept {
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
