/*
 * Declares the controller as a QObject whose properties, each with a change signal, are what views
 * bind to. Only the connection state, unit and the two service switches are writable from outside.
 * Public tasks start scans, connections and desk moves, while private methods handle the binding's
 * reports. Two static coroutines, the delayed reconnect and the move monitor, reach the controller
 * only through a QPointer. The hooks are process-wide, so every instance shares one set.
 */
#pragma once
// The application's single owner of what it knows about the desk: connection
// state, height, sit/stand totals, presets, unit, the desks of the last scan and
// the switches of the remote services. Main thread only.

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/Async.h"
#include "core/DeskTimings.h"
#include "core/DeskTypes.h"

namespace platform {
class UserDefaults;
}

namespace orvane {

class NetworkBridgeSettings;
class YaasaDeskBridge;

class DeskController : public QObject {
    Q_OBJECT
    Q_PROPERTY(orvane::ConnectionState connectionState READ connectionState WRITE setConnectionState
                   NOTIFY connectionStateChanged)
    Q_PROPERTY(double currentHeight READ currentHeight NOTIFY currentHeightChanged)
    Q_PROPERTY(qint64 standSecs READ standSecs NOTIFY standSecsChanged)
    Q_PROPERTY(qint64 sitSecs READ sitSecs NOTIFY sitSecsChanged)
    Q_PROPERTY(
        orvane::UnitSystem unitSystem READ unitSystem WRITE setUnitSystem NOTIFY unitSystemChanged)
    Q_PROPERTY(QList<orvane::YaasaDevice> availableDevices READ availableDevices NOTIFY
                   availableDevicesChanged)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY isScanningChanged)
    Q_PROPERTY(bool isCommandRunning READ isCommandRunning NOTIFY isCommandRunningChanged)
    Q_PROPERTY(QMap<qint64, double> presetHeights READ presetHeights NOTIFY presetHeightsChanged)
    Q_PROPERTY(QMap<qint64, QString> presetNames READ presetNames NOTIFY presetNamesChanged)
    Q_PROPERTY(bool httpServerEnabled READ httpServerEnabled WRITE setHttpServerEnabled NOTIFY
                   httpServerEnabledChanged)
    Q_PROPERTY(bool homeKitEnabled READ homeKitEnabled WRITE setHomeKitEnabled NOTIFY
                   homeKitEnabledChanged)

public:
    using PresetHeights = QMap<qint64, double>;
    using PresetNames = QMap<qint64, QString>;

    // What the layers above the core plug into the controller: the remote services
    // its switches start and stop, and the desk chooser a scan opens. The program
    // installs them before the shared controller is made; a hook left empty does
    // nothing.
    struct Hooks {
        // Receives the controller so the service can read and drive it.
        std::function<void(DeskController&)> startHttpServer;
        std::function<void()> stopHttpServer;
        std::function<void(DeskController&)> startHomeKit;
        std::function<void()> stopHomeKit;
        // Receives the desks of a non-empty scan together with the controller.
        std::function<void(const QList<YaasaDevice>&, DeskController&)> showDeviceChooser;
    };
    static void installHooks(Hooks hooks);

    // The application's controller (standard user defaults, shared bridge settings).
    static DeskController& shared();

    // defaults and bridgeSettings are held by reference and must outlive the controller. timings
    // defaults to DeskTimings{}.
    DeskController(platform::UserDefaults& defaults, NetworkBridgeSettings& bridgeSettings,
                   DeskTimings timings = {}, QObject* parent = nullptr);
    ~DeskController() override;

    ConnectionState connectionState() const { return connectionState_; }
    // Writable as a property as well as internally. Each call emits connectionStateChanged, even
    // without a change.
    void setConnectionState(ConnectionState state);
    double currentHeight() const { return currentHeight_; }
    qint64 standSecs() const { return standSecs_; }
    qint64 sitSecs() const { return sitSecs_; }
    UnitSystem unitSystem() const { return unitSystem_; }
    void setUnitSystem(UnitSystem unit);
    // The getters return copies of the lists and maps.
    QList<YaasaDevice> availableDevices() const { return availableDevices_; }
    bool isScanning() const { return isScanning_; }
    bool isCommandRunning() const { return isCommandRunning_; }
    PresetHeights presetHeights() const { return presetHeights_; }
    PresetNames presetNames() const { return presetNames_; }
    bool httpServerEnabled() const { return httpServerEnabled_; }
    void setHttpServerEnabled(bool enabled);
    bool homeKitEnabled() const { return homeKitEnabled_; }
    void setHomeKitEnabled(bool enabled);
    // Holds the last chosen or remembered desk and is kept while disconnected until disconnect(),
    // so it is not proof of a live connection.
    std::optional<YaasaDevice> connectedDevice() const { return connectedDevice_; }
    std::optional<QString> lastConnectedDeviceUUID() const { return lastConnectedDeviceUUID_; }
    void setLastConnectedDeviceUUID(std::optional<QString> uuid);

    void setPresetName(const QString& name, qint64 id);
    void forgetPreset(qint64 id);
    std::optional<PresetMatch> matchingPreset(double height, double toleranceCm) const;

    QCoro::Task<> scanAndConnect();
    QCoro::Task<> connect();
    void connectToDevice(const YaasaDevice& device);
    void disconnect();
    void backendChanged();
    void disconnectSync();
    QCoro::Task<> reconnectAfterWake();
    QCoro::Task<> goToPreset(qint64 id);
    QCoro::Task<> moveUp(double cm);
    QCoro::Task<> moveDown(double cm);
    QCoro::Task<> moveToHeight(double cm);
    QCoro::Task<> fetchStats();

    QString formatHeight(double cm) const;
    double convertToDisplayUnit(double cm) const;
    double convertFromDisplayUnit(double value) const;

signals:
    void connectionStateChanged();
    void currentHeightChanged();
    void standSecsChanged();
    void sitSecsChanged();
    void unitSystemChanged();
    void availableDevicesChanged();
    void isScanningChanged();
    void isCommandRunningChanged();
    void presetHeightsChanged();
    void presetNamesChanged();
    void httpServerEnabledChanged();
    void homeKitEnabledChanged();

private:
    using Clock = std::chrono::steady_clock;

    QString deviceKey() const;
    QString deviceNameKey() const;
    void loadLastDevice();
    void loadSettings();
    void savePresetHeights();
    void savePresetNames();
    void saveSettings();
    void setupBridgeCallbacks();
    void heightReported(double cm);
    QCoro::Task<> connectionReported(bool connected);
    void startConnecting(const QString& id);
    void scheduleReconnect(const QString& id);
    static QCoro::Task<> reconnectLater(QPointer<DeskController> weak, QString id,
                                        std::chrono::milliseconds delay, CancelToken token);
    bool commandRefused(const QString& name) const;
    QCoro::Task<bool> runCommand(QString name, bool monitored,
                                 std::function<QCoro::Task<>()> command);
    QCoro::Task<> movePulse(double cm, bool up);
    void startCommandMonitoring();
    void stopCommandMonitoring();
    static QCoro::Task<> monitorCommand(QPointer<DeskController> weak, Clock::time_point start,
                                        std::chrono::milliseconds tick, CancelToken token);
    template <class T, class V>
    void publish(T& field, V&& value, void (DeskController::*changed)());
    void setCurrentHeight(double cm);
    void setStandSecs(qint64 secs);
    void setSitSecs(qint64 secs);
    void setAvailableDevices(QList<YaasaDevice> devices);
    void setIsScanning(bool scanning);
    void setIsCommandRunning(bool running);
    void restoreStateAfterFailedScan();

    // The local HTTP interface and the HomeKit bridge are started and stopped
    // through the hooks when their switches change; the HTTP interface is also
    // started once more at construction.
    using StartHook = std::function<void(DeskController&)> Hooks::*;
    using StopHook = std::function<void()> Hooks::*;
    void setServiceSwitch(bool& field, bool enabled, void (DeskController::*changed)(),
                          const QString& key, StartHook start, StopHook stop);
    void applyServiceSwitch(bool enabled, StartHook start, StopHook stop);
    void startHttpServerAtLaunch();

    platform::UserDefaults& defaults_;
    NetworkBridgeSettings& bridgeSettings_;
    // Fixed at construction. The reconnect delay, monitor tick, quiescence delay and no-movement
    // timeout all come from it.
    const DeskTimings timings_;
    ConnectionState connectionState_ = ConnectionState::neverConnected;
    // Stays 0 until a height is loaded or reported. goToPreset captures nothing while it is not
    // positive.
    double currentHeight_ = 0;
    qint64 standSecs_ = 0;
    qint64 sitSecs_ = 0;
    UnitSystem unitSystem_ = UnitSystem::metric;
    QList<YaasaDevice> availableDevices_;
    bool isScanning_ = false;
    bool isCommandRunning_ = false;
    PresetHeights presetHeights_;
    PresetNames presetNames_;
    bool httpServerEnabled_ = false;
    bool homeKitEnabled_ = false;
    std::optional<YaasaDevice> connectedDevice_;
    // Drives reconnecting and the choice between neverConnected and disconnected. It survives
    // disconnect().
    std::optional<QString> lastConnectedDeviceUUID_;
    // Destroyed after the destructor body has cleared its callbacks.
    std::unique_ptr<YaasaDeskBridge> yaasaBridge_;
    // Set by connectToDevice, reconnectAfterWake and construction with a remembered desk; cleared
    // by disconnect, disconnectSync and backendChanged. Only connectionReported and reconnectLater
    // read it.
    bool autoReconnect_ = false;
    // Stamped by every height report and reset when a monitored command starts.
    std::optional<Clock::time_point> lastHeightChangeTime_;
    // Set by the monitor once a report newer than the command's start arrives. goToPreset captures
    // a height only when it is set.
    bool commandHasMovement_ = false;
    // Source of the running monitor's token; emptied by stopCommandMonitoring.
    std::optional<CancelSource> quiescenceTask_;
    // Group in which the delayed reconnect tasks are registered.
    TaskGroup reconnectTasks_;
};

}  // namespace orvane
