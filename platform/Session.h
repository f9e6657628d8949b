#pragma once
// The user's session as logind (org.freedesktop.login1 on the system bus) sees it:
// inhibitor locks and the announcements of system sleep.
//
// Everything here runs on the main thread: the calls to logind are synchronous
// and QtDBus delivers PrepareForSleep there. logind announces a suspend with
// PrepareForSleep(true) and then waits until every "delay" inhibitor lock is
// released (at most its InhibitDelayMaxSec); after resuming it sends
// PrepareForSleep(false). SleepObserver holds such a lock from its start, runs
// the will-sleep handler (which may block the main thread) and only then
// releases the lock; on wake it takes a fresh lock before the did-wake handler
// runs, so that the next sleep waits for it again.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <variant>

namespace platform {

// One inhibitor lock: logind keeps it while the descriptor it handed out is open.
class InhibitorLock {
public:
    InhibitorLock() = default;
    explicit InhibitorLock(int fd) : fd_(fd) {}
    InhibitorLock(InhibitorLock&& other) noexcept;
    InhibitorLock& operator=(InhibitorLock&& other) noexcept;
    InhibitorLock(const InhibitorLock&) = delete;
    InhibitorLock& operator=(const InhibitorLock&) = delete;
    ~InhibitorLock() { release(); }

    bool held() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

class Session : public QObject {
    Q_OBJECT
public:
    // The session's logind, or the reason it cannot be reached (no system bus, no
    // logind on it).
    static std::variant<std::unique_ptr<Session>, QString> connect();

    // Takes an inhibitor lock ("idle", "sleep", ...; mode "block" or "delay") for
    // `who` with the reason `why`. A refusal gives an empty lock and a diagnostic line.
    InhibitorLock inhibit(const QString& what, const QString& who, const QString& why,
                          const QString& mode);

signals:
    // PrepareForSleep from logind: true before a sleep, false after the wake.
    void prepareForSleep(bool start);

private slots:
    void onPrepareForSleep(bool start);

private:
    Session() = default;
};

// Sees the system's sleeps and wakes while it lives; destroying it removes the
// observation and releases its lock.
class SleepObserver : public QObject {
    Q_OBJECT
public:
    // `who` and `why` label the delay lock in logind's list of inhibitors.
    SleepObserver(Session& session, QString who, QString why, std::function<void()> willSleep,
                  std::function<void()> didWake);

private:
    void onPrepareForSleep(bool start);
    void takeLock();

    Session& session_;
    const QString who_;
    const QString why_;
    std::function<void()> willSleep_;
    std::function<void()> didWake_;
    InhibitorLock delayLock_;
};

}  // namespace platform
