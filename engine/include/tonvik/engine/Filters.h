#pragma once
// Filter kinds, their parameter numbers and ranges.
//
// Every filter has a wet parameter (number 0): the output is
// dry + wet * (processed - dry), and a filter whose wet is 0 is bypassed
// exactly (the output is the dry signal, bit for bit).
//
// biquad resonant (RBJ cookbook biquad, transposed direct form II):
//   0 wet 0..1 (1), 1 type 0..2 (0 = low-pass, 1 = high-pass, 2 = band-pass
//   with 0 dB peak; rounded to the nearest type), 2 frequency 10..16000 Hz
//   (1000), 3 resonance (Q) 0.1..20 (0.7071).
// freeverb (Jezar's topology: 8 parallel damped combs and 4 series allpasses
//   per channel, right channel spread by 23 samples):
//   0 wet 0..1 (1), 1 freeze 0..1 (0; >= 0.5 holds the tail), 2 room size
//   0..1 (0.5), 3 damping 0..1 (0.5), 4 width 0..1 (1).
// compressor (feed-forward, stereo-linked peak detector, gain computed in dB):
//   0 wet 0..1 (1), 1 threshold -80..0 dB (-24), 2 make-up gain 0..40 dB (0),
//   3 knee width 0..24 dB (0 = hard knee), 4 ratio 1..10 (3.5),
//   5 attack 0.1..500 ms (10), 6 release 1..2000 ms (100).
//   Above the threshold the output level rises by 1/ratio dB per input dB.
// wave shaper (soft saturation):
//   0 wet 0..1 (1), 1 amount -1..1 (0).
//   y = (1 + k) x / (1 + k |x|) with k = 2a / (1 - a), a = amount limited to
//   -0.999..0.999. Amount 0 is the identity; positive amounts saturate towards
//   +-1 (|x| = 1 maps to itself); negative amounts expand quiet parts down and
//   first limit the input to +-1.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tonvik::engine {

enum class FilterKind : std::uint8_t { BiquadResonant = 0, Freeverb = 1, Compressor = 2, WaveShaper = 3 };

inline constexpr int kFilterKindCount = 4;
// A chain (per source, per voice, global) holds at most this many filters.
inline constexpr int kFilterSlotCount = 4;

namespace biquad {
enum Param : int { Wet = 0, Type = 1, Frequency = 2, Resonance = 3 };
enum FilterType : int { LowPass = 0, HighPass = 1, BandPass = 2 };
}  // namespace biquad

namespace freeverb {
enum Param : int { Wet = 0, Freeze = 1, RoomSize = 2, Damping = 3, Width = 4 };
}

namespace compressor {
enum Param : int { Wet = 0, ThresholdDb = 1, MakeUpDb = 2, KneeDb = 3, Ratio = 4, AttackMs = 5, ReleaseMs = 6 };
}

namespace waveshaper {
enum Param : int { Wet = 0, Amount = 1 };
}

inline constexpr int kMaxFilterParams = 8;

struct ParamRange {
    float min = 0.0f;
    float max = 0.0f;
    float defaultValue = 0.0f;
};

// Number of parameters of a kind. Thread: any.
int filterParamCount(FilterKind kind) noexcept;

// Range and default of one parameter; empty for an unknown number. Thread: any.
std::optional<ParamRange> filterParamRange(FilterKind kind, int param) noexcept;

// "biquad resonant", "freeverb", "compressor", "wave shaper". Thread: any.
std::string_view filterKindName(FilterKind kind) noexcept;

// Parameter values of one filter, indexed by parameter number.
using FilterParams = std::array<float, kMaxFilterParams>;

// The defaults of a kind. Thread: any.
FilterParams defaultFilterParams(FilterKind kind) noexcept;

// Outcome of setting a parameter. Out-of-range values are not an error for the
// caller: the previous value stays and the engine logs one warning.
enum class ParamStatus { Applied, OutOfRange, UnknownParameter, NoSuchTarget };

}  // namespace tonvik::engine
