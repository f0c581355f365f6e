// The engine's side of corvasta/log.h: a cheap test for whether a level is wanted (so that
// no message is formatted for nobody), the delivery, and a timer for "took N s".
#pragma once

#include <chrono>
#include <string>

#include "corvasta/log.h"

namespace corvasta::logging {

bool enabled(LogLevel level) noexcept;
// Delivers `message` to the sink if one wants `level`; a sink that throws is ignored.
void emit(LogLevel level, const std::string& message) noexcept;

// Seconds since construction.
class Stopwatch {
public:
    Stopwatch() noexcept : start_(std::chrono::steady_clock::now()) {}
    double seconds() const noexcept {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    // "0.123 s"
    std::string text() const;

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace corvasta::logging
