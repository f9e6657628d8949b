#pragma once
// Running coroutines to completion inside GoogleTest cases on a QCoreApplication.

#include "tolvek/Async.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace testing_support {

using namespace std::chrono_literals;

// Runs the event loop until `task` finishes and gives its result or rethrows its error. A task
// that hangs aborts the test binary: its frame still refers to this function's locals.
template <typename T>
T run(QCoro::Task<T> task, std::chrono::milliseconds limit = 20s) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
    // A coroutine lambda keeps only a pointer to its captures: the closure must outlive it.
    auto body = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                result = 0;
            } else {
                result = co_await task;
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto wrapper = body();
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        std::fprintf(stderr, "a coroutine did not finish in time\n");
        std::abort();
    });
    watchdog.start(limit);
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The next element of a sequence.
template <typename T>
std::optional<T> next(tolvek::AsyncSequence<T>& sequence, std::stop_token stop = {}) {
    auto reader = [&]() -> QCoro::Task<std::optional<T>> {
        co_return co_await sequence.next(stop);
    };
    return run(reader());
}

// Lets the event loop run for a while.
inline void spin(std::chrono::milliseconds duration) {
    run(tolvek::sleepFor(duration));
}

// The error a task fails with; fails the test when it succeeds or throws another type.
template <typename Error, typename T>
std::optional<Error> failure(QCoro::Task<T> task) {
    try {
        run(std::move(task));
        ADD_FAILURE() << "succeeded instead of failing";
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "failed with another error: " << other.what();
    }
    return std::nullopt;
}

}  // namespace testing_support

// GoogleTest's main on a QCoreApplication.
#define TOLVEK_QT_TEST_MAIN                     \
    int main(int argc, char** argv) {           \
        QCoreApplication app(argc, argv);       \
        ::testing::InitGoogleTest(&argc, argv); \
        return RUN_ALL_TESTS();                 \
    }
