#pragma once
// The program's frame: the application delegate and the one tray scene.
//
// Life cycle, all on the main thread:
// - launch: the single-instance rule first (a second copy ends here, through the
//   termination steps, before it builds anything or touches the desk); then the
//   scene, whose menu creates the desk controller (which starts the services its
//   switches ask for and connects to the remembered desk); then the process
//   activity (logind's idle inhibitor) and the sleep and wake observers.
// - on the desktop: the running copy owns the session bus name that is its
//   identifier and answers org.freedesktop.Application's Activate (a second launch
//   calls it before it ends) by showing the floating desk widget. A desktop that
//   shows no tray icons at start gets the widget at once and one notification
//   saying why; a tray that appears later gets the icon as usual.
// - sleep: the desk is disconnected synchronously before logind may suspend; wake:
//   2 s later the controller reconnects.
// - termination ("Quit", SIGTERM, SIGINT): the event loop ends, then the HTTP
//   server stops, the desk is disconnected synchronously, the activity ends and
//   the sleep observers go, in that order. The HomeKit bridge is left alone.

#include <QObject>
#include <memory>
#include <optional>

#include "core/UpdaterService.h"
#include "platform/Session.h"
#include "platform/SingleInstance.h"

namespace platform {
class ApplicationService;
}

namespace orvane {

class DeskController;
class MenuBarView;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    AppDelegate();
    ~AppDelegate() override;

    UpdaterService& updater() { return *updater_; }

    // The single-instance rule: false when another copy runs (it says so); the
    // caller then terminates.
    bool applicationWillFinishLaunching();
    // The desk controller the scene made; the termination steps disconnect it.
    void sceneBuilt(DeskController& controller);
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // Answers a later launch (org.freedesktop.Application) while the program runs.
    void publishOnSessionBus();

private:
    void systemWillSleep();
    void systemDidWake();

    std::unique_ptr<UpdaterService> updater_;
    platform::SingleInstance singleInstance_;
    DeskController* controller_ = nullptr;
    std::unique_ptr<platform::Session> session_;
    std::optional<platform::InhibitorLock> activity_;
    std::unique_ptr<platform::SleepObserver> sleepObserver_;
    std::unique_ptr<platform::ApplicationService> applicationService_;
};

// Runs the application: QApplication must exist. Returns the exit status.
class OrvaneApp {
public:
    OrvaneApp();
    ~OrvaneApp();
    int run();

private:
    AppDelegate appDelegate_;
    std::unique_ptr<MenuBarView> scene_;
};

}  // namespace orvane
