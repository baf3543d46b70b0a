#pragma once
// The engine's housekeeping thread: decodes ahead for streamed voices and
// frees the voice resources the mixer has dropped (the audio thread itself
// never frees memory).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "Mixer.h"
#include "StreamCursor.h"
#include "tonvik/engine/Realtime.h"

namespace tonvik::engine::detail {

class Worker {
public:
    Worker(Mixer& mixer, std::chrono::microseconds pollInterval, int chunkFrames);
    ~Worker();

    // Thread: control.
    void start();
    // Joins the thread. Thread: control.
    void stop();
    // Starts prefetching for a new streamed voice. Thread: control.
    void addStream(std::shared_ptr<StreamCursor> stream);
    // Blocks until every live stream has served its latest request and holds
    // minFrames (or reached its end). Thread: any non-audio thread.
    void waitForStreams(std::size_t minFrames) const;

private:
    void run();
    void scavenge();

    Mixer& mixer_;
    std::chrono::microseconds pollInterval_;
    int chunkFrames_;
    mutable rt::CountedMutex mutex_;
    std::condition_variable_any wake_;
    std::vector<std::shared_ptr<StreamCursor>> streams_;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace tonvik::engine::detail
