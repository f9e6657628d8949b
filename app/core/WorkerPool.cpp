/*
 * Runs queued jobs on up to maxThreads_ named threads that share one mutex and one job queue.
 * start() queues a job and then either wakes a waiting thread or adds a new thread; it adds one
 * only while the cap allows and the waiting threads are fewer than the queued jobs. Threads loop
 * in run() until the destructor sets stopping_ and the queue has drained. waitForIdle() and
 * Completion let other threads block until work ends.
 */
#include "core/WorkerPool.h"

#include <pthread.h>

namespace orvane {

WorkerPool::WorkerPool(std::size_t maxThreads, std::string threadName)
    : maxThreads_(maxThreads), threadName_(std::move(threadName)) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    jobQueued_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::start(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Enough threads are waiting to cover every queued job, or the pool is full, so the job waits
    // for a thread. Example: 2 waiting and 2 queued wakes one thread; 1 waiting and 2 queued
    // starts a third thread.
    if (waiting_ >= jobs_.size() || threads_.size() >= maxThreads_) {
        jobQueued_.notify_one();
        return;
    }
    threads_.emplace_back([this] { run(); });
}

void WorkerPool::waitForIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

void WorkerPool::run() {
    // Names are cut to the 15 characters the kernel keeps.
    pthread_setname_np(pthread_self(), threadName_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        ++waiting_;
        jobQueued_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --waiting_;
        // The wait only returns with an empty queue once stopping_ is set.
        if (jobs_.empty()) return;  // stopping, and nothing left to run
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        job();
        job = nullptr;  // the job's captures end on this thread, before it counts as done
        lock.lock();
        --running_;
        // The last job to finish with nothing queued wakes waitForIdle().
        if (jobs_.empty() && running_ == 0) idle_.notify_all();
    }
}

void Completion::finish() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
}

// Once finish() has run, every later wait() returns at once: done_ is never reset.
void Completion::wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return done_; });
}

}  // namespace orvane
