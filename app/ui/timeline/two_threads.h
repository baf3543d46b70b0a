#pragma once
// Work the timeline does on the GUI thread in one go (a rebuild of the roll,
// its display notes) is shared with one long-lived helper thread: the jobs'
// indices are taken in turn by both, so an uneven share evens itself out.
#include <functional>

namespace tonvik::timeline {

// Whether a second thread can take part: a Qt application exists (the helper
// is stopped with it) and the machine has more than one processor.
bool twoThreadsAvailable();

// Runs job(0) … job(count − 1), each once, on the calling thread and the
// helper thread, and returns when all are done (an exception from a job is
// thrown here, once all are done). Without a second thread the caller runs
// them all, in order. Not to be called from a job.
void forEachOnTwoThreads(int count, const std::function<void(int)>& job);

}  // namespace tonvik::timeline
