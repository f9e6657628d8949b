/*
 * Talks to logind over the system bus with QtDBus. connect() checks the bus and the service, then
 * routes logind's PrepareForSleep signal through a private slot into the Session's own signal.
 * inhibit() makes a blocking Inhibit call and wraps a duplicate of the returned descriptor in an
 * InhibitorLock, which closes it at most once. SleepObserver joins the two: it listens to the
 * Session's signal and holds a delay lock between sleeps.
 */
#include "platform/Session.h"

#include <fcntl.h>
#include <unistd.h>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

#include "platform/Diagnostics.h"

namespace platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
constexpr int kCallTimeoutMs = 5000;

}  // namespace

InhibitorLock::InhibitorLock(InhibitorLock&& other) noexcept : fd_(other.fd_) {
    // The source gives up the descriptor, so only one object ever closes it.
    other.fd_ = -1;
}

InhibitorLock& InhibitorLock::operator=(InhibitorLock&& other) noexcept {
    if (this != &other) {
        // The lock this object held is closed before it takes over the other's.
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void InhibitorLock::release() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

std::variant<std::unique_ptr<Session>, QString> Session::connect() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        const QString why = bus.lastError().message();
        return QStringLiteral("no system bus") +
               (why.isEmpty() ? QString() : QStringLiteral(": ") + why);
    }
    if (!bus.interface() || !bus.interface()->isServiceRegistered(kService).value())
        return QStringLiteral("no logind on the system bus");
    // The session is created before subscribing because bus.connect needs the receiver; on the
    // failure return below, the unique_ptr deletes it.
    std::unique_ptr<Session> session(new Session);
    if (!bus.connect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), session.get(),
                     SLOT(onPrepareForSleep(bool))))
        return QStringLiteral("cannot observe logind's PrepareForSleep: ") +
               bus.lastError().message();
    return session;
}

InhibitorLock Session::inhibit(const QString& what, const QString& who, const QString& why,
                               const QString& mode) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("Inhibit"));
    call << what << who << why << mode;
    const QDBusReply<QDBusUnixFileDescriptor> reply =
        QDBusConnection::systemBus().call(call, QDBus::Block, kCallTimeoutMs);
    // Both the call and the descriptor inside a valid reply are checked; either failure gives the
    // default, empty lock.
    if (!reply.isValid() || !reply.value().isValid()) {
        diagnostic(QStringLiteral("Session"), QStringLiteral("logind refused the ") + what +
                                                  QStringLiteral(" inhibitor lock: ") +
                                                  reply.error().message());
        return {};
    }
    // Our own copy: the reply's copy closes with the reply, and logind releases the
    // lock when the last copy is closed.
    return InhibitorLock(::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0));
}

void Session::onPrepareForSleep(bool start) {
    emit prepareForSleep(start);
}

SleepObserver::SleepObserver(Session& session, QString who, QString why,
                             std::function<void()> willSleep, std::function<void()> didWake)
    : session_(session),
      who_(std::move(who)),
      why_(std::move(why)),
      willSleep_(std::move(willSleep)),
      didWake_(std::move(didWake)) {
    takeLock();
    QObject::connect(&session, &Session::prepareForSleep, this, &SleepObserver::onPrepareForSleep);
}

void SleepObserver::takeLock() {
    // After a refusal the lock stays empty and each wake tries again; a lock that is still held is
    // not requested twice.
    if (!delayLock_.held())
        delayLock_ = session_.inhibit(QStringLiteral("sleep"), who_, why_, QStringLiteral("delay"));
}

void SleepObserver::onPrepareForSleep(bool start) {
    if (start) {
        willSleep_();
        delayLock_.release();
    } else {
        takeLock();
        didWake_();
    }
}

}  // namespace platform
