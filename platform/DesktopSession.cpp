/*
 * Connects the program to the session bus in two roles. ApplicationService exports its scriptable
 * slots as org.freedesktop.Application on a path built from the identifier and claims the
 * identifier as a bus name. activateRunning calls Activate on whichever process already owns that
 * name. notifyDesktop sends one Notify call asynchronously and delivers every failure to its
 * callback through the main event loop.
 */
#include "platform/DesktopSession.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace platform {

namespace {

const QString kApplicationInterface = QStringLiteral("org.freedesktop.Application");

}  // namespace

ApplicationService::ApplicationService(const QString& identifier, std::function<void()> activate)
    : identifier_(identifier), activate_(std::move(activate)) {}

ApplicationService::~ApplicationService() {
    // A service that never published, or whose publish failed, registered nothing, so there is
    // nothing to unregister.
    if (!published_) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(objectPath(identifier_));
    bus.unregisterService(identifier_);
}

QString ApplicationService::objectPath(const QString& identifier) {
    QString path = u'/' + identifier;
    // Dots become path separators and dashes become underscores, since D-Bus path elements allow
    // only letters, digits and underscores: "dev.orvane.Orvane" gives "/dev/orvane/Orvane".
    path.replace(u'.', u'/').replace(u'-', u'_');
    return path;
}

std::optional<QString> ApplicationService::publish() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return QStringLiteral("no session bus: ") + bus.lastError().message();
    if (!bus.registerObject(objectPath(identifier_), this, QDBusConnection::ExportScriptableSlots))
        return QStringLiteral("object path %1 taken").arg(objectPath(identifier_));
    // The object goes up before the name, so a caller that reaches the name finds the interface.
    // If the name is taken, the object is unregistered again and published_ stays false.
    if (!bus.registerService(identifier_)) {
        bus.unregisterObject(objectPath(identifier_));
        const QString error = bus.lastError().message();
        return QStringLiteral("the name %1 is owned by another process%2")
            .arg(identifier_, error.isEmpty() ? QString() : QStringLiteral(": ") + error);
    }
    published_ = true;
    return std::nullopt;
}

std::optional<QString> ApplicationService::activateRunning(const QString& identifier,
                                                           int timeoutMs) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return QStringLiteral("no session bus: ") + bus.lastError().message();
    QDBusMessage call = QDBusMessage::createMethodCall(
        identifier, objectPath(identifier), kApplicationInterface, QStringLiteral("Activate"));
    // Without auto start, the call fails at once when no process owns the name, instead of the bus
    // launching one.
    call.setAutoStartService(false);
    // Activate takes a platform-data dictionary; an empty one is sent.
    call << QVariantMap();
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) return reply.errorMessage();
    return std::nullopt;
}

void ApplicationService::Activate(const QVariantMap&) {
    if (activate_) activate_();
}

void ApplicationService::Open(const QStringList&, const QVariantMap&) {
    // sendErrorReply from QDBusContext gives the caller this D-Bus error instead of the normal
    // empty reply.
    sendErrorReply(QDBusError::NotSupported,
                   QStringLiteral("%1 opens no files").arg(QCoreApplication::applicationName()));
}

void ApplicationService::ActivateAction(const QString& actionName, const QVariantList&,
                                        const QVariantMap&) {
    sendErrorReply(QDBusError::InvalidArgs,
                   QStringLiteral("%1 has no action named \"%2\"")
                       .arg(QCoreApplication::applicationName(), actionName));
}

void notifyDesktop(const DesktopNotification& notification,
                   std::function<void(const QString& reason)> failed) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        const QString reason = QStringLiteral("no session bus: ") + bus.lastError().message();
        // Queued on the application object, so failed runs later on the main thread and never
        // inside this call, the same as the asynchronous failure path.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [failed, reason] { failed(reason); },
            Qt::QueuedConnection);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    // (-1: as the service sees fit).
    call << notification.appName << quint32(0) << notification.appIcon << notification.summary
         << notification.body << QStringList()
         << QVariantMap{{QStringLiteral("desktop-entry"), notification.desktopEntry}} << qint32(-1);
    // The application instance owns the watcher, and the watcher deletes itself once finished. The
    // returned notification id is ignored; only an error reaches failed.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [failed](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         const QDBusPendingReply<quint32> reply = *finished;
                         if (reply.isError()) failed(reply.error().message());
                     });
}

}  // namespace platform
