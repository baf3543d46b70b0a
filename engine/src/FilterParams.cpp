/*
 * Keeps one constant table per filter kind and answers questions about a kind's parameters from
 * it. rangesOf picks the table, and the count, the range lookup and the defaults are all read
 * through it, so changing a table changes all three together. The row index is the parameter
 * number.
 */
#include "tonvik/engine/Filters.h"

#include <span>

namespace tonvik::engine {
namespace {
// Row order is part of the interface: parameter 2 here is the frequency, so moving a row renumbers
// the parameters callers use.
constexpr ParamRange kBiquad[] = {
    {0.0f, 1.0f, 1.0f},          // wet
    {0.0f, 2.0f, 0.0f},          // type
    {10.0f, 16000.0f, 1000.0f},  // frequency Hz
    {0.1f, 20.0f, 0.70710678f},  // resonance (Q)
};
constexpr ParamRange kFreeverb[] = {
    {0.0f, 1.0f, 1.0f},  // wet
    {0.0f, 1.0f, 0.0f},  // freeze
    {0.0f, 1.0f, 0.5f},  // room size
    {0.0f, 1.0f, 0.5f},  // damping
    {0.0f, 1.0f, 1.0f},  // width
};
constexpr ParamRange kCompressor[] = {
    {0.0f, 1.0f, 1.0f},       // wet
    {-80.0f, 0.0f, -24.0f},   // threshold dB
    {0.0f, 40.0f, 0.0f},      // make-up dB
    {0.0f, 24.0f, 0.0f},      // knee dB
    {1.0f, 10.0f, 3.5f},      // ratio
    {0.1f, 500.0f, 10.0f},    // attack ms
    {1.0f, 2000.0f, 100.0f},  // release ms
};
constexpr ParamRange kWaveShaper[] = {
    {0.0f, 1.0f, 1.0f},   // wet
    {-1.0f, 1.0f, 0.0f},  // amount
};

std::span<const ParamRange> rangesOf(FilterKind kind) noexcept {
    switch (kind) {
        case FilterKind::BiquadResonant: return kBiquad;
        case FilterKind::Freeverb: return kFreeverb;
        case FilterKind::Compressor: return kCompressor;
        case FilterKind::WaveShaper: return kWaveShaper;
    }
    // A kind outside the enum ends up here and counts as having no parameters.
    return {};
}
}  // namespace

int filterParamCount(FilterKind kind) noexcept { return static_cast<int>(rangesOf(kind).size()); }

std::optional<ParamRange> filterParamRange(FilterKind kind, int param) noexcept {
    auto ranges = rangesOf(kind);
    // The wave shaper has two rows, so 0 and 1 are accepted while -1 and 2 give nullopt.
    if (param < 0 || param >= static_cast<int>(ranges.size())) return std::nullopt;
    return ranges[static_cast<std::size_t>(param)];
}

std::string_view filterKindName(FilterKind kind) noexcept {
    switch (kind) {
        case FilterKind::BiquadResonant: return "biquad resonant";
        case FilterKind::Freeverb: return "freeverb";
        case FilterKind::Compressor: return "compressor";
        case FilterKind::WaveShaper: return "wave shaper";
    }
    return "unknown";
}

FilterParams defaultFilterParams(FilterKind kind) noexcept {
    // Slots beyond the kind's table keep their value-initialised content; the array needs room for
    // the longest table, the compressor's seven rows.
    FilterParams params{};
    auto ranges = rangesOf(kind);
    for (std::size_t i = 0; i < ranges.size(); ++i) params[i] = ranges[i].defaultValue;
    return params;
}

}  // namespace tonvik::engine
