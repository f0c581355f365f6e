/*
 * Splits an index range into chunks that a fixed set of threads, the calling thread among them,
 * claim from one atomic counter. parallel_for publishes a job under mutex_ by raising generation_,
 * works on it as well, and returns once busy_ is back at zero. job_mutex_ lets one shared job run
 * at a time, and the workers are started by the first job that needs them.
 */
#include "index/thread_pool.h"

#include <algorithm>

namespace corvasta::hnsw {
namespace {

// The pool whose job the current thread is running, to run nested calls inline.
thread_local const ThreadPool* tl_current_pool = nullptr;

}  // namespace

ThreadPool::ThreadPool(std::size_t threads) {
    if (threads == 0) threads = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0, hence the floor of 1. The size counts the calling thread:
    // 4 means 3 workers.
    size_ = std::max<std::size_t>(threads, 1);
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void ThreadPool::start_workers() {
    workers_.reserve(size_ - 1);
    for (std::size_t i = 0; i + 1 < size_; ++i) workers_.emplace_back([this] { worker_loop(); });
}

void ThreadPool::run_chunks() {
    const auto& fn = *fn_;
    const std::size_t n = n_, grain = grain_;
    for (;;) {
        // With n = 10 and grain = 4 the useful claims start at 0, 4 and 8, the last chunk being
        // [8, 10).
        const std::size_t begin = next_.fetch_add(grain, std::memory_order_relaxed);
        if (begin >= n) break;
        fn(begin, std::min(n, begin + grain));
    }
}

void ThreadPool::worker_loop() {
    tl_current_pool = this;
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        lock.unlock();
        run_chunks();
        lock.lock();
        if (--busy_ == 0) done_.notify_one();
    }
}

void ThreadPool::parallel_for(std::size_t n, std::size_t grain,
                              const std::function<void(std::size_t, std::size_t)>& fn) {
    if (n == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    // A nested call that queued here would wait for job_mutex_, which its own outer job holds
    // until it ends.
    if (size_ == 1 || n <= grain || tl_current_pool == this) {
        for (std::size_t begin = 0; begin < n; begin += grain) fn(begin, std::min(n, begin + grain));
        return;
    }
    std::lock_guard<std::mutex> job(job_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (workers_.empty()) start_workers();
        fn_ = &fn;
        n_ = n;
        grain_ = grain;
        next_.store(0, std::memory_order_relaxed);
        // Every worker is counted, even one that will find no chunk left, so none can still be
        // using fn_ when the caller clears it.
        busy_ = workers_.size();
        ++generation_;
    }
    wake_.notify_all();
    const ThreadPool* outer = tl_current_pool;
    tl_current_pool = this;
    run_chunks();
    tl_current_pool = outer;
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    fn_ = nullptr;
}

ThreadPool& shared_pool() {
    static ThreadPool pool;
    return pool;
}

}  // namespace corvasta::hnsw
