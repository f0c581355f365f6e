// The engine's messages on the Python logger "corvasta".
//
// The engine reports a step on the thread that did it, often with the database lock held
// and the interpreter lock released; a logging handler called there could call back into
// that database and wait for its own lock forever. So the sink only queues the message, and
// each call of the module delivers what is queued once it holds the interpreter lock and no
// database lock (drain_log_messages).
#pragma once

#include <atomic>

namespace corvasta::py {

// Installs the queueing sink (at module import).
void register_log(void* module);

extern std::atomic<bool> g_log_pending;

// Delivers the queued messages to logging.getLogger("corvasta"). The interpreter lock must
// be held; an exception a handler raises is reported as unraisable, never raised.
void drain_log_messages_slow() noexcept;

inline void drain_log_messages() noexcept {
    if (g_log_pending.load(std::memory_order_relaxed)) drain_log_messages_slow();
}

// Drains when it goes out of scope (unless an exception is on its way out).
struct LogDrain {
    LogDrain() = default;
    LogDrain(const LogDrain&) = delete;
    LogDrain& operator=(const LogDrain&) = delete;
    ~LogDrain();
};

}  // namespace corvasta::py
