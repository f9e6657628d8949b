#include "desk/bluez/BluezAdapter.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "desk/DirectAdapter.h"
#include "desk/bluez/Address.h"

namespace helmor {

Adapter& directAdapter() {
    static bluez::BluezAdapter adapter;
    return adapter;
}

namespace bluez {
namespace {

// How long a connect looks for a desk that BlueZ has no object for, within
// the connect's time-out. A desk advertises several times a second, so this
// spans many advertisements even with packets lost; it is also how long a scan
// runs by default, the user's own way of finding a desk.
constexpr auto kRediscoverLimit = std::chrono::seconds(10);
constexpr auto kCancelGrace = std::chrono::seconds(5);
constexpr auto kSettlePause = std::chrono::milliseconds(300);
// How long a link this process did not make may take to go: bluetoothd takes
// a link down 2 s after the Disconnect of its last user, and the link-down
// itself takes a moment. A link still up after that is in use, and is shared.
constexpr auto kForeignLinkGrace = std::chrono::seconds(3);
// How long a write waits for a link that is down (or a command characteristic
// that is gone) to come back.
constexpr auto kWriteLimit = std::chrono::seconds(10);

using Options = std::map<std::string, sdbus::Variant>;

Error enable(BluezManager& manager) {
    return Error::wrap("enable BLE adapter", manager.ensureEnabled());
}

std::string timedOutText(const std::string& address, Duration timeout) {
    return "connect to " + address + ": timed out after " + durationText(timeout);
}

// Device1.Connect until the connect's deadline, the cancel and the grace period after it.
Error connectLink(BluezManager& manager, const std::string& path, const std::string& canonical,
                  const std::string& address, Duration timeout, Clock::time_point deadline) {
    const std::string prefix = "connect to " + address;
    const std::string timedOut = timedOutText(address, timeout);
    if (Clock::now() >= deadline) return Error(timedOut);
    auto slot = std::make_shared<ResultSlot<Error>>();
    manager.addPending(canonical, slot);
    auto sent = manager.callAsync(path, kDeviceIface, "Connect", nullptr,
                                  timeout + kCancelGrace + kStepLimit,
                                  [&manager, canonical](sdbus::MethodReply*, const Error& error) {
                                      manager.completePending(canonical, error);
                                  });
    if (sent) manager.completePending(canonical, sent);

    bool cancelled = false;
    for (;;) {
        auto outcome = slot->waitUntil(deadline);
        if (!outcome && !cancelled) {
            (void)manager.requestDisconnect(path);
            deadline = Clock::now() + kCancelGrace;
            cancelled = true;
            continue;
        }
        if (!outcome) {
            manager.removePending(canonical, slot);
            return Error(timedOut + " (no disconnect after cancel)");
        }
        if (cancelled) return Error(timedOut);
        if (*outcome) return Error::wrap(prefix, *outcome);
        if (!manager.deviceConnected(path))
            return Error(prefix + ": peripheral did not enter connected state");
        manager.claimLink(path);
        return {};
    }
}

// Keeps the process's shared discovery running for as long as it lives.
class DiscoveryHold {
public:
    explicit DiscoveryHold(BluezManager& manager)
        : manager_(manager), error_(Error::wrap("start discovery", manager.holdDiscovery())) {}
    ~DiscoveryHold() {
        if (!error_) manager_.releaseDiscovery();
    }
    DiscoveryHold(const DiscoveryHold&) = delete;
    DiscoveryHold& operator=(const DiscoveryHold&) = delete;

    const Error& error() const { return error_; }

private:
    BluezManager& manager_;
    const Error error_;
};

// BlueZ drops an unpaired desk's object soon after it was last seen, so a desk
// remembered from an earlier run is usually unknown to it: look for it first.
Result<std::string> findDevice(BluezManager& manager, const std::string& canonical,
                               Clock::time_point connectDeadline) {
    if (auto path = manager.devicePath(canonical)) return *path;
    const auto deadline = std::min(connectDeadline, Clock::now() + kRediscoverLimit);
    DiscoveryHold discovery(manager);
    if (discovery.error()) return discovery.error();
    auto path = manager.waitDevicePath(canonical, deadline);
    if (!path)
        return Error("no peripheral with identifier " + canonical +
                     " — has it been seen by a recent scan?");
    return *path;
}

}  // namespace

Error BluezAdapter::scan(Duration duration, const ScanCallback& found) {
    auto& manager = BluezManager::get();
    if (auto err = enable(manager)) return err;
    if (auto err = manager.beginScan(found)) return err;
    Error err;
    {
        DiscoveryHold discovery(manager);
        err = discovery.error();
        if (!err) std::this_thread::sleep_for(duration);
    }
    manager.endScan();
    return err;
}

Result<Connected> BluezAdapter::connect(const std::string& address, Duration timeout) {
    auto& manager = BluezManager::get();
    if (auto err = enable(manager)) return err;
    auto canonical = parseAddress(address);
    if (!canonical.ok()) return Error::wrap("parse address " + quote(address), canonical.error);
    // One time-out covers finding the desk, the end of an old link and the link itself.
    const auto deadline = Clock::now() + timeout;
    auto path = findDevice(manager, canonical.value, deadline);
    if (!path.ok()) return path.error;
    if (!manager.waitLinkReleased(path.value, deadline))
        return Error(timedOutText(address, timeout));
    // Without this wait, a program started right after another one that used
    // the desk gets "connected" on the link that is about to go, and its
    // writes wait for a link nobody brings back.
    (void)manager.waitForeignLinkGone(path.value,
                                      std::min(deadline, Clock::now() + kForeignLinkGrace));
    if (auto err = connectLink(manager, path.value, canonical.value, address, timeout, deadline))
        return err;

    auto connection = std::make_unique<BluezConnection>(manager, path.value);
    if (auto err = connection->discoverAll()) {
        (void)connection->disconnect();
        return err;
    }
    std::this_thread::sleep_for(kSettlePause);
    Info info = connection->info();
    return Connected{std::move(connection), std::move(info)};
}

BluezConnection::BluezConnection(BluezManager& manager, std::string devicePath)
    : manager_(manager), devicePath_(std::move(devicePath)) {}

BluezConnection::~BluezConnection() {
    if (haveResp_) manager_.removeNotifySink(respChar_, sink_);
}

// BlueZ resolves the services itself once the link is up; "discover services"
// is the wait for that. The characteristics are then already in the mirror.
Error BluezConnection::discoverAll() {
    if (!manager_.waitServicesResolved(devicePath_, Clock::now() + kStepLimit))
        return Error("timeout on discover services after " + durationText(kStepLimit));
    for (const auto& service : manager_.services(devicePath_)) {
        if (service.uuid == uuid::kDeskService) discoverDeskService(service);
        if (service.uuid == uuid::kDeviceInformation) discoverDeviceInformation(service);
    }
    if (!haveCmd_) return Error("FE61 (command) characteristic not found");
    if (!haveResp_) return Error("FE62 (response) characteristic not found");
    manager_.addNotifySink(respChar_, sink_);
    return {};
}

void BluezConnection::discoverDeskService(const GattService& service) {
    for (const auto& c : service.characteristics) {
        if (c.uuid == uuid::kCommand) {
            cmdChar_ = c.path;
            haveCmd_ = true;
        } else if (c.uuid == uuid::kResponse) {
            respChar_ = c.path;
            haveResp_ = true;
        } else if (c.uuid == uuid::kName) {
            info_.deviceName = readString(c.path);
        }
    }
}

void BluezConnection::discoverDeviceInformation(const GattService& service) {
    const std::pair<const char*, std::string Info::*> fields[] = {
        {uuid::kManufacturer, &Info::manufacturer},
        {uuid::kModel, &Info::model},
        {uuid::kSerial, &Info::serial},
        {uuid::kFirmwareRev, &Info::firmwareRev},
        {uuid::kHardwareRev, &Info::hardwareRev},
        {uuid::kSoftwareRev, &Info::softwareRev},
    };
    for (const auto& c : service.characteristics) {
        for (const auto& [id, field] : fields)
            if (c.uuid == id) info_.*field = readString(c.path);
    }
}

std::string BluezConnection::readString(const std::string& charPath) {
    auto value = manager_.readValue(charPath, kStepLimit, "read characteristic");
    if (!value.ok()) return {};
    return std::string(value.value.begin(), value.value.end());
}

namespace {

// BlueZ's GATT client answers "Not connected" once it has lost the link, before
// the objects go; a call on an object that went already finds none. Other
// answers are the desk's business: a write without response is not checked
// beyond its delivery.
WriteOutcome outcomeOf(const sdbus::Error* error) {
    if (!error) return {WriteOutcome::accepted, {}};
    const std::string& name = error->getName();
    if (name == "org.freedesktop.DBus.Error.UnknownObject" ||
        name == "org.freedesktop.DBus.Error.UnknownMethod")
        return {WriteOutcome::characteristicGone, {}};
    std::string message = error->getMessage();
    std::transform(message.begin(), message.end(), message.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name != "org.bluez.Error.NotConnected" && message != "not connected")
        return {WriteOutcome::accepted, {}};
    return {WriteOutcome::failed, Error(error->getMessage().empty() ? name : error->getMessage())};
}

}  // namespace

// BlueZ offers no send-buffer state over D-Bus. What stands for it: a write
// waits for the link and FE61 to be there (a dropped link never frees the
// buffer), and for BlueZ to take the value. On bt_queue, which delivers both,
// nothing can be waited for: the write goes out if the link is up.
Error BluezConnection::writeCommand(const Bytes& frame) {
    if (!haveCmd_) return Error("FE61 characteristic not discovered");
    const Error noBufferSpace("WriteCommand: timed out waiting for buffer space");
    const auto deadline = Clock::now() + kWriteLimit;
    for (;;) {
        if (!manager_.waitWritable(devicePath_, cmdChar_, deadline)) return noBufferSpace;
        if (manager_.onBusThread())
            return manager_.send(cmdChar_, kGattCharIface, "WriteValue", writeArgs(frame));
        auto outcome = writeOnce(frame, deadline);
        switch (outcome.kind) {
            case WriteOutcome::accepted:
                return {};
            case WriteOutcome::failed:
                return outcome.error;
            case WriteOutcome::noAnswer:
                return noBufferSpace;
            case WriteOutcome::characteristicGone:
                continue;
        }
    }
}

BluezManager::ArgWriter BluezConnection::writeArgs(const Bytes& frame) {
    return [&frame](sdbus::MethodCall& m) {
        m << frame << Options{{"type", sdbus::Variant(std::string("command"))}};
    };
}

WriteOutcome BluezConnection::writeOnce(const Bytes& frame, Clock::time_point deadline) {
    auto slot = std::make_shared<ResultSlot<WriteOutcome>>();
    auto sent = manager_.callAsyncRaw(
        cmdChar_, kGattCharIface, "WriteValue", writeArgs(frame), kWriteLimit,
        [slot](sdbus::MethodReply*, const sdbus::Error* error) { slot->put(outcomeOf(error)); });
    if (sent) return {WriteOutcome::failed, sent};
    return slot->waitUntil(deadline).value_or(WriteOutcome{WriteOutcome::noAnswer, {}});
}

Error BluezConnection::enableNotifications(NotifyCallback callback) {
    if (!haveResp_) return Error("FE62 characteristic not discovered");
    const bool enable = static_cast<bool>(callback);
    {
        std::lock_guard lock(sink_->mu);
        sink_->callback = std::move(callback);
    }
    return manager_.call(respChar_, kGattCharIface, enable ? "StartNotify" : "StopNotify", nullptr,
                         kStepLimit, "enable notifications");
}

Error BluezConnection::disconnect() {
    return manager_.requestDisconnect(devicePath_);
}

}  // namespace bluez
}  // namespace helmor
