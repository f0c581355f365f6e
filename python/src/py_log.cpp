#include "py_log.h"

#include <nanobind/nanobind.h>

#include <cstddef>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvasta/log.h"

namespace corvasta::py {

namespace nb = nanobind;

std::atomic<bool> g_log_pending{false};

namespace {

// More than this many undelivered messages: the oldest go (a process that never calls the
// module again must not grow without bound).
constexpr std::size_t kMaxQueued = 10000;

std::mutex g_mu;
std::vector<std::pair<LogLevel, std::string>> g_queue;

void queue_message(LogLevel level, const std::string& message) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_queue.size() >= kMaxQueued) g_queue.erase(g_queue.begin());
    g_queue.emplace_back(level, message);
    g_log_pending.store(true, std::memory_order_relaxed);
}

// Puts messages[from...] back before what was queued since they were taken.
void requeue_front(std::vector<std::pair<LogLevel, std::string>>& messages, std::size_t from) {
    if (from >= messages.size()) return;
    std::lock_guard<std::mutex> lk(g_mu);
    const auto first = messages.begin() + static_cast<std::ptrdiff_t>(from);
    std::vector<std::pair<LogLevel, std::string>> queue(std::make_move_iterator(first),
                                                        std::make_move_iterator(messages.end()));
    for (auto& m : g_queue) {
        if (queue.size() >= kMaxQueued) queue.erase(queue.begin());
        queue.push_back(std::move(m));
    }
    g_queue = std::move(queue);
    g_log_pending.store(true, std::memory_order_relaxed);
}

}  // namespace

void register_log(void*) { set_log_sink(queue_message, LogLevel::Debug); }

void drain_log_messages_slow() {
    std::vector<std::pair<LogLevel, std::string>> messages;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        messages.swap(g_queue);
        g_log_pending.store(false, std::memory_order_relaxed);
    }
    if (messages.empty() || Py_IsInitialized() == 0) return;
    std::size_t delivered = 0;
    try {
        nb::object logger = nb::module_::import_("logging").attr("getLogger")("corvasta");
        for (; delivered < messages.size(); ++delivered) {
            const auto& [level, text] = messages[delivered];
            const int py_level = level == LogLevel::Info ? 20 : 10;
            if (!nb::cast<bool>(logger.attr("isEnabledFor")(py_level))) continue;
            PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
            if (!decoded) throw nb::python_error();
            logger.attr("log")(py_level, "%s", nb::steal(decoded));
        }
    } catch (nb::python_error&) {
        // What a handler raised (a KeyboardInterrupt that arrived meanwhile among others) is the
        // call's to raise. The message it was raised for counts as delivered; those after it
        // go back in front of the queue for the next call.
        requeue_front(messages, delivered + 1);
        throw;
    } catch (...) {
        // A message that cannot be delivered for another reason is dropped; the call goes on.
    }
}

LogDrain::~LogDrain() noexcept(false) {
    if (std::uncaught_exceptions() == 0) drain_log_messages();
}

}  // namespace corvasta::py
