#include "desk/bluez/BluezAdapter.h"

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

constexpr auto kStepLimit = std::chrono::seconds(10);
constexpr auto kCancelGrace = std::chrono::seconds(5);
constexpr auto kSettlePause = std::chrono::milliseconds(300);

using Options = std::map<std::string, sdbus::Variant>;

Error enable(BluezManager& manager) {
    return Error::wrap("enable BLE adapter", manager.ensureEnabled());
}

// Device1.Connect with the time-out, the cancel and the grace period after it.
Error connectLink(BluezManager& manager, const std::string& path, const std::string& canonical,
                  const std::string& address, Duration timeout) {
    auto slot = std::make_shared<ResultSlot<Error>>();
    manager.addPending(canonical, slot);
    auto sent = manager.callAsync(path, kDeviceIface, "Connect", nullptr,
                                  timeout + kCancelGrace + kStepLimit,
                                  [&manager, canonical](sdbus::MethodReply*, const Error& error) {
                                      manager.completePending(canonical, error);
                                  });
    if (sent) manager.completePending(canonical, sent);

    const std::string prefix = "connect to " + address;
    const std::string timedOut = prefix + ": timed out after " + durationText(timeout);
    auto deadline = Clock::now() + timeout;
    bool cancelled = false;
    for (;;) {
        auto outcome = slot->waitUntil(deadline);
        if (!outcome && !cancelled) {
            (void)manager.send(path, kDeviceIface, "Disconnect", nullptr);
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
        return {};
    }
}

}  // namespace

Error BluezAdapter::scan(Duration duration, const ScanCallback& found) {
    auto& manager = BluezManager::get();
    if (auto err = enable(manager)) return err;
    if (auto err = manager.beginScan(found)) return err;

    auto adapter = manager.scanAdapter();
    auto stop = [&] {
        if (adapter)
            (void)manager.call(*adapter, kAdapterIface, "StopDiscovery", nullptr, kStepLimit,
                               "stop discovery");
        manager.endScan();
    };
    if (!adapter) {
        stop();
        return Error("start discovery: no Bluetooth adapter");
    }
    auto filter = [](sdbus::MethodCall& m) {
        m << Options{{"UUIDs", sdbus::Variant(std::vector<std::string>{uuid::kDeskService})},
                     {"Transport", sdbus::Variant(std::string("le"))}};
    };
    Error err = manager.call(*adapter, kAdapterIface, "SetDiscoveryFilter", filter, kStepLimit,
                             "set discovery filter");
    if (!err)
        err = manager.call(*adapter, kAdapterIface, "StartDiscovery", nullptr, kStepLimit,
                           "start discovery");
    if (err) {
        stop();
        return Error::wrap("start discovery", err);
    }
    std::this_thread::sleep_for(duration);
    stop();
    return {};
}

Result<Connected> BluezAdapter::connect(const std::string& address, Duration timeout) {
    auto& manager = BluezManager::get();
    if (auto err = enable(manager)) return err;
    auto canonical = parseAddress(address);
    if (!canonical.ok()) return Error::wrap("parse address " + quote(address), canonical.error);
    auto path = manager.devicePath(canonical.value);
    if (!path)
        return Error("no peripheral with identifier " + canonical.value +
                     " — has it been seen by a recent scan?");
    if (auto err = connectLink(manager, *path, canonical.value, address, timeout)) return err;

    auto connection = std::make_unique<BluezConnection>(manager, *path);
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

// BlueZ offers no send-buffer state over D-Bus; a write without response is
// handed to the bus at once and its answer is not awaited.
Error BluezConnection::writeCommand(const Bytes& frame) {
    if (!haveCmd_) return Error("FE61 characteristic not discovered");
    return manager_.send(cmdChar_, kGattCharIface, "WriteValue", [&frame](sdbus::MethodCall& m) {
        m << frame << Options{{"type", sdbus::Variant(std::string("command"))}};
    });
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
    return manager_.send(devicePath_, kDeviceIface, "Disconnect", nullptr);
}

}  // namespace bluez
}  // namespace helmor
