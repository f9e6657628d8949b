/*
 * Keeps the desk's state for the rest of the program and drives a desk binding owned as
 * yaasaBridge_. Construction reads the stored defaults, wires the binding's height and connection
 * callbacks, applies the service switches through the installed hooks and, when a desk is
 * remembered, queues a connect. Reports from the binding update the published properties and the
 * defaults. A connect report also reads the height and sit/stand totals, and a disconnect report
 * schedules a delayed retry while autoReconnect_ is set. Commands pass a one-at-a-time gate, and
 * monitored moves are watched by a task that cancels them once height reports stop.
 */
#include "core/DeskController.h"

#include <QRegularExpression>
#include <cmath>
#include <limits>

#include "core/NetworkBridgeSettings.h"
#include "core/YaasaDeskBridge.h"
#include "platform/Diagnostics.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace orvane {

namespace {

// Keys in the user defaults. The remembered device's keys are not here: deviceKey and
// deviceNameKey pick them per backend.
const QString kUnitSystemKey = QStringLiteral("unitSystem");
const QString kLastHeightKey = QStringLiteral("lastHeight");
const QString kLastStandSecsKey = QStringLiteral("lastStandSecs");
const QString kLastSitSecsKey = QStringLiteral("lastSitSecs");
const QString kPresetHeightsKey = QStringLiteral("presetHeights");
const QString kPresetNamesKey = QStringLiteral("presetNames");
const QString kHttpServerEnabledKey = QStringLiteral("httpServerEnabled");
const QString kHomeKitEnabledKey = QStringLiteral("homeKitEnabled");
// Name given to a remembered desk whose name was never stored.
const QString kDefaultDeskName = QStringLiteral("Yaasa Desk");

// Seconds passed to the binding's scan.
constexpr int kScanSeconds = 10;
// moveToHeight clamps every target into 60–130 cm and skips any move shorter than 1 cm.
constexpr double kLowestTargetCm = 60;
constexpr double kHighestTargetCm = 130;
constexpr double kSmallestMoveCm = 1;

void log(const QString& text) {
    platform::diagnostic(QStringLiteral("DeskController"), text);
}

// A preset id written as decimal text: optional sign, digits, within 64 bits.
std::optional<qint64> presetId(const QString& key) {
    // Anchored with \A and \z, so text such as " 5", "5x" or "1.5" is rejected before toLongLong.
    // Digits that overflow 64 bits pass the pattern but fail toLongLong.
    static const QRegularExpression decimal(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    if (!decimal.match(key).hasMatch()) return std::nullopt;
    bool ok = false;
    const qint64 id = key.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return id;
}

// Builds the map from a stored dictionary (already checked to hold only values of
// the right type), in the dictionary's key order; the first entry of an id wins.
template <class Value>
QMap<qint64, Value> loadPresetMap(const std::optional<QMap<QString, Value>>& stored) {
    // Several keys can name one id, for example "5", "05" and "+5". QMap orders QString keys by
    // code unit, so "+5" comes first and its value is the one kept.
    QMap<qint64, Value> result;
    if (!stored) return result;
    for (auto it = stored->begin(); it != stored->end(); ++it) {
        const std::optional<qint64> id = presetId(it.key());
        if (!id || result.contains(*id)) continue;
        result.insert(*id, it.value());
    }
    return result;
}

// Inverse of loadPresetMap: each id becomes its plain decimal key, so an id that was read from
// "+5" is written back as "5".
template <class Value>
QVariantMap storedPresetMap(const QMap<qint64, Value>& map) {
    QVariantMap stored;
    for (auto it = map.begin(); it != map.end(); ++it)
        stored.insert(QString::number(it.key()), it.value());
    return stored;
}

// Renders names for the log as a bracketed list of quoted strings. Backslashes are doubled before
// quotes are escaped, because the other order would double the backslash just added. A name a"b
// becomes "a\"b".
QString quotedNames(const QList<YaasaDevice>& devices) {
    QStringList names;
    for (const YaasaDevice& device : devices) {
        QString name = device.name;
        name.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
        names << u'"' + name + u'"';
    }
    return u'[' + names.join(QStringLiteral(", ")) + u']';
}

// The whole part written as a decimal integer, or a placeholder for a value that
// has none (not finite, or beyond 64 bits).
QString wholePart(double value) {
    // Truncates toward zero: 72.9 gives "72" and -0.4 gives "0". The bounds are ±2^63, the range
    // in which the cast to qint64 is defined. NaN and the infinities fail isfinite.
    const double whole = std::trunc(value);
    if (!std::isfinite(whole) || whole >= 9223372036854775808.0 || whole < -9223372036854775808.0)
        return QStringLiteral("—");
    return QString::number(static_cast<qint64>(whole));
}

}  // namespace

// These texts are what saveSettings stores under kUnitSystemKey and what unitSystemFromRawValue
// reads back. Changing one makes a stored setting fall back to the current unit on load.
QString rawValue(UnitSystem unit) {
    return unit == UnitSystem::imperial ? QStringLiteral("Imperial (in)")
                                        : QStringLiteral("Metric (cm)");
}

// Unknown text gives nullopt, and loadSettings then keeps the current unit, which is metric by
// default.
std::optional<UnitSystem> unitSystemFromRawValue(const QString& raw) {
    if (raw == rawValue(UnitSystem::metric)) return UnitSystem::metric;
    if (raw == rawValue(UnitSystem::imperial)) return UnitSystem::imperial;
    return std::nullopt;
}

QString shortName(UnitSystem unit) {
    return unit == UnitSystem::imperial ? QStringLiteral("in") : QStringLiteral("cm");
}

namespace {
// One process-wide set of hooks. It is read at each switch change and scan, so a later
// installHooks affects only calls made after it.
DeskController::Hooks& installedHooks() {
    static DeskController::Hooks hooks;
    return hooks;
}
}  // namespace

// Replaces every hook at once. A member left empty in the new set makes that hook a no-op.
void DeskController::installHooks(Hooks hooks) {
    installedHooks() = std::move(hooks);
}

// Built on the first call. Its constructor already applies the service switches through the hooks,
// so hooks installed after that first call miss that start.
DeskController& DeskController::shared() {
    static DeskController* instance = new DeskController(  // lives for the process
        platform::UserDefaults::standard(), NetworkBridgeSettings::shared());
    return *instance;
}

DeskController::DeskController(platform::UserDefaults& defaults,
                               NetworkBridgeSettings& bridgeSettings, DeskTimings timings,
                               QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      bridgeSettings_(bridgeSettings),
      timings_(timings),
      yaasaBridge_(std::make_unique<YaasaDeskBridge>(bridgeSettings, timings)) {
    // loadSettings already applies both service switches through the hooks, starting or stopping
    // each. startHttpServerAtLaunch then calls the HTTP start hook a second time when that switch
    // is on.
    loadSettings();
    setupBridgeCallbacks();
    startHttpServerAtLaunch();
    // Without a remembered desk the controller stays neverConnected and waits for a scan.
    if (!lastConnectedDeviceUUID_) return;
    autoReconnect_ = true;
    // A task of its own that begins after construction, as any main-thread task
    // does: the controller comes out of construction disconnected, and connecting
    // follows at once.
    postToMainThread([self = QPointer<DeskController>(this)] {
        // The QPointer covers a controller destroyed before the posted task runs.
        if (!self) return;
        startMainTask([self]() -> QCoro::Task<> {
            if (self) co_await self->connect();
        });
    });
}

DeskController::~DeskController() {
    // Cancels any running move monitor.
    stopCommandMonitoring();
    // The binding's callbacks must not reach a half-destroyed controller.
    yaasaBridge_->onHeightChanged = nullptr;
    yaasaBridge_->onConnectionChanged = nullptr;
}

// Property setters: store, then tell observers.

template <class T, class V>
void DeskController::publish(T& field, V&& value, void (DeskController::*changed)()) {
    // Emits on every call, even when the value is unchanged. The value is forwarded, so
    // setAvailableDevices moves its list in.
    field = std::forward<V>(value);
    emit(this->*changed)();
}

void DeskController::setConnectionState(ConnectionState state) {
    publish(connectionState_, state, &DeskController::connectionStateChanged);
}

void DeskController::setCurrentHeight(double cm) {
    publish(currentHeight_, cm, &DeskController::currentHeightChanged);
}

void DeskController::setStandSecs(qint64 secs) {
    publish(standSecs_, secs, &DeskController::standSecsChanged);
}

void DeskController::setSitSecs(qint64 secs) {
    publish(sitSecs_, secs, &DeskController::sitSecsChanged);
}

void DeskController::setUnitSystem(UnitSystem unit) {
    publish(unitSystem_, unit, &DeskController::unitSystemChanged);
}

void DeskController::setAvailableDevices(QList<YaasaDevice> devices) {
    publish(availableDevices_, std::move(devices), &DeskController::availableDevicesChanged);
}

void DeskController::setIsScanning(bool scanning) {
    publish(isScanning_, scanning, &DeskController::isScanningChanged);
}

void DeskController::setIsCommandRunning(bool running) {
    publish(isCommandRunning_, running, &DeskController::isCommandRunningChanged);
}

void DeskController::setHttpServerEnabled(bool enabled) {
    setServiceSwitch(httpServerEnabled_, enabled, &DeskController::httpServerEnabledChanged,
                     kHttpServerEnabledKey, &Hooks::startHttpServer, &Hooks::stopHttpServer);
}

void DeskController::setHomeKitEnabled(bool enabled) {
    setServiceSwitch(homeKitEnabled_, enabled, &DeskController::homeKitEnabledChanged,
                     kHomeKitEnabledKey, &Hooks::startHomeKit, &Hooks::stopHomeKit);
}

// Publishes, persists and applies, in that order, so the stored switch matches the property before
// the hook runs. loadSettings calls this too, which writes the loaded value back to the defaults.
void DeskController::setServiceSwitch(bool& field, bool enabled, void (DeskController::*changed)(),
                                      const QString& key, StartHook start, StopHook stop) {
    publish(field, enabled, changed);
    defaults_.set(key, enabled);
    applyServiceSwitch(enabled, start, stop);
}

// A disabled switch calls the stop hook even if the service was never started. An empty hook is
// skipped.
void DeskController::applyServiceSwitch(bool enabled, StartHook start, StopHook stop) {
    const Hooks& hooks = installedHooks();
    if (enabled) {
        if (hooks.*start) (hooks.*start)(*this);
    } else if (hooks.*stop) {
        (hooks.*stop)();
    }
}

void DeskController::startHttpServerAtLaunch() {
    if (httpServerEnabled_)
        applyServiceSwitch(true, &Hooks::startHttpServer, &Hooks::stopHttpServer);
}

// Changes only the in-memory id: nothing is stored until saveSettings runs, and nothing is
// emitted.
void DeskController::setLastConnectedDeviceUUID(std::optional<QString> uuid) {
    lastConnectedDeviceUUID_ = std::move(uuid);
}

// Settings and presets.

QString DeskController::deviceKey() const {
    // Each backend keeps its own remembered desk, so backendChanged reloads a different id after a
    // switch.
    return bridgeSettings_.backend() == DeskBackend::networkBridge
               ? QStringLiteral("bridge.lastConnectedDeviceUUID")
               : QStringLiteral("lastConnectedDeviceUUID");
}

QString DeskController::deviceNameKey() const {
    return bridgeSettings_.backend() == DeskBackend::networkBridge
               ? QStringLiteral("bridge.lastDeviceName")
               : QStringLiteral("lastDeviceName");
}

// With no stored id, the remembered desk is cleared and the state becomes neverConnected.
// Otherwise the state is disconnected and connectedDevice_ is rebuilt from the stored id and name,
// using kDefaultDeskName when no name was stored.
void DeskController::loadLastDevice() {
    const std::optional<QString> id = defaults_.string(deviceKey());
    if (!id) {
        lastConnectedDeviceUUID_.reset();
        connectedDevice_.reset();
        setConnectionState(ConnectionState::neverConnected);
        return;
    }
    lastConnectedDeviceUUID_ = *id;
    setConnectionState(ConnectionState::disconnected);
    const QString name = defaults_.string(deviceNameKey()).value_or(kDefaultDeskName);
    connectedDevice_ = YaasaDevice(name, *id);
}

void DeskController::loadSettings() {
    loadLastDevice();
    if (const auto raw = defaults_.string(kUnitSystemKey)) {
        if (const auto unit = unitSystemFromRawValue(*raw)) setUnitSystem(*unit);
    }
    // Only a positive stored height is applied, so currentHeight_ keeps 0 when none was saved.
    const double lastHeight = defaults_.doubleValue(kLastHeightKey);
    if (lastHeight > 0) setCurrentHeight(lastHeight);
    setStandSecs(defaults_.integer(kLastStandSecsKey));
    setSitSecs(defaults_.integer(kLastSitSecsKey));
    presetHeights_ = loadPresetMap(defaults_.numberDictionary(kPresetHeightsKey));
    emit presetHeightsChanged();
    presetNames_ = loadPresetMap(defaults_.stringDictionary(kPresetNamesKey));
    emit presetNamesChanged();
    setHttpServerEnabled(defaults_.boolValue(kHttpServerEnabledKey));
    setHomeKitEnabled(defaults_.boolValue(kHomeKitEnabledKey));
}

// Each save posts kDeskPresetsChanged, so forgetPreset posts it twice.
void DeskController::savePresetHeights() {
    defaults_.set(kPresetHeightsKey, storedPresetMap(presetHeights_));
    platform::NotificationCenter::shared().post(kDeskPresetsChanged);
}

void DeskController::savePresetNames() {
    defaults_.set(kPresetNamesKey, storedPresetMap(presetNames_));
    platform::NotificationCenter::shared().post(kDeskPresetsChanged);
}

void DeskController::setPresetName(const QString& name, qint64 id) {
    // Whitespace-only text removes the name: "  " deletes it, and " Standing " is stored as
    // "Standing".
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        presetNames_.remove(id);
    else
        presetNames_.insert(id, trimmed);
    emit presetNamesChanged();
    savePresetNames();
}

void DeskController::forgetPreset(qint64 id) {
    presetHeights_.remove(id);
    emit presetHeightsChanged();
    presetNames_.remove(id);
    emit presetNamesChanged();
    savePresetHeights();
    savePresetNames();
}

// Ids are visited in ascending order and the first one within tolerance wins. With presets 1 at 72
// cm and 2 at 74 cm, a height of 73 and a tolerance of 1.5 give id 1. The name stays empty when
// that id has none.
std::optional<PresetMatch> DeskController::matchingPreset(double height, double toleranceCm) const {
    for (auto it = presetHeights_.begin(); it != presetHeights_.end(); ++it) {
        // Written as "not within" so that a height that is not a number matches nothing.
        if (!(std::abs(it.value() - height) <= toleranceCm)) continue;
        std::optional<QString> name;
        if (presetNames_.contains(it.key())) name = presetNames_.value(it.key());
        return PresetMatch{it.key(), name};
    }
    return std::nullopt;
}

// Writes only what is known: a missing id or an empty device name leaves the stored value as it
// was. Preset maps and service switches are stored by their own setters.
void DeskController::saveSettings() {
    if (lastConnectedDeviceUUID_) defaults_.set(deviceKey(), *lastConnectedDeviceUUID_);
    if (connectedDevice_ && !connectedDevice_->name.isEmpty())
        defaults_.set(deviceNameKey(), connectedDevice_->name);
    defaults_.set(kUnitSystemKey, rawValue(unitSystem_));
}

// Reports of the binding.

void DeskController::setupBridgeCallbacks() {
    // Height reports are handled at once. Connection reports start a main-thread task, because
    // handling a connect awaits the binding. Both lambdas hold QPointers and do nothing once the
    // controller is gone.
    yaasaBridge_->onHeightChanged = [self = QPointer<DeskController>(this)](double cm) {
        if (self) self->heightReported(cm);
    };
    yaasaBridge_->onConnectionChanged = [self = QPointer<DeskController>(this)](bool connected) {
        if (!self) return;
        startMainTask([self, connected]() -> QCoro::Task<> {
            if (self) co_await self->connectionReported(connected);
        });
    };
}

// Besides publishing, saves the height for the next launch, stamps the time that the move monitor
// reads, and posts kDeskHeightChanged.
void DeskController::heightReported(double cm) {
    setCurrentHeight(cm);
    defaults_.set(kLastHeightKey, cm, platform::UserDefaults::Persist::coalesced);
    lastHeightChangeTime_ = Clock::now();
    platform::NotificationCenter::shared().post(kDeskHeightChanged);
}

// A disconnect retries only while autoReconnect_ is set; disconnect(), disconnectSync() and
// backendChanged clear it. A connect reads the height once and then the sit/stand totals, and self
// is rechecked after each await.
QCoro::Task<> DeskController::connectionReported(bool connected) {
    QPointer<DeskController> self(this);
    if (!connected) {
        setConnectionState(ConnectionState::disconnected);
        if (autoReconnect_ && lastConnectedDeviceUUID_)
            scheduleReconnect(*lastConnectedDeviceUUID_);
        co_return;
    }
    setConnectionState(ConnectionState::connected);
    try {
        const double height = co_await yaasaBridge_->getCurrentHeight();
        if (self) setCurrentHeight(height);
    } catch (const YaasaError&) {
        // A missed first read is made up by the next report.
    }
    if (self) co_await fetchStats();
}

// Connection.

void DeskController::restoreStateAfterFailedScan() {
    setConnectionState(lastConnectedDeviceUUID_ ? ConnectionState::disconnected
                                                : ConnectionState::neverConnected);
}

// Clears the last list before scanning, so a failed scan leaves it empty. The scan never connects
// by itself: a non-empty result only goes to the showDeviceChooser hook, and the state stays
// connecting.
QCoro::Task<> DeskController::scanAndConnect() {
    QPointer<DeskController> self(this);
    log(QStringLiteral("scanAndConnect: starting"));
    setIsScanning(true);
    setConnectionState(ConnectionState::connecting);
    setAvailableDevices({});
    std::optional<QList<YaasaDevice>> found;
    QString failure;
    try {
        found = co_await yaasaBridge_->scanForDevices(kScanSeconds);
    } catch (const YaasaError& error) {
        failure = error.description();
    }
    // Once the controller went away during the scan, nothing more is touched.
    if (!self) co_return;
    if (found) {
        setAvailableDevices(*found);
        log(QStringLiteral("scanAndConnect: found ") + QString::number(found->size()) +
            QStringLiteral(" device(s): ") + quotedNames(*found));
        if (!found->isEmpty()) {
            if (const auto& show = installedHooks().showDeviceChooser) show(*found, *this);
        } else {
            restoreStateAfterFailedScan();
            log(QStringLiteral("scanAndConnect: no Yaasa desks found"));
        }
    } else {
        restoreStateAfterFailedScan();
        log(QStringLiteral("scanAndConnect: scan error – ") + failure);
    }
    setIsScanning(false);
}

// With no remembered desk this becomes a scan. Otherwise it starts connecting to the remembered id
// without scanning.
QCoro::Task<> DeskController::connect() {
    log(QStringLiteral("connect: lastConnectedDeviceUUID=") +
        lastConnectedDeviceUUID_.value_or(QStringLiteral("nil")));
    if (!lastConnectedDeviceUUID_) {
        co_await scanAndConnect();
        co_return;
    }
    startConnecting(*lastConnectedDeviceUUID_);
}

// Turns automatic reconnecting on and remembers the chosen desk. It saves the desk under the
// current backend's keys before asking the binding to connect.
void DeskController::connectToDevice(const YaasaDevice& device) {
    log(QStringLiteral("connectToDevice: ") + device.name + QStringLiteral(" (") + device.id +
        u')');
    autoReconnect_ = true;
    setConnectionState(ConnectionState::connecting);
    connectedDevice_ = device;
    lastConnectedDeviceUUID_ = device.id;
    saveSettings();
    yaasaBridge_->connect(device.id);
}

// Every connection attempt: the state says connecting until the binding reports.
void DeskController::startConnecting(const QString& id) {
    setConnectionState(ConnectionState::connecting);
    yaasaBridge_->connect(id);
}

// Each retry is its own task, registered in reconnectTasks_. The delay is copied from timings_
// when the retry is scheduled.
void DeskController::scheduleReconnect(const QString& id) {
    log(QStringLiteral("scheduleReconnect: retrying in ") + secondsText(timings_.reconnectDelay) +
        QStringLiteral(" s"));
    startMainTask(
        [self = QPointer<DeskController>(this), id, delay = timings_.reconnectDelay,
         token = reconnectTasks_.add()] { return reconnectLater(self, id, delay, token); });
}

// Static and given a QPointer because the wait can outlive the controller. After the wait it gives
// up if the controller is gone, its token is cancelled, automatic reconnecting was turned off, or
// a connection came back. It tries once; a further retry comes only from the next disconnect
// report.
QCoro::Task<> DeskController::reconnectLater(QPointer<DeskController> weak, QString id,
                                             std::chrono::milliseconds delay, CancelToken token) {
    co_await sleepFor(delay, token);
    DeskController* self = weak.data();
    if (!self || token.isCancelled()) co_return;
    if (!self->autoReconnect_ || self->connectionState_ == ConnectionState::connected) co_return;
    log(QStringLiteral("scheduleReconnect: attempting connect to ") + id);
    self->startConnecting(id);
}

void DeskController::disconnect() {
    // Cleared first, so the binding's disconnect report does not schedule a retry. The remembered
    // id is kept for a later connect.
    autoReconnect_ = false;
    yaasaBridge_->disconnect();
    setConnectionState(ConnectionState::disconnected);
    connectedDevice_.reset();
}

// Automatic reconnecting is off while the other backend's desk is loaded. With no desk remembered
// there, the binding is told to disconnect and reconnecting stays off.
void DeskController::backendChanged() {
    log(QStringLiteral("backendChanged: now ") + rawValue(bridgeSettings_.backend()));
    autoReconnect_ = false;
    loadLastDevice();
    if (!lastConnectedDeviceUUID_) {
        yaasaBridge_->disconnect();
        return;
    }
    autoReconnect_ = true;
    startConnecting(*lastConnectedDeviceUUID_);
}

// Like disconnect, but through the binding's synchronous call, and connectedDevice_ is kept.
void DeskController::disconnectSync() {
    autoReconnect_ = false;
    yaasaBridge_->disconnectSync();
    setConnectionState(ConnectionState::disconnected);
}

// Connects even when the state already says connected, and turns automatic reconnecting back on.
QCoro::Task<> DeskController::reconnectAfterWake() {
    if (!lastConnectedDeviceUUID_) co_return;
    log(QStringLiteral("reconnectAfterWake: forcing reconnect to ") + *lastConnectedDeviceUUID_);
    autoReconnect_ = true;
    startConnecting(*lastConnectedDeviceUUID_);
}

// Commands.

// One command at a time: a command that finds another running prints that it is
// ignored and does nothing else.
bool DeskController::commandRefused(const QString& name) const {
    if (!isCommandRunning_) return false;
    log(name + QStringLiteral(": command already running, ignoring"));
    return true;
}

// Runs a command that passed the gate: marked running (and watched by the monitor
// when asked) from before its first suspension until it ends, its failure printed.
// Gives whether the controller is still there afterwards.
QCoro::Task<bool> DeskController::runCommand(QString name, bool monitored,
                                             std::function<QCoro::Task<>()> command) {
    QPointer<DeskController> self(this);
    setIsCommandRunning(true);
    if (monitored) startCommandMonitoring();
    try {
        co_await command();
    } catch (const YaasaError& error) {
        log(name + QStringLiteral(" failed: ") + error.description());
    }
    if (!self) co_return false;
    setIsCommandRunning(false);
    if (monitored) stopCommandMonitoring();
    co_return true;
}

// After a monitored move, the desk's resting height becomes the preset's stored height. This
// happens only when the monitor saw a height report during the command and the height is positive,
// which also rules out NaN. For example, preset 2 ending at 101.4 cm stores 101.4 under id 2 and
// saves the map.
QCoro::Task<> DeskController::goToPreset(qint64 id) {
    const QString idText = QString::number(id);
    const QString name = QStringLiteral("goToPreset(") + idText + u')';
    if (commandRefused(name)) co_return;
    auto run = runCommand(name, true, [this, id] { return yaasaBridge_->moveToPreset(id); });
    if (!co_await std::move(run)) co_return;
    if (!commandHasMovement_ || !(currentHeight_ > 0)) co_return;
    presetHeights_.insert(id, currentHeight_);
    emit presetHeightsChanged();
    savePresetHeights();
    log(QStringLiteral("captured preset ") + idText + QStringLiteral(" = ") +
        platform::formatDouble(currentHeight_) + QStringLiteral(" cm"));
}

QCoro::Task<> DeskController::moveUp(double cm) {
    return movePulse(cm, true);
}

QCoro::Task<> DeskController::moveDown(double cm) {
    return movePulse(cm, false);
}

// Pulses are not monitored, so the monitor never cancels them and they never capture a preset.
QCoro::Task<> DeskController::movePulse(double cm, bool up) {
    const QString name = up ? QStringLiteral("moveUp") : QStringLiteral("moveDown");
    if (commandRefused(name)) co_return;
    auto run = runCommand(name, false, [this, cm, up] {
        return up ? yaasaBridge_->moveUp(cm) : yaasaBridge_->moveDown(cm);
    });
    co_await std::move(run);
}

// Unlike the other commands, it requires a connected desk. The target is clamped, then a move
// under 1 cm is skipped: 150 becomes 130, and with the desk at 129.5 the 0.5 cm gap is skipped. A
// NaN target fails every comparison and is skipped too.
QCoro::Task<> DeskController::moveToHeight(double cm) {
    const QString name = QStringLiteral("moveToHeight");
    if (connectionState_ != ConnectionState::connected) co_return;
    if (commandRefused(name)) co_return;
    double target = cm;
    if (target < kLowestTargetCm) target = kLowestTargetCm;
    if (target > kHighestTargetCm) target = kHighestTargetCm;
    if (!(std::abs(target - currentHeight_) >= kSmallestMoveCm)) {
        log(QStringLiteral("moveToHeight: already at ") + platform::formatDouble(currentHeight_) +
            QStringLiteral(" cm, target ") + platform::formatDouble(target) +
            QStringLiteral(" cm — skipping"));
        co_return;
    }
    auto run =
        runCommand(name, true, [this, target] { return yaasaBridge_->moveToHeight(target); });
    co_await std::move(run);
}

// Totals are published and saved only on success. A failed read leaves the previous values,
// including those loaded at launch.
QCoro::Task<> DeskController::fetchStats() {
    QPointer<DeskController> self(this);
    SitStandTotals totals;
    try {
        totals = co_await yaasaBridge_->fetchStats();
    } catch (const YaasaError& error) {
        log(QStringLiteral("fetchStats failed: ") + error.description());
        co_return;
    }
    if (!self) co_return;
    setStandSecs(totals.standSecs);
    setSitSecs(totals.sitSecs);
    defaults_.set(kLastStandSecsKey, totals.standSecs);
    defaults_.set(kLastSitSecsKey, totals.sitSecs);
}

// The command monitor: ends a move that has stopped reporting.

void DeskController::startCommandMonitoring() {
    // Resets the movement flag and the last report time, so only reports after this start count.
    // It then cancels any earlier monitor and starts a new one holding the token of a fresh
    // CancelSource.
    commandHasMovement_ = false;
    lastHeightChangeTime_.reset();
    const Clock::time_point start = Clock::now();
    if (quiescenceTask_) quiescenceTask_->cancel();
    quiescenceTask_.emplace();
    startMainTask(
        [self = QPointer<DeskController>(this), start, tick = timings_.monitorTick,
         token = quiescenceTask_->token()] { return monitorCommand(self, start, tick, token); });
}

void DeskController::stopCommandMonitoring() {
    if (quiescenceTask_) quiescenceTask_->cancel();
    quiescenceTask_.reset();
}

// Wakes every tick. Once a height report newer than start has come, the command counts as moving
// and is cancelled when reports pause for quiescenceDelay. With no report at all, it is cancelled
// after noMovementTimeout. With a 1 s quiescenceDelay and the last report at 3.2 s, the first tick
// at or after 4.2 s cancels.
QCoro::Task<> DeskController::monitorCommand(QPointer<DeskController> weak, Clock::time_point start,
                                             std::chrono::milliseconds tick, CancelToken token) {
    while (!token.isCancelled()) {
        co_await sleepFor(tick, token);
        DeskController* self = weak.data();
        if (token.isCancelled() || !self || !self->isCommandRunning_) co_return;
        const Clock::time_point now = Clock::now();
        const auto& last = self->lastHeightChangeTime_;
        if (last && *last > start) {
            self->commandHasMovement_ = true;
            if (now - *last < self->timings_.quiescenceDelay) continue;
            log(QStringLiteral("quiescence detected — cancelling Go command"));
            self->yaasaBridge_->cancelCommand();
            co_return;
        }
        const std::chrono::milliseconds noMovement = self->timings_.noMovementTimeout;
        if (self->commandHasMovement_ || now - start < noMovement) continue;
        log(QStringLiteral("no movement after ") +
            platform::formatDouble(std::chrono::duration<double>(noMovement).count()) +
            QStringLiteral("s — cancelling Go command"));
        self->yaasaBridge_->cancelCommand();
        co_return;
    }
}

// Height texts and units.

QString DeskController::formatHeight(double cm) const {
    // Shows whole units only, truncated: 72.9 cm shows as "72 cm". A non-finite height shows the
    // placeholder from wholePart.
    if (unitSystem_ == UnitSystem::imperial)
        return wholePart(cm / kCentimetresPerInch) + QStringLiteral(" in");
    return wholePart(cm) + QStringLiteral(" cm");
}

double DeskController::convertToDisplayUnit(double cm) const {
    return unitSystem_ == UnitSystem::imperial ? cm / kCentimetresPerInch : cm;
}

double DeskController::convertFromDisplayUnit(double value) const {
    return unitSystem_ == UnitSystem::imperial ? value * kCentimetresPerInch : value;
}

}  // namespace orvane
