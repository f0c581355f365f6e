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
// be held. An exception raised while delivering (by a handler, or a KeyboardInterrupt whose
// signal handler ran meanwhile) is raised from here as nb::python_error, never dropped; the
// messages not delivered yet stay queued for the next call.
void drain_log_messages_slow();

inline void drain_log_messages() {
    if (g_log_pending.load(std::memory_order_relaxed)) drain_log_messages_slow();
}

// Drains when it goes out of scope (unless an exception is on its way out), and raises what
// the delivery raised: the call ends with that exception after its work is done.
struct LogDrain {
    LogDrain() = default;
    LogDrain(const LogDrain&) = delete;
    LogDrain& operator=(const LogDrain&) = delete;
    ~LogDrain() noexcept(false);
};

}  // namespace corvasta::py
