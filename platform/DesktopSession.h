#pragma once
// The program on the desktop's session bus: its own name there with the freedesktop
// org.freedesktop.Application interface, through which a second launch brings the
// running copy forward, and the desktop's notification service
// (org.freedesktop.Notifications), for a word to the user outside any window.
//
// Calls go out on the session bus of DBUS_SESSION_BUS_ADDRESS; a desktop without
// one has neither, and each operation says so instead of failing the program.

#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace platform {

// The running copy's side: owns the bus name that is its identifier
// ("dev.orvane.Orvane") and serves org.freedesktop.Application on the object path
// made of it ("/dev/orvane/Orvane").
class ApplicationService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    // activate runs on the main thread for every Activate call.
    ApplicationService(const QString& identifier, std::function<void()> activate);
    ~ApplicationService() override;
    ApplicationService(const ApplicationService&) = delete;
    ApplicationService& operator=(const ApplicationService&) = delete;

    // Takes the name and serves the interface; gives the reason when it cannot (no
    // session bus, the name owned by another process).
    std::optional<QString> publish();

    static QString objectPath(const QString& identifier);

    // The other side: asks the process that owns the identifier's name to come
    // forward (Activate), waiting for its answer up to timeoutMs; gives the reason
    // when that did not happen. Never starts a program through bus activation.
    static std::optional<QString> activateRunning(const QString& identifier, int timeoutMs);

public Q_SLOTS:
    Q_SCRIPTABLE void Activate(const QVariantMap& platformData);
    // The program opens no files and declares no actions: both are refused with
    // the D-Bus error a caller expects for them.
    Q_SCRIPTABLE void Open(const QStringList& uris, const QVariantMap& platformData);
    Q_SCRIPTABLE void ActivateAction(const QString& actionName, const QVariantList& parameter,
                                     const QVariantMap& platformData);

private:
    QString identifier_;
    std::function<void()> activate_;
    bool published_ = false;
};

// One notification through the desktop's notification service, sent without
// waiting. failed runs later on the main thread, with the reason, when there is
// no such service or it refused the notification.
struct DesktopNotification {
    QString appName;
    QString appIcon;       // an icon name or a file URL
    QString desktopEntry;  // the .desktop file's name without ".desktop"
    QString summary;
    QString body;
};
void notifyDesktop(const DesktopNotification& notification,
                   std::function<void(const QString& reason)> failed);

}  // namespace platform
