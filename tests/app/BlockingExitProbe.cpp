// A program that ends while a blocking call is under way, run by ctest as a process of
// its own: it must end by itself (ctest's time-out catches a hang) and exit with 0.
//   blocking_exit_probe quit-while-blocked   the call never returns; main returns
//   blocking_exit_probe late-job             the call returns after the application is gone
//   blocking_exit_probe late-job-after-posts the same, after earlier calls have resumed tasks
//   blocking_exit_probe quit-during-connect ADDRESS
//                                            main returns while libhelmor connects to a desk
//                                            that never answers (a fake BlueZ serves it)
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <future>

#include "core/Async.h"
#include "helmor.h"

namespace {

// Starts a task that awaits a blocking call which returns once `release` is set, and
// quits the event loop as soon as that call is under way.
void startBlockedTask(std::shared_future<void> release) {
    auto started = std::make_shared<std::promise<void>>();
    auto isStarted = std::make_shared<std::future<void>>(started->get_future());
    orvane::startMainTask([started, release]() -> QCoro::Task<> {
        auto call = orvane::runBlocking([started, release] {
            started->set_value();
            release.wait();
            return 1;
        });
        co_await std::move(call);
        std::fputs("a task resumed after the application ended\n", stderr);
        std::abort();
    });
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [isStarted] {
        if (isStarted->wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            QCoreApplication::quit();
    });
    poll->start(10);
}

// Starts a connect that blocks in libhelmor far longer than ctest waits, and quits while
// it is under way.
void startHangingConnect(const char* address) {
    orvane::startMainTask([address]() -> QCoro::Task<> {
        auto call = orvane::runBlocking([address] {
            char* err = nullptr;
            return yaasa_connect(address, 600000, &err);
        });
        co_await std::move(call);
        std::fputs("the connect returned before the program ended\n", stderr);
        std::abort();
    });
    QTimer::singleShot(500, qApp, &QCoreApplication::quit);
}

// Runs one blocking call to its end, so that its task has resumed on the main thread.
void completeOneCall() {
    orvane::startMainTask([]() -> QCoro::Task<> {
        auto call = orvane::runBlocking([] { return 2; });
        co_await std::move(call);
    });
    orvane::blockingPool().waitForIdle();
    QCoreApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    // Never destroyed, so that a call waiting for it stays blocked until it is released.
    static auto* const release = new std::promise<void>;
    const std::shared_future<void> released = release->get_future().share();
    if (std::strcmp(mode, "quit-while-blocked") == 0) {
        QCoreApplication app(argc, argv);
        startBlockedTask(released);
        return app.exec();
    }
    if (std::strcmp(mode, "quit-during-connect") == 0 && argc > 2) {
        QCoreApplication app(argc, argv);
        startHangingConnect(argv[2]);
        return app.exec();
    }
    const bool postsFirst = std::strcmp(mode, "late-job-after-posts") == 0;
    if (!postsFirst && std::strcmp(mode, "late-job") != 0) {
        std::fprintf(stderr,
                     "usage: %s quit-while-blocked|late-job|late-job-after-posts|"
                     "quit-during-connect ADDRESS\n",
                     argv[0]);
        return 2;
    }
    {
        QCoreApplication app(argc, argv);
        if (postsFirst) completeOneCall();
        startBlockedTask(released);
        if (app.exec() != 0) return 1;
    }
    release->set_value();
    orvane::blockingPool().waitForIdle();
    return 0;
}
