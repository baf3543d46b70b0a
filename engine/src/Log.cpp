/*
 * Sends a message to the installed sink, or to stderr when there is none, with one mutex held
 * across both the swap and the call so a sink is not replaced while it runs.
 */
#include "tonvik/engine/Log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "tonvik/engine/Realtime.h"

namespace tonvik::engine {
namespace {
rt::CountedMutex gSinkMutex;
LogSink gSink;

const char* levelText(LogLevel level) {
    switch (level) {
        case LogLevel::Info: return "info";
        case LogLevel::Warning: return "warning";
        case LogLevel::Error: return "error";
    }
    return "info";
}
}  // namespace

void setLogSink(LogSink sink) {
    std::lock_guard lock(gSinkMutex);
    gSink = std::move(sink);
}

void log(LogLevel level, std::string_view message) {
    std::lock_guard lock(gSinkMutex);
    if (gSink) {
        gSink(level, message);
        return;
    }
    // The length is passed because a string_view need not end in a null.
    std::fprintf(stderr, "[engine] %s: %.*s\n", levelText(level), static_cast<int>(message.size()), message.data());
}

}  // namespace tonvik::engine
