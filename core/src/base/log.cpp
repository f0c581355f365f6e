#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace corvasta {
namespace {

// A level above every real one: nothing wanted.
constexpr int kOff = 1000;

std::atomic<int> g_min_level{kOff};
std::mutex g_mu;  // guards g_sink and serialises delivery
LogSink g_sink;

}  // namespace

void set_log_sink(LogSink sink, LogLevel min_level) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_sink = std::move(sink);
    g_min_level.store(g_sink ? static_cast<int>(min_level) : kOff, std::memory_order_relaxed);
}

void set_log_level(LogLevel min_level) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_sink) g_min_level.store(static_cast<int>(min_level), std::memory_order_relaxed);
}

namespace logging {

bool enabled(LogLevel level) noexcept {
    return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

void emit(LogLevel level, const std::string& message) noexcept {
    if (!enabled(level)) return;
    try {
        std::lock_guard<std::mutex> lk(g_mu);
        if (g_sink && static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed)) g_sink(level, message);
    } catch (...) {
        // A report that cannot be delivered is dropped: it never fails the step it reports.
    }
}

std::string Stopwatch::text() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", seconds());
    return buf;
}

}  // namespace logging
}  // namespace corvasta
