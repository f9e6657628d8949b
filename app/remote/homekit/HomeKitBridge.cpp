/*
 * Presents the desk to HomeKit through the hap library: rebuild() turns the desk controller's
 * state into one window covering, whose position tracks the desk's height, and one switch per
 * preset, then serves them with a hap server. The setup code comes from the keychain, is migrated
 * from user defaults, or is freshly drawn. Controllers' writes reach BridgeDelegate on the
 * server's thread and are posted to the main thread, where they become controller moves. Height
 * and preset notifications from the controller flow back as covering and switch values. A preset
 * change discards the whole model with dropModel() and builds it again.
 */
#include "remote/homekit/HomeKitBridge.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>
#include <cmath>

#include "core/AppIdentity.h"
#include "core/DeskController.h"
#include "hap/Hap.h"
#include "hap/Log.h"
#include "platform/Diagnostics.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"

namespace orvane {

namespace {

const QString kComponent = QStringLiteral("HomeKitBridge");
const QString kSetupCodeDefaultsKey = QStringLiteral("homekitSetupCode");

// A stored or migrated code that fails this shape is ignored, so loading falls through to
// migration or a fresh draw.
bool isSetupCodeForm(const QString& code) {
    static const QRegularExpression form(QStringLiteral("^[0-9]{3}-[0-9]{2}-[0-9]{3}$"));
    return form.match(code).hasMatch();
}

hap::AccessoryInformation information(const QString& name, const QString& serial,
                                      const QString& model) {
    return {name.toStdString(), serial.toStdString(), "Orvane", model.toStdString(), "1.0"};
}

// Returns nothing when the value holds another alternative; callers then ignore the write or treat
// the switch's state as unknown.
std::optional<bool> boolValue(const hap::Value& v) {
    if (auto* b = std::get_if<bool>(&v)) return *b;
    return std::nullopt;
}

}  // namespace

// Told of controllers' writes on the hap server's thread; hands each to the
// main thread, where the bridge (if it is still there) handles it.
class BridgeDelegate : public hap::DeviceDelegate {
public:
    explicit BridgeDelegate(WeakRef<HomeKitBridge> bridge) : bridge_(std::move(bridge)) {}

    void characteristicWritten(const std::shared_ptr<hap::Accessory>&,
                               const std::shared_ptr<hap::Service>& service,
                               const std::shared_ptr<hap::Characteristic>& characteristic,
                               const hap::Value& value) override {
        // The shared pointers keep the service and characteristic alive across the hop. The bridge
        // is resolved only on the main thread, so a write for a bridge destroyed in the meantime
        // is dropped.
        postToMainThread([bridge = bridge_, service, characteristic, value] {
            if (HomeKitBridge* b = bridge.get()) handle(*b, *service, *characteristic, value);
        });
    }

private:
    static void handle(HomeKitBridge& bridge, const hap::Service& service,
                       const hap::Characteristic& characteristic, const hap::Value& value) {
        // The match is by object identity against the current model. A write aimed at services
        // from before a rebuild matches nothing here and is dropped.
        const auto& covering = bridge.windowCovering_;
        if (covering && &service == covering->windowCovering.get() &&
            &characteristic == covering->targetPosition.get()) {
            // Only a uint8_t value moves the desk; a write of any other alternative is swallowed.
            if (auto* percent = std::get_if<std::uint8_t>(&value))
                bridge.handleTargetPositionWrite(*percent);
            return;
        }
        // At most one switch can match, because each switch object belongs to a single preset id
        // in the map.
        for (const auto& [id, presetSwitch] : bridge.presetSwitches_) {
            if (&service != presetSwitch->switchService.get() ||
                &characteristic != presetSwitch->on.get())
                continue;
            if (auto on = boolValue(value)) bridge.handleSwitchWrite(*on, id);
            return;
        }
    }

    WeakRef<HomeKitBridge> bridge_;
};

QString SetupCodeKeychain::service() {
    return QString::fromLatin1(kBundleIdentifier) + QStringLiteral(".homekit");
}

QString SetupCodeKeychain::account() {
    return QStringLiteral("setup-code");
}

HomeKitBridge& HomeKitBridge::shared() {
    static auto* instance =
        new HomeKitBridge(platform::UserDefaults::standard());  // lives for the process
    return *instance;
}

HomeKitBridge::HomeKitBridge(platform::UserDefaults& defaults, QString storagePath)
    : HomeKitBridge(loadSetupCode(defaults), std::move(storagePath)) {}

HomeKitBridge::HomeKitBridge(LoadedSetupCode setupCode, QString storagePath)
    : setupCode_(std::move(setupCode.code)),
      setupCodeStoreFailed_(setupCode.storeFailed),
      storagePath_(std::move(storagePath)) {
    // The server's threads write their lines through the program's sink, so
    // that they never break into the program's own lines.
    hap::setLogSink([](std::string_view text) {
        platform::diagnostic(QStringLiteral("hap"),
                             QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    });
}

HomeKitBridge::~HomeKitBridge() {
    stop();
}

HomeKitBridge::LoadedSetupCode HomeKitBridge::loadSetupCode(platform::UserDefaults& defaults) {
    const QString service = SetupCodeKeychain::service();
    const QString account = SetupCodeKeychain::account();
    // A keychain entry counts only if it has the setup-code form; otherwise the defaults are
    // tried.
    if (const auto stored = platform::Keychain::load(service, account)) {
        const QString code = QString::fromUtf8(*stored);
        if (isSetupCodeForm(code)) return {code};
    }
    const auto keep = [&](const QString& code) {
        return platform::Keychain::store(service, account, code.toUtf8());
    };
    if (const auto old = defaults.string(kSetupCodeDefaultsKey); old && isSetupCodeForm(*old)) {
        // The defaults keep the code until the keychain holds it, so that a
        // keychain that cannot store loses nothing.
        const bool kept = keep(*old);
        if (kept) defaults.remove(kSetupCodeDefaultsKey);
        // storeFailed is true when the keychain refused the code, which then survives only in the
        // defaults.
        return {*old, !kept};
    }
    const QString code = generateSetupCode();
    // When the keychain cannot store it, the code serves this process only.
    return {code, !keep(code)};
}

// Forbidden means not eight digits, one digit repeated eight times, or the plain ascending or
// descending run. For example, "111-11-111" strips to "11111111", where the count of '1' is 8.
bool HomeKitBridge::isForbiddenSetupCode(const QString& code) {
    QString digits = code;
    digits.remove(u'-');
    // This check also rejects malformed input: "12-345" strips to five digits.
    if (digits.size() != 8) return true;
    if (digits.count(digits[0]) == 8) return true;
    return digits == u"12345678" || digits == u"87654321";
}

QString HomeKitBridge::generateSetupCode() {
    QString code;
    do {
        // bounded() gives 0 to 99999999, which is zero-padded to eight digits. For example, 4217
        // becomes "00004217" and then "000-04-217".
        const quint32 n = QRandomGenerator::system()->bounded(100000000u);
        const QString digits = QStringLiteral("%1").arg(n, 8, 10, QLatin1Char('0'));
        code = digits.left(3) + u'-' + digits.mid(3, 2) + u'-' + digits.right(3);
    } while (isForbiddenSetupCode(code));
    return code;
}

QString HomeKitBridge::storageURL() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                           QStringLiteral("/Orvane");
    QDir().mkpath(folder);  // a failure shows when the store is written
    return folder + QStringLiteral("/homekit.json");
}

// Maps 62 to 127 cm linearly onto 0 to 100, truncating toward zero. NaN or 62 cm and below give 0,
// and heights above 127 are clamped to 100. For example, 94.5 cm gives 32.5 / 65 * 100 = 50.
int HomeKitBridge::percentForHeightCm(double heightCm) {
    if (std::isnan(heightCm) || heightCm <= 62) return 0;
    return static_cast<int>(std::trunc((std::min(heightCm, 127.0) - 62) / 65 * 100));
}

double HomeKitBridge::heightCmForPercent(int percent) {
    return std::min(percent, 100) / 100.0 * 65 + 62;
}

void HomeKitBridge::start(DeskController& controller) {
    // The guard tests only the server. After a start whose server failed to come up, a second
    // start() tries again.
    if (server_) return;
    controller_ = &controller;
    rebuild(controller);
}

// The observations are released first, so a notification during teardown no longer reaches this
// bridge. The server is stopped before the device it serves is released.
void HomeKitBridge::dropModel() {
    heightObservation_.reset();
    presetsObservation_.reset();
    if (server_) server_->stop();
    server_.reset();
    device_.reset();
    delegate_.reset();
    windowCovering_.reset();
    presetSwitches_.clear();
    // Cleared so that a rebuilt covering starts with its target following the current height.
    expectedTargetCm_.reset();
}

void HomeKitBridge::stop() {
    dropModel();
    // Clearing the controller makes rebuildIfRunning and the write handlers do nothing afterwards;
    // dropModel alone keeps the controller for a rebuild.
    controller_ = nullptr;
}

void HomeKitBridge::rebuildIfRunning() {
    // Without a running server, for example after a failed start, a preset change does not attempt
    // a rebuild.
    if (!server_ || !controller_) return;
    DeskController& controller = *controller_;
    dropModel();
    rebuild(controller);
}

void HomeKitBridge::rebuild(DeskController& controller) {
    // The serial follows the last connected desk, falling back to a fixed string.
    const QString serial =
        controller.lastConnectedDeviceUUID().value_or(QStringLiteral("ORVANE-DESK"));
    auto covering = std::make_shared<hap::WindowCovering>(
        information(QStringLiteral("Desk"), serial, QStringLiteral("Jiecang FE60")));
    const auto p = static_cast<std::uint8_t>(percentForHeightCm(controller.currentHeight()));
    covering->currentPosition->setValue(p);
    covering->targetPosition->setValue(p);
    covering->positionState->setValue(std::uint8_t{2});
    windowCovering_ = covering;
    std::vector<std::shared_ptr<hap::Accessory>> accessories{covering};

    std::map<qint64, std::shared_ptr<hap::Switch>> switches;
    const auto names = controller.presetNames();
    // Each switch's name falls back to "Preset <id>" when the preset has no name.
    for (const qint64 id : controller.presetHeights().keys()) {  // ascending
        const QString name = names.value(id, QStringLiteral("Preset %1").arg(id));
        auto presetSwitch = std::make_shared<hap::Switch>(information(
            name, QStringLiteral("ORVANE-PRESET-%1").arg(id), QStringLiteral("Preset")));
        // Every switch starts off; applyControllerState at the end turns on the one matching the
        // current height.
        presetSwitch->on->setValue(false);
        accessories.push_back(presetSwitch);
        switches.emplace(id, presetSwitch);
    }
    presetSwitches_ = std::move(switches);

    auto store = std::make_shared<hap::PairingStore>(
        (storagePath_.isEmpty() ? storageURL() : storagePath_).toStdString());
    auto device = std::make_shared<hap::Device>(
        information(QStringLiteral("Orvane"), QStringLiteral("ORVANE-BRIDGE"),
                    QStringLiteral("Bridge")),
        setupCode_.toStdString(), store, std::move(accessories));
    // The delegate holds only a weak reference, so the server's copy never keeps the bridge alive.
    auto delegate = std::make_shared<BridgeDelegate>(lifeline_.weak());
    device->setDelegate(delegate);
    delegate_ = delegate;
    device_ = device;

    std::string error;
    auto server = hap::Server::start(device, 0, error);
    // On failure server_ stays empty and no observations are made, so height changes are not
    // reported until a later start succeeds.
    if (!server) {
        platform::diagnostic(kComponent,
                             QStringLiteral("start failed: ") + QString::fromStdString(error));
        device_.reset();
        delegate_.reset();
        return;
    }
    server_ = std::move(server);
    platform::diagnostic(kComponent, QStringLiteral("running"));

    auto& center = platform::NotificationCenter::shared();
    const WeakRef<HomeKitBridge> weak = lifeline_.weak();
    // Height changes only update values, while preset changes replace the whole accessory set.
    heightObservation_ = center.observe(kDeskHeightChanged, [weak] {
        if (HomeKitBridge* bridge = weak.get()) bridge->applyControllerState();
    });
    presetsObservation_ = center.observe(kDeskPresetsChanged, [weak] {
        if (HomeKitBridge* bridge = weak.get()) bridge->rebuildIfRunning();
    });
    applyControllerState();
}

void HomeKitBridge::applyControllerState() {
    if (!controller_ || !windowCovering_) return;
    const double height = controller_->currentHeight();
    const auto p = static_cast<std::uint8_t>(percentForHeightCm(height));
    windowCovering_->currentPosition->setValue(p);
    // While a move requested from Home is under way, the target stays at the requested height
    // until the desk comes within 1 cm of it. Then the target follows the current position again.
    // For example, a target of 94.5 cm is released once the height reads 93.8.
    if (!expectedTargetCm_) {
        windowCovering_->targetPosition->setValue(p);
    } else if (std::abs(height - *expectedTargetCm_) <= 1) {
        expectedTargetCm_.reset();
        windowCovering_->targetPosition->setValue(p);
    }
    windowCovering_->positionState->setValue(std::uint8_t{2});
    updateSwitchStates();
}

void HomeKitBridge::updateSwitchStates() {
    if (!controller_) return;
    // Only the switch whose id the controller reports as matching the current height is on; all
    // others are off.
    const auto match = controller_->matchingPreset(controller_->currentHeight(), 0.2);
    for (const auto& [id, presetSwitch] : presetSwitches_) {
        const bool on = match && match->id == id;
        const auto state = boolValue(presetSwitch->on->value());
        // A switch is written only when its value differs or is unreadable, which avoids redundant
        // writes.
        if (!state || *state != on) presetSwitch->on->setValue(on);
    }
}

void HomeKitBridge::handleTargetPositionWrite(int percent) {
    if (!controller_ || !windowCovering_) return;
    const auto current = windowCovering_->currentPosition->value();
    // A write of the percentage already shown is ignored.
    if (auto* p = std::get_if<std::uint8_t>(&current); p && *p == percent) return;
    const double target = heightCmForPercent(percent);
    // Within 1 cm no move is sent, and the target snaps back to the current position. For example,
    // 50% means 94.5 cm, so at 94.0 cm nothing moves.
    if (std::abs(controller_->currentHeight() - target) < 1) {
        windowCovering_->targetPosition->setValue(current);
        return;
    }
    // This is set before the move starts, so height updates during the move do not overwrite the
    // requested target.
    expectedTargetCm_ = target;
    // The QPointer lets the task skip the move if the controller is gone by the time the task
    // runs.
    QPointer<DeskController> controller = controller_;
    startMainTask([controller, target]() -> QCoro::Task<> {
        if (controller) co_await controller->moveToHeight(target);
    });
}

void HomeKitBridge::handleSwitchWrite(bool on, qint64 presetID) {
    if (!controller_) return;
    const auto match = controller_->matchingPreset(controller_->currentHeight(), 0.2);
    const bool atThisPreset = match && match->id == presetID;
    // Turning off a switch whose preset the desk is at flips it back on, because the switch
    // mirrors the position. Turning off any other switch changes nothing.
    if (!on) {
        if (atThisPreset) {
            if (auto it = presetSwitches_.find(presetID); it != presetSwitches_.end())
                it->second->on->setValue(true);
        }
        return;
    }
    // A request for the preset the desk is already at needs no move.
    if (atThisPreset) return;
    QPointer<DeskController> controller = controller_;
    const WeakRef<HomeKitBridge> weak = lifeline_.weak();
    startMainTask([controller, weak, presetID]() -> QCoro::Task<> {
        if (!controller) co_return;
        co_await controller->goToPreset(presetID);
        if (HomeKitBridge* bridge = weak.get()) bridge->updateSwitchStates();
    });
    // The switch drops to off at once. When goToPreset finishes, updateSwitchStates turns it on
    // only if the desk really matches the preset.
    if (auto it = presetSwitches_.find(presetID); it != presetSwitches_.end())
        it->second->on->setValue(false);
}

}  // namespace orvane
