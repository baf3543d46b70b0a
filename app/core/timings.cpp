/*
 * Keeps the process-wide timings in one function-local static, built on first use.
 */
#include "core/timings.h"

namespace tonvik {
namespace {
Timings& instance() {
  static Timings t;
  return t;
}
}  // namespace

const Timings& timings() { return instance(); }
void setTimings(const Timings& t) { instance() = t; }

}  // namespace tonvik
