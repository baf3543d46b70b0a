#include "ui/timeline/two_threads.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <exception>
#include <mutex>

namespace tonvik::timeline {

namespace {

// One helper thread for the application's lifetime: it keeps its thread-local
// fonts, glyph masters and sprite buffers from job to job, and it is stopped
// while Qt is still whole (before the application object's fonts go), not by
// static destruction after it.
std::mutex poolMutex;
QThreadPool* helperPool = nullptr;

void stopHelper() {
  std::lock_guard lock(poolMutex);
  delete helperPool;  // waits for a job in flight, then ends the thread
  helperPool = nullptr;
}

QThreadPool* helper() {
  std::lock_guard lock(poolMutex);
  if (!helperPool) {
    helperPool = new QThreadPool;
    helperPool->setMaxThreadCount(1);
    helperPool->setExpiryTimeout(-1);
    qAddPostRoutine(stopHelper);
  }
  return helperPool;
}

}  // namespace

bool twoThreadsAvailable() { return QCoreApplication::instance() && QThread::idealThreadCount() >= 2; }

void forEachOnTwoThreads(int count, const std::function<void(int)>& job) {
  if (count <= 0) return;
  if (count == 1 || !twoThreadsAvailable()) {
    for (int k = 0; k < count; ++k) job(k);
    return;
  }
  std::atomic<int> next{0};
  std::exception_ptr helperFailure;
  QSemaphore done;
  auto work = [&] {
    for (int k = next++; k < count; k = next++) job(k);
  };
  helper()->start([&] {
    try {
      work();
    } catch (...) {
      helperFailure = std::current_exception();
      next = count;  // the caller takes no more
    }
    done.release();
  });
  try {
    work();
  } catch (...) {
    next = count;
    done.acquire();  // the helper still uses this call's locals
    throw;
  }
  done.acquire();
  if (helperFailure) std::rethrow_exception(helperFailure);
}

}  // namespace tonvik::timeline
