/*
 * Wires up the tray application and runs it. run() takes these steps in order: it raises the
 * descriptor limit, sets the application's identity, checks for a single instance, installs the
 * controller hooks, builds the tray scene, joins the session bus, handles a missing tray, takes
 * the logind inhibitor and sleep observer, and enters the event loop. AppDelegate holds the
 * session resources. applicationWillTerminate releases them both on the early exit of a second
 * copy and after the loop ends.
 */
#include "OrvaneApp.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSystemTrayIcon>

#include "core/AppIdentity.h"
#include "core/Async.h"
#include "core/DeskController.h"
#include "platform/DesktopSession.h"
#include "platform/Diagnostics.h"
#include "platform/ResourceLimits.h"
#include "platform/TerminationSignals.h"
#include "remote/homekit/HomeKitBridge.h"
#include "remote/http/HTTPServer.h"
#include "ui/DeskWidgetView.h"
#include "ui/DeviceSelectionView.h"
#include "ui/MenuBarView.h"
#include "ui/ViewStyle.h"

namespace orvane {

using namespace std::chrono_literals;

namespace {

const QString kTitle = QStringLiteral("Orvane");
const QString kActivityReason = QStringLiteral("Orvane maintains an active BLE link to the desk");
const QString kSleepLockReason = QStringLiteral("Orvane disconnects the desk before sleep");
// This is the wait between wake and reconnect; the adapter may need a moment after resume.
constexpr std::chrono::milliseconds kReconnectDelayAfterWake = 2s;
// How long a second launch waits for the running copy to come forward.
constexpr int kActivateTimeoutMs = 5000;
const QString kNoTraySummary = QStringLiteral("Orvane is running");
const QString kNoTrayBody = QStringLiteral(
    "This desktop shows no tray icons, so the desk controls are in the floating desk widget.");

void log(const QString& text) {
    platform::diagnostic(QStringLiteral("AppDelegate"), text);
}

void installControllerHooks() {
    // These hooks let the controller start and stop the HTTP server and the bridge, and show the
    // device chooser, without depending on them itself.
    DeskController::installHooks({
        .startHttpServer = [](DeskController& c) { HTTPServer::shared().start(c); },
        .stopHttpServer = [] { HTTPServer::shared().stop(); },
        .startHomeKit = [](DeskController& c) { HomeKitBridge::shared().start(c); },
        .stopHomeKit = [] { HomeKitBridge::shared().stop(); },
        .showDeviceChooser =
            [](const QList<YaasaDevice>& devices, DeskController& c) {
                DeviceSelectionWindow::shared().show(devices, c);
            },
    });
}

// The desk's controls where the user sees them: the widget, in front.
void showDeskWidget() {
    DeskWidgetWindow::shared().show();
}

// Without a tray the program would be invisible: the widget makes the desk usable,
// and a notification says why it is there.
void announceMissingTray() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) return;
    showDeskWidget();
    const QString identifier = QString::fromLatin1(kBundleIdentifier);
    // When no notification service answers, the reason and the body go to the diagnostic log
    // instead.
    platform::notifyDesktop({.appName = kTitle,
                             .appIcon = identifier,
                             .desktopEntry = identifier,
                             .summary = kNoTraySummary,
                             .body = kNoTrayBody},
                            [](const QString& reason) {
                                log(QStringLiteral("no notification service (") + reason +
                                    QStringLiteral(") — ") + kNoTrayBody);
                            });
}

QCoro::Task<> reconnectLater(DeskController* controller) {
    // This source is local and never cancelled. It lives in the coroutine frame, so the token
    // stays valid through the sleep.
    const CancelSource never;  // nothing ends this wait early
    const CancelToken token = never.token();
    co_await sleepFor(kReconnectDelayAfterWake, token);
    // controller is a raw pointer: it must outlive this task, which runs after the 2 s sleep.
    co_await controller->reconnectAfterWake();
}

}  // namespace

AppDelegate::AppDelegate()
    : updater_(std::make_unique<UpdaterService>()),
      singleInstance_(QString::fromLatin1(kBundleIdentifier)) {}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::applicationWillFinishLaunching() {
    const std::optional<qint64> other = singleInstance_.otherInstance();
    // With no other copy running, launching continues.
    if (!other) return true;
    // A launch of a running program brings that program forward.
    const std::optional<QString> failure = platform::ApplicationService::activateRunning(
        QString::fromLatin1(kBundleIdentifier), kActivateTimeoutMs);
    if (failure) log(QStringLiteral("could not bring the running instance forward: ") + *failure);
    log(QStringLiteral("another instance is running (pid %1) — exiting").arg(*other));
    return false;
}

void AppDelegate::sceneBuilt(DeskController& controller) {
    controller_ = &controller;
}

void AppDelegate::applicationDidFinishLaunching() {
    auto connected = platform::Session::connect();
    // connect gives either an error text or a session. On error, none of the inhibitor, sleep or
    // wake steps are set up.
    if (auto* reason = std::get_if<QString>(&connected)) {
        log(QStringLiteral("logind not reachable (") + *reason +
            QStringLiteral(") — running without the idle inhibitor and sleep/wake handling"));
        return;
    }
    session_ = std::move(std::get<std::unique_ptr<platform::Session>>(connected));
    activity_ =
        session_->inhibit(QStringLiteral("idle"), kTitle, kActivityReason, QStringLiteral("block"));
    sleepObserver_ = std::make_unique<platform::SleepObserver>(
        *session_, kTitle, kSleepLockReason, [this] { systemWillSleep(); },
        [this] { systemDidWake(); });
}

void AppDelegate::publishOnSessionBus() {
    applicationService_ = std::make_unique<platform::ApplicationService>(
        QString::fromLatin1(kBundleIdentifier), [] { showDeskWidget(); });
    if (const std::optional<QString> failure = applicationService_->publish()) {
        log(QStringLiteral("not on the session bus (") + *failure +
            QStringLiteral(") — a second launch cannot bring this one forward"));
        // After this reset, the reset in applicationWillTerminate does nothing.
        applicationService_.reset();
    }
}

void AppDelegate::applicationWillTerminate() {
    applicationService_.reset();
    HTTPServer::shared().stop();
    // On the early exit of a second copy, controller_ is still null and activity_ is empty, so
    // both steps are skipped.
    if (controller_) controller_->disconnectSync();
    if (activity_) {
        activity_->release();
        activity_.reset();
    }
    sleepObserver_.reset();
}

// Returns only after libhelmor has disconnected; the sleep lock goes after that.
void AppDelegate::systemWillSleep() {
    log(QStringLiteral("system will sleep — disconnecting BLE"));
    if (controller_) controller_->disconnectSync();
}

void AppDelegate::systemDidWake() {
    log(QStringLiteral("system woke — scheduling reconnect"));
    // The pointer is copied so that the lambda does not capture this.
    DeskController* controller = controller_;
    if (!controller) return;
    startMainTask([controller] { return reconnectLater(controller); });
}

OrvaneApp::OrvaneApp() = default;

OrvaneApp::~OrvaneApp() = default;

int OrvaneApp::run() {
    // Before any server exists: they size their connection caps from this limit,
    // and desktop sessions start programs with a soft limit of only 1024.
    if (const std::optional<QString> failure = platform::raiseDescriptorLimit())
        log(QStringLiteral("could not raise the limit on open descriptors: ") + *failure);
    QApplication::setApplicationName(kTitle);
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kBundleIdentifier));
    QApplication::setWindowIcon(style::applicationIcon());
    // Closing the widget must not end a tray program; only Quit and the termination signals do.
    QApplication::setQuitOnLastWindowClosed(false);

    // It lives on the stack until run() returns, so signals are watched through the whole event
    // loop.
    platform::TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &platform::TerminationSignals::received,
                     [] { QCoreApplication::exit(0); });

    // A second copy runs the termination steps, then ends with status 0 before anything is built.
    if (!appDelegate_.applicationWillFinishLaunching()) {
        appDelegate_.applicationWillTerminate();
        return 0;
    }
    // The hooks go in before the controller is fetched, so that services it starts go through
    // them.
    installControllerHooks();
    DeskController& controller = DeskController::shared();
    appDelegate_.sceneBuilt(controller);
    scene_ = std::make_unique<MenuBarView>(controller, appDelegate_.updater(),
                                           [] { QCoreApplication::exit(0); });
    // The widget's context menu is the scene's menu; scene_ owns it and must outlive that use.
    DeskWidgetWindow::shared().setContextMenu(&scene_->menu());
    appDelegate_.publishOnSessionBus();
    announceMissingTray();
    // The logind steps come last, after the scene and the controller exist for the sleep and wake
    // callbacks.
    appDelegate_.applicationDidFinishLaunching();

    const int status = QApplication::exec();
    // This runs for every way the loop ends: Quit, SIGTERM or SIGINT.
    appDelegate_.applicationWillTerminate();
    return status;
}

}  // namespace orvane
