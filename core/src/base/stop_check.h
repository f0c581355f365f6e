// The question a long step asks between its parts: should it stop here?
//
// The caller's check runs only on the thread that made the StopCheck (the thread of the call:
// a check may need it, as an interpreter's signal check does); the other threads of a
// parallel job see its answer. Once the check has said stop, every later question is
// answered "stop" without asking it again.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace corvasta {

class StopCheck {
public:
    // `check` says true when the caller wants the running step stopped.
    explicit StopCheck(std::function<bool()> check) : check_(std::move(check)), owner_(std::this_thread::get_id()) {}
    StopCheck(const StopCheck&) = delete;
    StopCheck& operator=(const StopCheck&) = delete;

    // Asks the check when called on the thread that made this object; on any thread, true
    // once it has said stop.
    bool stop_requested() {
        if (stopped_.load(std::memory_order_relaxed)) return true;
        if (check_ && std::this_thread::get_id() == owner_ && check_()) {
            stopped_.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }
    bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

private:
    std::function<bool()> check_;
    std::thread::id owner_;
    std::atomic<bool> stopped_{false};
};

}  // namespace corvasta
