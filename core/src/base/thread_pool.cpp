#include "base/thread_pool.h"

#include <pthread.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace corvasta {

// Everything the workers share with the callers of one pool.
struct PoolState {
    std::mutex job_mutex;  // serialises jobs
    std::mutex mutex;      // guards everything below except next
    std::condition_variable wake;
    std::condition_variable done;
    std::vector<std::thread> workers;
    bool stop = false;
    std::uint64_t generation = 0;
    std::size_t busy = 0;  // workers still inside the current job
    const std::function<void(std::size_t, std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    std::size_t grain = 1;
    std::atomic<std::size_t> next{0};
};

namespace {

// The pool whose job the current thread is running, to run nested calls inline.
thread_local const ThreadPool* tl_current_pool = nullptr;

void run_chunks(PoolState& st);

}  // namespace

// The live pools of the process. After fork() the child has none of the parent's worker
// threads, and the pools' mutexes and condition variables may hold the state of threads that
// do not exist there: the child gives every pool a fresh state (the old one, unusable, is
// left alone on purpose) so its next job starts workers of its own.
struct PoolRegistry {
    static PoolRegistry& get() {
        static PoolRegistry* registry = [] {
            auto* r = new PoolRegistry;  // lives as long as the process
            ::pthread_atfork([] { get().mutex->lock(); }, [] { get().mutex->unlock(); },
                             [] { get().reset_in_child(); });
            return r;
        }();
        return *registry;
    }

    void add(ThreadPool* pool) {
        std::lock_guard<std::mutex> lock(*mutex);
        pools.insert(pool);
    }
    void remove(ThreadPool* pool) {
        std::lock_guard<std::mutex> lock(*mutex);
        pools.erase(pool);
    }

    void reset_in_child() {
        mutex = new std::mutex;  // the old one is locked by the fork's prepare step
        for (ThreadPool* pool : pools) pool->state_ = new PoolState;
    }

    std::mutex* mutex = new std::mutex;
    std::unordered_set<ThreadPool*> pools;
};

namespace {

void run_chunks(PoolState& st) {
    const auto& fn = *st.fn;
    const std::size_t n = st.n, grain = st.grain;
    for (;;) {
        const std::size_t begin = st.next.fetch_add(grain, std::memory_order_relaxed);
        if (begin >= n) break;
        fn(begin, std::min(n, begin + grain));
    }
}

void worker_loop(const ThreadPool* pool, PoolState* st) {
    tl_current_pool = pool;
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(st->mutex);
    for (;;) {
        st->wake.wait(lock, [&] { return st->stop || st->generation != seen; });
        if (st->stop) return;
        seen = st->generation;
        lock.unlock();
        run_chunks(*st);
        lock.lock();
        if (--st->busy == 0) st->done.notify_one();
    }
}

}  // namespace

namespace {

// The hardware threads this process may run on: those of its CPU affinity mask where the
// system tells (a process pinned to 2 CPUs gets 2 threads, not one per CPU of the machine).
std::size_t usable_hardware_threads() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
#endif
    return std::thread::hardware_concurrency();
}

}  // namespace

ThreadPool::ThreadPool(std::size_t threads) : state_(new PoolState) {
    if (threads == 0) threads = usable_hardware_threads();
    size_ = std::max<std::size_t>(threads, 1);
    PoolRegistry::get().add(this);
}

ThreadPool::~ThreadPool() {
    PoolRegistry::get().remove(this);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake.notify_all();
    for (std::thread& t : state_->workers) t.join();
    delete state_;
}

void ThreadPool::parallel_for(std::size_t n, std::size_t grain,
                              const std::function<void(std::size_t, std::size_t)>& fn) {
    if (n == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    if (size_ == 1 || n <= grain || tl_current_pool == this) {
        for (std::size_t begin = 0; begin < n; begin += grain) fn(begin, std::min(n, begin + grain));
        return;
    }
    PoolState& st = *state_;
    std::lock_guard<std::mutex> job(st.job_mutex);
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.workers.empty()) {
            st.workers.reserve(size_ - 1);
            for (std::size_t i = 0; i + 1 < size_; ++i) st.workers.emplace_back(worker_loop, this, &st);
        }
        st.fn = &fn;
        st.n = n;
        st.grain = grain;
        st.next.store(0, std::memory_order_relaxed);
        st.busy = st.workers.size();
        ++st.generation;
    }
    st.wake.notify_all();
    const ThreadPool* outer = tl_current_pool;
    tl_current_pool = this;
    run_chunks(st);
    tl_current_pool = outer;
    std::unique_lock<std::mutex> lock(st.mutex);
    st.done.wait(lock, [&] { return st.busy == 0; });
    st.fn = nullptr;
}

ThreadPool& shared_pool() {
    static ThreadPool pool;
    return pool;
}

}  // namespace corvasta
