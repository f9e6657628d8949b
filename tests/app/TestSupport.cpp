/*
 * Implements the shared test helpers: a mutex-guarded record of diagnostic lines, loops that pump
 * the Qt event loop while polling a condition, and a private settings store per test. spinUntil is
 * the base that spinFor, drain and await build on.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "core/Async.h"

namespace testsupport {

// The observer can be called from worker threads, so each append takes the same mutex that all()
// copies under.
PrintedLines::PrintedLines()
    : observer_([this](const QString& line) {
          std::lock_guard lock(mutex_);
          lines_.append(line);
      }) {}

QStringList PrintedLines::all() const {
    // An element-wise copy: a shared copy of the list would be released outside
    // the lock while a worker appends, which Qt's reference count does not order.
    std::lock_guard lock(mutex_);
    QStringList copy;
    copy.reserve(lines_.size());
    for (const QString& line : lines_) copy.append(line);
    return copy;
}

int PrintedLines::count(const QString& line) const {
    return int(all().count(line));
}

QStringList PrintedLines::starting(const QString& prefix) const {
    QStringList matching;
    for (const QString& line : all())
        if (line.startsWith(prefix)) matching.append(line);
    return matching;
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // The time is checked only after done() has failed, so a condition that already holds
        // returns true without pumping any events.
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void spinFor(std::chrono::milliseconds time) {
    spinUntil([] { return false; }, time);
}

void drain() {
    // A finished blocking call can resume a task that starts another blocking call, so several
    // rounds of waiting for the pool and then running queued main-thread events cover such chains.
    for (int round = 0; round < 3; ++round) {
        orvane::blockingPool().waitForIdle();
        spinFor(30ms);
    }
}

// Members are built in declaration order: dir first, so the directory exists before the defaults
// store opens its file there, and bridgeSettings last, on that store.
Settings::Settings()
    : defaults(std::make_unique<platform::UserDefaults>(defaultsPath())),
      bridgeSettings(std::make_unique<orvane::NetworkBridgeSettings>(*defaults)) {}

}  // namespace testsupport
