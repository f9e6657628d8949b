#pragma once
// Shared helpers of the application-core tests: the printed lines, running the
// event loop until something happened, and a fresh settings store per test.
// Nothing here depends on which libhelmor (the real one or the stand-in) is linked.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/NetworkBridgeSettings.h"
#include "platform/Diagnostics.h"
#include "platform/UserDefaults.h"

class QWidget;

namespace testsupport {

using namespace std::chrono_literals;

// Every diagnostic line printed while it lives.
class PrintedLines {
public:
    PrintedLines();
    QStringList all() const;
    int count(const QString& line) const;
    bool contains(const QString& line) const { return count(line) > 0; }
    // Lines that start with prefix, in order.
    QStringList starting(const QString& prefix) const;
    int indexOf(const QString& line) const { return all().indexOf(line); }

private:
    mutable std::mutex mutex_;
    QStringList lines_;
    platform::DiagnosticObserver observer_;
};

// Runs the event loop until done() holds or the time is up; gives done().
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s);
void spinFor(std::chrono::milliseconds time);
// Lets every blocking call and every task it resumes finish.
void drain();

// Runs the event loop until the task has finished; gives its result or rethrows
// its exception (QCoro::waitFor loses exceptions).
template <class T>
T await(QCoro::Task<T> task, std::chrono::milliseconds timeout = 30s) {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await task;
            else
                value.emplace(co_await task);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto running = runner();
    if (!spinUntil([&] { return done; }, timeout)) throw std::runtime_error("task did not finish");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// The child of that object name, as the windows' headers list them; a missing one
// ends the test as failed.
template <class T = QWidget>
T* named(const QObject& parent, const QString& name) {
    T* child = parent.findChild<T*>(name);
    if (!child) throw std::runtime_error("nothing named " + name.toStdString());
    return child;
}

// The root view of the window a window owner keeps; nothing before its first show().
template <class View, class Owner>
View* viewOf(const Owner& owner) {
    return owner.window() ? owner.window()->template findChild<View*>() : nullptr;
}

// A private settings store (a file in a temporary directory) and bridge settings
// on it.
struct Settings {
    Settings();
    QString defaultsPath() const { return dir.filePath(QStringLiteral("defaults.json")); }
    QTemporaryDir dir;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<orvane::NetworkBridgeSettings> bridgeSettings;
};

}  // namespace testsupport
