// A small data-parallel thread pool, shared by the index builds and the exact scans.
//
// The worker threads are started on the first parallel job and sleep on a condition variable
// between jobs; no thread spins while the pool is idle. The calling thread takes part in
// every job, so a pool of size n runs n - 1 threads of its own.
#pragma once

#include <cstddef>
#include <functional>

namespace corvasta {

struct PoolState;

class ThreadPool {
public:
    // A pool running jobs on `threads` threads, the caller included; 0 means one per hardware
    // thread the process may run on (its CPU affinity, where the system has one).
    explicit ThreadPool(std::size_t threads = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The number of threads a job runs on, the caller included (at least 1).
    std::size_t size() const noexcept { return size_; }

    // Calls fn(begin, end) for consecutive chunks of at most `grain` indexes covering [0, n),
    // spread over the pool's threads, and returns when every chunk is done. Chunks are handed
    // out in ascending order. `fn` must not throw. One job runs at a time: a second caller
    // waits for the first job to finish, and a call made from inside a job of this pool runs
    // its chunks on the calling thread. In a child process made by fork() the pool starts
    // workers of its own.
    void parallel_for(std::size_t n, std::size_t grain,
                      const std::function<void(std::size_t begin, std::size_t end)>& fn);

private:
    friend struct PoolRegistry;

    std::size_t size_;
    PoolState* state_;  // replaced in a child of fork(); see PoolRegistry
};

// The process-wide pool, sized to the CPUs the process may use when it is first used; its
// threads start on its first parallel job.
ThreadPool& shared_pool();

}  // namespace corvasta
