#pragma once
// Diagnostics of the engine. Messages go to stderr unless the application
// installs its own sink (the App routes them into its event log).

#include <functional>
#include <string_view>

namespace tonvik::engine {

enum class LogLevel { Info, Warning, Error };

using LogSink = std::function<void(LogLevel, std::string_view message)>;

// Replaces the sink; an empty function restores the stderr sink.
// Thread: any thread except the audio callback. The sink itself is called on
// whichever non-audio thread logs, so it must be thread-safe.
void setLogSink(LogSink sink);

// Thread: any thread except the audio callback (the audio path never logs).
void log(LogLevel level, std::string_view message);

}  // namespace tonvik::engine
