/*
 * Keeps the process-wide clock pointer, never null; setClock takes no ownership.
 */
#include "core/clock.h"

namespace tonvik {
namespace {
const SystemClock kSystemClock;
const Clock* gClock = &kSystemClock;
}  // namespace

const Clock& clock() { return *gClock; }
void setClock(const Clock* c) { gClock = c ? c : &kSystemClock; }

}  // namespace tonvik
