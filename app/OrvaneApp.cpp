#include "OrvaneApp.h"

#include <QApplication>
#include <QCoreApplication>

#include "core/AppIdentity.h"
#include "core/Async.h"
#include "core/DeskController.h"
#include "platform/Diagnostics.h"
#include "platform/TerminationSignals.h"
#include "remote/homekit/HomeKitBridge.h"
#include "remote/http/HTTPServer.h"
#include "ui/DeviceSelectionView.h"
#include "ui/MenuBarView.h"

namespace orvane {

using namespace std::chrono_literals;

namespace {

const QString kTitle = QStringLiteral("Orvane");
const QString kActivityReason = QStringLiteral("Orvane maintains an active BLE link to the desk");
const QString kSleepLockReason = QStringLiteral("Orvane disconnects the desk before sleep");
constexpr std::chrono::milliseconds kReconnectDelayAfterWake = 2s;

void log(const QString& text) {
    platform::diagnostic(QStringLiteral("AppDelegate"), text);
}

void installControllerHooks() {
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

QCoro::Task<> reconnectLater(DeskController* controller) {
    const CancelSource never;  // nothing ends this wait early
    const CancelToken token = never.token();
    co_await sleepFor(kReconnectDelayAfterWake, token);
    co_await controller->reconnectAfterWake();
}

}  // namespace

AppDelegate::AppDelegate()
    : updater_(std::make_unique<UpdaterService>()),
      singleInstance_(QString::fromLatin1(kBundleIdentifier)) {}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::applicationWillFinishLaunching() {
    const std::optional<qint64> other = singleInstance_.otherInstance();
    if (!other) return true;
    log(QStringLiteral("another instance is running (pid %1) — exiting").arg(*other));
    return false;
}

void AppDelegate::sceneBuilt(DeskController& controller) {
    controller_ = &controller;
}

void AppDelegate::applicationDidFinishLaunching() {
    auto connected = platform::Session::connect();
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

void AppDelegate::applicationWillTerminate() {
    HTTPServer::shared().stop();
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
    DeskController* controller = controller_;
    if (!controller) return;
    startMainTask([controller] { return reconnectLater(controller); });
}

OrvaneApp::OrvaneApp() = default;

OrvaneApp::~OrvaneApp() = default;

int OrvaneApp::run() {
    QApplication::setApplicationName(kTitle);
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kBundleIdentifier));
    QApplication::setQuitOnLastWindowClosed(false);

    platform::TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &platform::TerminationSignals::received,
                     [] { QCoreApplication::exit(0); });

    if (!appDelegate_.applicationWillFinishLaunching()) {
        appDelegate_.applicationWillTerminate();
        return 0;
    }
    installControllerHooks();
    DeskController& controller = DeskController::shared();
    appDelegate_.sceneBuilt(controller);
    scene_ = std::make_unique<MenuBarView>(controller, appDelegate_.updater(),
                                           [] { QCoreApplication::exit(0); });
    appDelegate_.applicationDidFinishLaunching();

    const int status = QApplication::exec();
    appDelegate_.applicationWillTerminate();
    return status;
}

}  // namespace orvane
