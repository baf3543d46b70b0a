/*
 * Runs a background thread that alternates between freeing dropped voices, pruning dead streams
 * and topping up live ones. It sleeps only when a pass decoded nothing. The mutex guards the
 * stream list and the running flag, while decoding happens outside it on a copied list.
 */
#include "Worker.h"

#include <algorithm>
#include <mutex>

#include <pthread.h>

#include "tonvik/engine/Log.h"

namespace tonvik::engine::detail {

Worker::Worker(Mixer& mixer, std::chrono::microseconds pollInterval, int chunkFrames)
    : mixer_(mixer), pollInterval_(pollInterval), chunkFrames_(chunkFrames) {}

Worker::~Worker() { stop(); }

void Worker::start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void Worker::stop() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Worker::addStream(std::shared_ptr<StreamCursor> stream) {
    {
        std::lock_guard lock(mutex_);
        streams_.push_back(std::move(stream));
    }
    wake_.notify_all();
}

void Worker::scavenge() {
    VoiceResources* res = nullptr;
    while (mixer_.popGarbage(res)) {
        // The slot is read first because the delete destroys the object holding it.
        const int slot = res->slot;
        delete res;
        // Only now may the control side hand the slot to a new voice.
        mixer_.shared(slot).busy.store(false, std::memory_order_release);
    }
}

void Worker::run() {
    pthread_setname_np(pthread_self(), "tonvik-prefetch");
    std::vector<std::shared_ptr<StreamCursor>> local;
    for (;;) {
        // Freeing voices first drops their stream references, so the pruning below can remove
        // those streams in the same pass.
        scavenge();
        {
            std::lock_guard lock(mutex_);
            // A stream only the registry still holds belongs to a freed voice.
            std::erase_if(streams_, [](const auto& stream) { return stream.use_count() == 1; });
            local = streams_;
        }
        bool worked = false;
        for (const auto& stream : local) worked |= stream->service(chunkFrames_);
        // Copies kept here would hold each use count above 1, and the pruning test would never
        // match.
        local.clear();

        std::unique_lock lock(mutex_);
        if (!running_) break;
        // A notification sent during decoding is missed, but the timeout bounds the delay to one
        // poll interval.
        if (!worked) wake_.wait_for(lock, pollInterval_);
        if (!running_) break;
    }
}

void Worker::waitForStreams(std::size_t minFrames) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            const bool ready = std::all_of(streams_.begin(), streams_.end(), [&](const auto& stream) {
                // Streams without a voice are skipped, as they may already have been pruned from
                // servicing.
                return stream.use_count() == 1 || stream->isReady(minFrames);
            });
            if (ready || !running_) return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            log(LogLevel::Warning, "Streamed voices did not fill their buffers in time");
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

}  // namespace tonvik::engine::detail
