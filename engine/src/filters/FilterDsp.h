#pragma once
// Processing state of one filter in one chain (a voice's or the global one).
// Parameters are written by the audio thread only (commands carry them);
// coefficients are recomputed lazily at the next block.

#include <memory>

#include "tonvik/engine/Filters.h"

namespace tonvik::engine::detail {

class FilterDsp {
public:
    FilterDsp(FilterKind kind, float sampleRate)
        : kind_(kind), sampleRate_(sampleRate), params_(defaultFilterParams(kind)) {}
    virtual ~FilterDsp() = default;

    FilterKind kind() const { return kind_; }
    const FilterParams& params() const { return params_; }

    // Thread: owner of the chain (control before the voice starts, audio after).
    void setParam(int index, float value) noexcept {
        params_[static_cast<std::size_t>(index)] = value;
        dirty_ = true;
    }
    void setParams(const FilterParams& params) noexcept {
        params_ = params;
        dirty_ = true;
    }

    // Processes planar stereo in place. A wet of 0 leaves the signal untouched.
    void process(float* left, float* right, int frames) noexcept {
        const float wet = params_[0];
        if (!(wet > 0.0f)) return;
        if (dirty_) {
            update();
            dirty_ = false;
        }
        run(left, right, frames, wet);
    }

    // Clears the signal history (delay lines, envelopes).
    virtual void reset() noexcept = 0;

protected:
    virtual void update() noexcept = 0;
    virtual void run(float* left, float* right, int frames, float wet) noexcept = 0;

    FilterKind kind_;
    float sampleRate_;
    FilterParams params_;
    bool dirty_ = true;
};

std::unique_ptr<FilterDsp> makeFilterDsp(FilterKind kind, float sampleRate);

}  // namespace tonvik::engine::detail
