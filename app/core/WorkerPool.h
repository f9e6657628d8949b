#pragma once
// Threads for blocking library calls. Our own threads, mutex and condition
// variables rather than a Qt pool: every hand-over of a job is then visible to
// ThreadSanitizer, and the pool's size is ours, not the number of cores.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane {

class WorkerPool {
public:
    // Up to maxThreads threads, started when a job finds none idle; each is named
    // threadName so that it shows in debuggers and thread listings.
    WorkerPool(std::size_t maxThreads, std::string threadName);
    // Runs every job already queued, then joins all threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues job; it runs on a pool thread as soon as one is free.
    void start(std::function<void()> job);
    // Blocks until no job is queued or running.
    void waitForIdle();

private:
    void run();

    const std::size_t maxThreads_;
    const std::string threadName_;
    std::mutex mutex_;
    std::condition_variable jobQueued_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t waiting_ = 0;  // threads waiting for a job
    std::size_t running_ = 0;  // jobs under way
    bool stopping_ = false;
};

// A job's end, which another thread can wait for.
class Completion {
public:
    void finish();
    void wait();

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
};

}  // namespace orvane
