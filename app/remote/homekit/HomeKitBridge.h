#pragma once
// The desk in the Home app: a HomeKit bridge with a window covering whose
// position stands for the desk's height and one switch per learned preset,
// served by the hap library.
//
// Threads: everything here runs on the main thread. The hap server runs its own
// thread and calls the BridgeDelegate there; the delegate only posts the write
// to the main thread, where a weak reference finds the bridge (or nothing).
// Moves are main-thread tasks awaiting the desk controller's operations.

#include <QPointer>
#include <QString>
#include <map>
#include <memory>
#include <optional>

#include "core/Async.h"
#include "platform/NotificationCenter.h"

namespace hap {
class Device;
class Server;
class Switch;
class WindowCovering;
}  // namespace hap

namespace platform {
class UserDefaults;
}

namespace orvane {

class DeskController;
class BridgeDelegate;

// Where the setup code is kept: a generic-password item of its own.
struct SetupCodeKeychain {
    static QString service();
    static QString account();
};

class HomeKitBridge {
public:
    static HomeKitBridge& shared();

    // Reads (or migrates, or draws and stores) the setup code. storagePath is
    // the pairing store's file; empty means storageURL().
    explicit HomeKitBridge(platform::UserDefaults& defaults, QString storagePath = {});
    ~HomeKitBridge();
    HomeKitBridge(const HomeKitBridge&) = delete;
    HomeKitBridge& operator=(const HomeKitBridge&) = delete;

    // The code controllers enter to pair (NNN-NN-NNN); fixed for the process.
    QString setupCode() const { return setupCode_; }
    // The keyring could not keep the code (no default keyring, a locked or missing
    // collection): it serves this process, and the next start may draw another.
    bool setupCodeStoreFailed() const { return setupCodeStoreFailed_; }
    bool isAvailable() const { return true; }

    // Does nothing while the bridge runs.
    void start(DeskController& controller);
    void stop();
    void rebuildIfRunning();

    static int percentForHeightCm(double heightCm);
    static double heightCmForPercent(int percent);
    // Eight digits from the system's secure random source as NNN-NN-NNN, never
    // one the protocol forbids.
    static QString generateSetupCode();
    static bool isForbiddenSetupCode(const QString& code);
    // "homekit.json" in the application-support folder "Orvane" (made if missing).
    static QString storageURL();

private:
    friend class BridgeDelegate;
    void rebuild(DeskController& controller);
    void dropModel();
    void applyControllerState();
    void updateSwitchStates();
    // The controllers' writes, as the delegate hands them over.
    void handleTargetPositionWrite(int percent);
    void handleSwitchWrite(bool on, qint64 presetID);
    struct LoadedSetupCode {
        QString code;
        bool storeFailed = false;
    };
    static LoadedSetupCode loadSetupCode(platform::UserDefaults& defaults);
    HomeKitBridge(LoadedSetupCode setupCode, QString storagePath);

    QString setupCode_;
    bool setupCodeStoreFailed_ = false;
    std::shared_ptr<hap::Device> device_;
    std::unique_ptr<hap::Server> server_;
    platform::NotificationCenter::Observation heightObservation_;
    platform::NotificationCenter::Observation presetsObservation_;
    QPointer<DeskController> controller_;
    std::shared_ptr<BridgeDelegate> delegate_;
    std::shared_ptr<hap::WindowCovering> windowCovering_;
    std::map<qint64, std::shared_ptr<hap::Switch>> presetSwitches_;
    std::optional<double> expectedTargetCm_;
    QString storagePath_;
    Lifeline<HomeKitBridge> lifeline_{this};
};

}  // namespace orvane
