// Where the engine reports its slow maintenance steps: graph builds and loads, sidecars
// rebuilt at open and why, compactions, each with its time. Nothing is reported until a sink
// is installed.
#pragma once

#include <functional>
#include <string>

namespace corvasta {

enum class LogLevel : int {
    Debug = 10,  // the steps within a step, sidecar saves
    Info = 20,   // one line per slow step
};

// Receives each message on the thread that did the step, with whatever database lock that
// thread holds still held: a sink must not call back into the database that reported.
using LogSink = std::function<void(LogLevel level, const std::string& message)>;

// Installs `sink` (an empty function removes it) for messages at `min_level` and above.
// Safe to call from any thread; a message being delivered to the old sink completes first.
void set_log_sink(LogSink sink, LogLevel min_level = LogLevel::Info);

// Changes the level of the installed sink.
void set_log_level(LogLevel min_level);

}  // namespace corvasta
