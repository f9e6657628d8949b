/*
 * Exercises WorkerPool and the helpers of core/Async: a pool runs as many blocking jobs at once as
 * it is sized for, runs its queued jobs before its destruction ends, lets a Completion release a
 * waiting job, and runBlocking resumes its coroutine on the main thread with either the value or
 * the exception.
 */
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <barrier>
#include <chrono>

#include "TestSupport.h"
#include "core/Async.h"
#include "core/WorkerPool.h"

using namespace std::chrono_literals;
using orvane::WorkerPool;

namespace {

TEST(WorkerPool, BlockingJobsRunAtOnceBeyondTheNumberOfCores) {
    // Each job blocks until all have started: a pool sized by cores would hang.
    constexpr int kJobs = 12;
    WorkerPool pool(kJobs, "test.pool");
    std::barrier allStarted(kJobs);
    std::atomic<int> finished = 0;
    for (int i = 0; i < kJobs; ++i)
        pool.start([&] {
            allStarted.arrive_and_wait();
            ++finished;
        });
    pool.waitForIdle();
    EXPECT_EQ(finished, kJobs);
}

TEST(WorkerPool, EndingThePoolRunsTheQueuedJobsFirst) {
    std::atomic<int> finished = 0;
    {
        // One thread, so the five 5 ms jobs queue behind each other and leaving the scope must
        // wait for all of them.
        WorkerPool pool(1, "test.pool");
        for (int i = 0; i < 5; ++i)
            pool.start([&] {
                std::this_thread::sleep_for(5ms);
                ++finished;
            });
    }
    EXPECT_EQ(finished, 5);
}

TEST(WorkerPool, CompletionWakesAWaitingThread) {
    WorkerPool pool(2, "test.pool");
    auto done = std::make_shared<orvane::Completion>();
    std::atomic<bool> waited = false;
    pool.start([&] {
        done->wait();
        waited = true;
    });
    // The sleep gives the job time to reach wait(); waited still being false shows that wait()
    // blocks instead of returning at once.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waited);
    done->finish();
    pool.waitForIdle();
    EXPECT_TRUE(waited);
}

TEST(BlockingCall, ResumesOnTheMainThreadWithTheResultOrTheError) {
    auto task = []() -> QCoro::Task<int> {
        auto value = orvane::runBlocking([] {
            EXPECT_NE(QThread::currentThread(), qApp->thread());
            return 42;
        });
        const int result = co_await std::move(value);
        EXPECT_EQ(QThread::currentThread(), qApp->thread());
        // The exception thrown on the worker is rethrown at the co_await on the main thread, so
        // the catch sees its original message.
        auto failing = orvane::runBlocking([]() -> int { throw std::runtime_error("boom"); });
        try {
            co_await std::move(failing);
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "boom");
            co_return result;
        }
        // Reached only if the failing call did not throw, which makes the final check see 0
        // instead of 42.
        co_return 0;
    };
    EXPECT_EQ(testsupport::await(task()), 42);
}

}  // namespace
