/*
 * Keeps one process-wide system D-Bus connection and a mirror of BlueZ's adapters, devices, GATT
 * services and characteristics. The mirror is filled by a GetManagedObjects snapshot and then by
 * InterfacesAdded, InterfacesRemoved and PropertiesChanged signals, all handled on the bt_queue
 * event-loop thread. Other threads block on condition variables over that mirror instead of
 * querying BlueZ. Method calls go out asynchronously: call and readValue turn them into waits on a
 * ResultSlot with their own timer, and a pending Connect ends either with its reply or with the
 * device's link-down. Discovery is reference-counted across holders, and notifications reach
 * per-characteristic sinks. linkMu_ is taken before objectsMu_ and pendingMu_.
 */
#include "desk/bluez/BluezManager.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "desk/bluez/Address.h"

namespace helmor::bluez {

// Storage for the process-wide manager that is never destroyed: connections
// and desks held in other static tables may still use it while the process exits.
template <class T>
union Immortal {
    // The value is built in place. The empty destructor never destroys it, so the manager survives
    // static destruction.
    Immortal() : value() {}
    ~Immortal() {}
    T value;
};

namespace {

// Bounds both the wait for a powered adapter and the bus timeout of the GetManagedObjects
// snapshot.
constexpr auto kEnableLimit = std::chrono::seconds(10);
// BlueZ answers are awaited with our own timers; the bus gives up a little later.
constexpr auto kBusSlack = std::chrono::seconds(2);

std::string errorText(const sdbus::Error& e) {
    // Some BlueZ errors carry only a name, so the name is used when the message is empty.
    return e.getMessage().empty() ? e.getName() : e.getMessage();
}

std::uint64_t usec(Duration d) {
    // sdbus-c++ takes call timeouts in microseconds, so any sub-microsecond part is truncated.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// UUIDs are lower-cased so that they compare equal to the lower-case constants in uuid.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Leaves out untouched and returns false when the key is absent or holds another type, so the
// caller keeps its earlier value; for example, an update without RSSI keeps the device's last
// rssi.
template <class T>
bool take(const std::map<std::string, sdbus::Variant>& props, const char* key, T& out) {
    auto it = props.find(key);
    if (it == props.end() || !it->second.containsValueOfType<T>()) return false;
    out = it->second.get<T>();
    return true;
}

// The "Value" of a GattCharacteristic1 property change, read in place: a moving
// desk notifies every 20 ms, and a property map would copy every value into a
// message of its own.
std::optional<Bytes> valueProperty(sdbus::Message& msg) {
    std::optional<Bytes> value;
    // The reader stands just after the interface name; a body without a property array yields no
    // value.
    if (!msg.enterContainer("{sv}")) return value;
    while (msg.enterDictEntry("sv")) {
        std::string key;
        msg >> key;
        std::string type, contents;
        // The variant's signature is peeked so that only a byte-array Value is read in place; any
        // other entry is read as a Variant just to move past it.
        msg.peekType(type, contents);
        if (key == "Value" && contents == "ay") {
            msg.enterVariant("ay");
            Bytes bytes;
            msg >> bytes;
            value = std::move(bytes);
            msg.exitVariant();
        } else {
            sdbus::Variant other;
            msg >> other;
        }
        msg.exitDictEntry();
    }
    // The failed enterDictEntry that ends the loop leaves the message marked not ok; clearing that
    // lets exitContainer close the array.
    msg.clearFlags();
    msg.exitContainer();
    return value;
}

std::string signalRule(const char* iface, const char* member) {
    // Matches only signals sent by the BlueZ service name, so other services' ObjectManager and
    // Properties signals never reach the handlers.
    return std::string("type='signal',sender='") + kService + "',interface='" + iface +
           "',member='" + member + "'";
}

// "[BluezManager] <where>: <what>" on standard error, in one write so that the line stays
// whole among the program's own. The library has no other way to report a failure that no
// caller waits for, and the program's standard output is its own.
void report(std::string_view where, std::string_view what) {
    std::string line = "[BluezManager] ";
    line.append(where).append(": ").append(what).append("\n");
    // ::write is one unbuffered system call; a short or failed write is ignored.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

// Exceptions must not reach sdbus-c++, which would swallow them and go on; what is caught
// leaves a line, since on bt_queue it may end every Bluetooth callback of the process.
template <class F>
void guarded(std::string_view where, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        report(where, e.what());
    } catch (...) {
        report(where, "unknown exception");
    }
}

}  // namespace

BluezManager& BluezManager::get() {
    // Built on first use under the thread-safe initialisation of function-local statics; its
    // constructor connects to the bus and starts bt_queue.
    static Immortal<BluezManager> instance;
    return instance.value;
}

BluezManager::BluezManager() {
    start();
}

void BluezManager::start() {
    try {
        // An sdbus::Error here is kept in startError_ and bt_queue is never started. From then on
        // ensureEnabled returns that error, and so does any call made while no bus exists.
        bus_ = sdbus::createSystemBusConnection();
        const char* om = "org.freedesktop.DBus.ObjectManager";
        // The matches are registered before loadObjects asks for the snapshot, so no change that
        // happens between the two is lost.
        matches_.push_back(
            bus_->addMatch(signalRule(om, "InterfacesAdded"), [this](sdbus::Message& m) {
                guarded("InterfacesAdded", [&] { onInterfacesAdded(m); });
            }));
        matches_.push_back(
            bus_->addMatch(signalRule(om, "InterfacesRemoved"), [this](sdbus::Message& m) {
                guarded("InterfacesRemoved", [&] { onInterfacesRemoved(m); });
            }));
        matches_.push_back(
            bus_->addMatch(signalRule("org.freedesktop.DBus.Properties", "PropertiesChanged"),
                           [this](sdbus::Message& m) {
                               guarded("PropertiesChanged", [&] { onPropertiesChanged(m); });
                           }));
    } catch (const sdbus::Error& e) {
        startError_ = Error("connect to system bus: " + errorText(e));
        return;
    }
    loop_ = std::thread([this] {
        // Every signal handler and every async reply runs on this thread.
        pthread_setname_np(pthread_self(), "bt_queue");
        // enterEventLoop blocks until leaveEventLoop; an exception that ends it is reported
        // instead of escaping the thread.
        guarded("D-Bus event loop ended", [this] { bus_->enterEventLoop(); });
    });
    // Registered only after the thread exists, so the exit handler has a thread to join.
    stopLoopAtExit();
    loadObjects();
}

// The manager outlives everything, but sdbus-c++ keeps a static helper
// connection that every Variant uses and that is destroyed at exit. Handlers
// registered with atexit run before the destruction of statics made earlier,
// so the loop ends before that helper goes away.
void BluezManager::stopLoopAtExit() {
    // Constructing a Variant creates sdbus-c++'s helper connection now, before the atexit
    // registration below, so the helper is destroyed after the handler runs.
    [[maybe_unused]] sdbus::Variant makesTheHelper(true);
    // atexit takes a plain function, so the lambda has no captures and reaches the instance
    // through this static.
    static BluezManager* self = this;
    std::atexit([] {
        // An exit called from bt_queue itself must not join its own thread.
        if (std::this_thread::get_id() == self->loop_.get_id()) return;
        guarded("leave D-Bus event loop", [] { self->bus_->leaveEventLoop(); });
        if (self->loop_.joinable()) self->loop_.join();
    });
}

// The snapshot is taken on bt_queue, in line with the signals: whatever
// arrived before the reply is older than it, whatever comes after is newer.
void BluezManager::loadObjects() {
    auto onReply = [this](sdbus::MethodReply* reply, const Error& error) {
        std::map<sdbus::ObjectPath, Interfaces> all;
        // On an error reply the map stays empty. The mirror is then reset to nothing but still
        // marked loaded, which releases every waiter.
        if (!error) *reply >> all;
        {
            std::lock_guard lock(objectsMu_);
            // Whatever signals added before the reply is dropped; the snapshot already holds it.
            objects_ = {};
            for (const auto& [path, interfaces] : all) addInterfaces(path, interfaces);
            loaded_ = true;
        }
        objectsChanged_.notify_all();
        // Called after objectsMu_ is released, because firePoweredIfAny takes objectsMu_ itself.
        firePoweredIfAny();
    };
    auto err = callAsync("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                         kEnableLimit, std::move(onReply));
    // Only a failure to send is recorded here; an error reply reaches onReply instead and leaves
    // an empty mirror.
    if (err) startError_ = Error::wrap("list BlueZ objects", err);
}

Error BluezManager::ensureEnabled() {
    if (startError_) return startError_;
    std::unique_lock lock(poweredMu_);
    // Returns as soon as a loaded, powered adapter has been seen. While powered_ stays true, later
    // calls return at once.
    if (poweredCv_.wait_for(lock, kEnableLimit, [this] { return powered_; })) return {};
    return Error("timeout enabling CentralManager");
}

void BluezManager::firePoweredIfAny() {
    bool any = false;
    {
        std::lock_guard lock(objectsMu_);
        // Until the snapshot is in, the adapter table may be incomplete, so nothing is decided.
        if (!loaded_) return;
        any = std::any_of(objects_.adapters.begin(), objects_.adapters.end(),
                          [](auto& a) { return a.second; });
    }
    if (!any) return;
    {
        std::lock_guard lock(poweredMu_);
        // Waiters are notified only on the change from false to true.
        if (powered_) return;
        powered_ = true;
    }
    poweredCv_.notify_all();
}

void BluezManager::addInterfaces(const std::string& path, const Interfaces& interfaces) {
    for (const auto& [iface, props] : interfaces) {
        if (iface == kAdapterIface) {
            bool powered = false;
            // An adapter whose Powered is absent or not a bool counts as off.
            take(props, "Powered", powered);
            objects_.adapters[path] = powered;
        } else if (iface == kDeviceIface) {
            // A re-added device starts from a fresh Device, so no property of its earlier object
            // survives.
            objects_.devices[path] = Device{};
            updateDevice(path, props);
        } else if (iface == kGattServiceIface) {
            std::string uuid;
            take(props, "UUID", uuid);
            objects_.services[path] = GattService{path, lower(uuid), {}};
        } else if (iface == kGattCharIface) {
            std::string uuid;
            sdbus::ObjectPath service;
            take(props, "UUID", uuid);
            // Without a Service property, the owner is the path minus its last element:
            // /org/bluez/hci0/dev_X/service000a/char000b belongs to
            // /org/bluez/hci0/dev_X/service000a.
            if (!take(props, "Service", service))
                service = sdbus::ObjectPath(path.substr(0, path.rfind('/')));
            objects_.characteristics[path] = {service, lower(uuid)};
        }
    }
}

void BluezManager::updateDevice(const std::string& path, const Properties& changed) {
    // operator[] creates an entry for a path not seen yet, so properties that arrive before
    // InterfacesAdded are still kept.
    Device& d = objects_.devices[path];
    take(changed, "Address", d.address);
    take(changed, "Name", d.name);
    take(changed, "RSSI", d.rssi);
    take(changed, "Connected", d.connected);
    take(changed, "ServicesResolved", d.servicesResolved);
    // Only a UUIDs list that actually arrived is lower-cased.
    if (take(changed, "UUIDs", d.uuids))
        for (auto& u : d.uuids) u = lower(u);
}

void BluezManager::onInterfacesAdded(sdbus::Message& msg) {
    sdbus::ObjectPath path;
    Interfaces interfaces;
    msg >> path >> interfaces;
    {
        std::lock_guard lock(objectsMu_);
        addInterfaces(path, interfaces);
    }
    objectsChanged_.notify_all();
    // Only an added adapter can change the powered state.
    if (interfaces.count(kAdapterIface)) firePoweredIfAny();
    auto device = interfaces.find(kDeviceIface);
    // A device added with an RSSI was just heard advertising, so it is reported to a running scan;
    // one added without RSSI waits for its RSSI to change.
    if (device != interfaces.end() && device->second.count("RSSI")) reportDiscovery(path);
}

void BluezManager::onInterfacesRemoved(sdbus::Message& msg) {
    sdbus::ObjectPath path;
    std::vector<std::string> interfaces;
    msg >> path >> interfaces;
    {
        std::lock_guard lock(objectsMu_);
        for (const auto& iface : interfaces) {
            if (iface == kAdapterIface) objects_.adapters.erase(path);
            if (iface == kDeviceIface) {
                objects_.devices.erase(path);
                // Link bookkeeping goes with the device object, so a re-added device starts with
                // no pending disconnect and no claimed link.
                goingDown_.erase(path);
                ownLinks_.erase(path);
            }
            if (iface == kGattServiceIface) objects_.services.erase(path);
            if (iface == kGattCharIface) objects_.characteristics.erase(path);
        }
    }
    objectsChanged_.notify_all();
}

void BluezManager::onPropertiesChanged(sdbus::Message& msg) {
    const std::string path = msg.getPath();
    std::string iface;
    msg >> iface;
    if (iface == kGattCharIface) {
        // Characteristic changes take the in-place path and never build a Properties map; a change
        // without Value, such as Notifying alone, delivers nothing.
        if (auto value = valueProperty(msg)) deliverValue(path, std::move(*value));
        return;
    }
    Properties changed;
    msg >> changed;
    if (iface == kAdapterIface) {
        {
            std::lock_guard lock(objectsMu_);
            // operator[] adds an adapter first seen here; it stays off unless Powered says
            // otherwise.
            take(changed, "Powered", objects_.adapters[path]);
        }
        firePoweredIfAny();
        return;
    }
    if (iface != kDeviceIface) return;
    {
        // A connect that starts meanwhile must see the link state and the
        // link-down that goes with it together (see addPending).
        std::lock_guard linkLock(linkMu_);
        std::string address;
        {
            std::lock_guard lock(objectsMu_);
            updateDevice(path, changed);
            // Once the device is down, both marks go: the awaited disconnect has happened, and the
            // link is no longer this process's.
            if (!objects_.devices[path].connected) {
                goingDown_.erase(path);
                ownLinks_.erase(path);
            }
            address = objects_.devices[path].address;
        }
        objectsChanged_.notify_all();
        bool connected = true;
        // Only an explicit Connected=false ends a pending connect. When Connected is absent, take
        // leaves connected true and nothing happens.
        if (take(changed, "Connected", connected) && !connected) {
            auto canonical = parseAddress(address);
            // A device whose address does not parse has no pending connect to end.
            if (canonical.ok()) linkDown(canonical.value);
        }
    }
    // Reported after linkMu_ is released, so a scan callback never runs while it is held.
    if (changed.count("RSSI")) reportDiscovery(path);
}

void BluezManager::deliverValue(const std::string& charPath, Bytes value) {
    std::shared_ptr<NotifySink> sink;
    {
        std::lock_guard lock(sinksMu_);
        auto it = sinks_.find(charPath);
        // Values for characteristics that no sink listens to are dropped.
        if (it == sinks_.end()) return;
        sink = it->second;
    }
    NotifyCallback callback;
    {
        std::lock_guard lock(sink->mu);
        // The callback is copied so that it runs with no lock held; it may call
        // enableNotifications, which takes sink->mu.
        callback = sink->callback;
    }
    if (callback) callback(value);
}

void BluezManager::reportDiscovery(const std::string& path) {
    Device device;
    {
        std::lock_guard lock(objectsMu_);
        auto it = objects_.devices.find(path);
        if (it == objects_.devices.end()) return;
        device = it->second;
    }
    ScanCallback callback;
    {
        std::lock_guard lock(scanMu_);
        // With no scan running nothing is reported, even while a connect holds discovery.
        if (!scanCB_) return;
        if (scanFilter_ &&
            std::find(device.uuids.begin(), device.uuids.end(), *scanFilter_) == device.uuids.end())
            return;
        callback = scanCB_;
        // Counted under scanMu_ before the lock is dropped, so endScan sees this delivery and
        // waits for it.
        ++scanResultsInDelivery_;
    }
    guarded("scan callback", [&] { callback(device.address, device.name, device.rssi); });
    {
        std::lock_guard lock(scanMu_);
        --scanResultsInDelivery_;
    }
    scanIdle_.notify_all();
}

Error BluezManager::beginScan(ScanCallback callback) {
    std::lock_guard lock(scanMu_);
    // Only one scan may run at a time in the process.
    if (scanCB_) return Error("scan already in progress");
    // An empty callback still marks the scan as running.
    scanCB_ = callback ? std::move(callback)
                       : [](const std::string&, const std::string&, std::int16_t) {};
    scanFilter_ = uuid::kDeskService;
    return {};
}

// A result already in delivery finishes first: once the scan has returned, its
// caller may free whatever the callback uses. bt_queue cannot wait for itself.
void BluezManager::endScan() {
    std::unique_lock lock(scanMu_);
    scanCB_ = nullptr;
    scanFilter_.reset();
    if (onBusThread()) return;
    scanIdle_.wait(lock, [this] { return scanResultsInDelivery_ == 0; });
}

std::optional<std::string> BluezManager::scanAdapter() const {
    std::lock_guard lock(objectsMu_);
    // A powered adapter wins; otherwise the first by path is returned, so holdDiscovery can still
    // try it and report BlueZ's answer.
    for (const auto& [path, powered] : objects_.adapters)
        if (powered) return path;
    if (objects_.adapters.empty()) return std::nullopt;
    return objects_.adapters.begin()->first;
}

Error BluezManager::holdDiscovery() {
    std::lock_guard lock(discoveryMu_);
    // Later holders share the running discovery; only the first sets the filter and starts it, on
    // an adapter it then remembers.
    if (discoveryHolders_ > 0) {
        ++discoveryHolders_;
        return {};
    }
    auto adapter = scanAdapter();
    if (!adapter) return Error("no Bluetooth adapter");
    auto filter = [](sdbus::MethodCall& m) {
        // Restricts discovery to LE devices advertising the desk service.
        m << Properties{{"UUIDs", sdbus::Variant(std::vector<std::string>{uuid::kDeskService})},
                        {"Transport", sdbus::Variant(std::string("le"))}};
    };
    Error err = call(*adapter, kAdapterIface, "SetDiscoveryFilter", filter, kStepLimit,
                     "set discovery filter");
    if (!err)
        err =
            call(*adapter, kAdapterIface, "StartDiscovery", nullptr, kStepLimit, "start discovery");
    if (err) {
        // A start that timed out on our side may still have started it.
        (void)call(*adapter, kAdapterIface, "StopDiscovery", nullptr, kStepLimit, "stop discovery");
        return err;
    }
    discoveryAdapter_ = *adapter;
    // Set only after StartDiscovery succeeded, so a failed start leaves the count at zero and the
    // next holder tries again.
    discoveryHolders_ = 1;
    return {};
}

void BluezManager::releaseDiscovery() {
    std::lock_guard lock(discoveryMu_);
    // A release without a matching hold does nothing. The last release stops discovery on the
    // adapter it was started on, even if another adapter would be preferred by now.
    if (discoveryHolders_ == 0 || --discoveryHolders_ > 0) return;
    (void)call(discoveryAdapter_, kAdapterIface, "StopDiscovery", nullptr, kStepLimit,
               "stop discovery");
}

std::optional<std::string> BluezManager::devicePathLocked(const std::string& address) const {
    // Linear search of the mirror; the caller holds objectsMu_.
    for (const auto& [path, device] : objects_.devices)
        if (sameAddress(device.address, address)) return path;
    return std::nullopt;
}

std::optional<std::string> BluezManager::devicePath(const std::string& address) const {
    std::lock_guard lock(objectsMu_);
    return devicePathLocked(address);
}

std::optional<std::string> BluezManager::waitDevicePath(const std::string& address,
                                                        Clock::time_point deadline) {
    std::unique_lock lock(objectsMu_);
    std::optional<std::string> path;
    // The predicate stores the match while it tests, so the path returned is the one found under
    // the lock; at the deadline it stays empty.
    objectsChanged_.wait_until(lock, deadline,
                               [&] { return (path = devicePathLocked(address)).has_value(); });
    return path;
}

bool BluezManager::deviceConnected(const std::string& path) const {
    std::lock_guard lock(objectsMu_);
    auto it = objects_.devices.find(path);
    return it != objects_.devices.end() && it->second.connected;
}

bool BluezManager::waitWritable(const std::string& devicePath, const std::string& charPath,
                                Clock::time_point deadline) {
    std::unique_lock lock(objectsMu_);
    auto writable = [&] {
        auto it = objects_.devices.find(devicePath);
        return it != objects_.devices.end() && it->second.connected &&
               objects_.characteristics.count(charPath) > 0;
    };
    // bt_queue must not wait, because only its own handlers update the mirror; it gets the current
    // state instead.
    if (onBusThread()) return writable();
    return objectsChanged_.wait_until(lock, deadline, writable);
}

// Marked before the call goes out, so that the link-down cannot come first.
Error BluezManager::requestDisconnect(const std::string& devicePath) {
    {
        std::lock_guard lock(objectsMu_);
        auto it = objects_.devices.find(devicePath);
        // Only a connected device is marked, so waitLinkReleased never waits for a link-down that
        // cannot come.
        if (it != objects_.devices.end() && it->second.connected) goingDown_.insert(devicePath);
    }
    // Sent without waiting for a reply; the link-down arrives later as a PropertiesChanged, which
    // clears the mark.
    Error err = send(devicePath, kDeviceIface, "Disconnect", nullptr);
    if (err) {
        std::lock_guard lock(objectsMu_);
        // A Disconnect that could not be sent brings no link-down, so the mark is removed here.
        goingDown_.erase(devicePath);
    }
    objectsChanged_.notify_all();
    return err;
}

bool BluezManager::waitLinkReleased(const std::string& devicePath, Clock::time_point deadline) {
    std::unique_lock lock(objectsMu_);
    // True once no Disconnect from this process is pending for the device; false at the deadline.
    return objectsChanged_.wait_until(lock, deadline,
                                      [&] { return goingDown_.count(devicePath) == 0; });
}

void BluezManager::claimLink(const std::string& devicePath) {
    std::lock_guard lock(objectsMu_);
    auto it = objects_.devices.find(devicePath);
    // Recorded only while the link is up; Connected=false or the device's removal clears it.
    if (it != objects_.devices.end() && it->second.connected) ownLinks_.insert(devicePath);
}

bool BluezManager::waitForeignLinkGone(const std::string& devicePath, Clock::time_point deadline) {
    std::unique_lock lock(objectsMu_);
    return objectsChanged_.wait_until(lock, deadline, [&] {
        auto it = objects_.devices.find(devicePath);
        // Ends when the device is gone, when its link is down, or when the link is one this
        // process claimed.
        return it == objects_.devices.end() || !it->second.connected ||
               ownLinks_.count(devicePath) > 0;
    });
}

bool BluezManager::onBusThread() const {
    // A default-constructed thread's id matches no thread, so before bt_queue starts, or if it
    // never does, every caller counts as off the bus thread.
    return std::this_thread::get_id() == loop_.get_id();
}

bool BluezManager::waitServicesResolved(const std::string& path, Clock::time_point deadline) {
    std::unique_lock lock(objectsMu_);
    return objectsChanged_.wait_until(lock, deadline, [&] {
        auto it = objects_.devices.find(path);
        return it != objects_.devices.end() && it->second.servicesResolved;
    });
}

std::vector<GattService> BluezManager::services(const std::string& devicePath) const {
    // The trailing slash stops one device's path from matching the services of another whose path
    // starts with it.
    const std::string prefix = devicePath + "/";
    std::lock_guard lock(objectsMu_);
    std::vector<GattService> found;
    for (const auto& [path, service] : objects_.services) {
        // rfind at position 0 tests for the prefix.
        if (path.rfind(prefix, 0) != 0) continue;
        GattService copy = service;
        for (const auto& [charPath, owner] : objects_.characteristics)
            if (owner.first == path) copy.characteristics.push_back({charPath, owner.second});
        found.push_back(std::move(copy));
    }
    return found;
}

void BluezManager::addPending(const std::string& address, std::shared_ptr<ResultSlot<Error>> slot) {
    // linkMu_ keeps onPropertiesChanged from handling a link-down between the read of the link
    // state and the slot's registration.
    std::lock_guard linkLock(linkMu_);
    auto path = devicePath(address);
    // An old link that is still up will bring one link-down of its own; oldLinkUp lets linkDown
    // skip exactly that one.
    const bool oldLinkUp = path && deviceConnected(*path);
    std::lock_guard lock(pendingMu_);
    pending_[address] = Pending{std::move(slot), oldLinkUp};
}

void BluezManager::linkDown(const std::string& address) {
    {
        std::lock_guard lock(pendingMu_);
        auto it = pending_.find(address);
        if (it == pending_.end()) return;
        // The first link-down belongs to the old link and is used up here; a later one ends the
        // connect.
        if (it->second.oldLinkUp) {
            it->second.oldLinkUp = false;
            return;
        }
    }
    // A link-down during the connect ends it with "disconnected" before BlueZ replies.
    completePending(address, Error("disconnected"));
}

void BluezManager::removePending(const std::string& address,
                                 const std::shared_ptr<ResultSlot<Error>>& slot) {
    std::lock_guard lock(pendingMu_);
    auto it = pending_.find(address);
    // Removes only this caller's slot, never one a later connect put under the same address.
    if (it != pending_.end() && it->second.slot == slot) pending_.erase(it);
}

void BluezManager::completePending(const std::string& address, const Error& outcome) {
    std::shared_ptr<ResultSlot<Error>> slot;
    {
        std::lock_guard lock(pendingMu_);
        auto it = pending_.find(address);
        if (it == pending_.end()) return;
        // The slot is taken out under the lock, so whichever of reply and link-down comes first
        // completes it, and the other finds nothing.
        slot = std::move(it->second.slot);
        pending_.erase(it);
    }
    slot->put(outcome);
}

void BluezManager::addNotifySink(const std::string& charPath, std::shared_ptr<NotifySink> sink) {
    std::lock_guard lock(sinksMu_);
    // One sink per characteristic path; a later add replaces the earlier one.
    sinks_[charPath] = std::move(sink);
}

void BluezManager::removeNotifySink(const std::string& charPath,
                                    const std::shared_ptr<NotifySink>& sink) {
    std::lock_guard lock(sinksMu_);
    auto it = sinks_.find(charPath);
    // Only the given sink is removed, so a connection that was replaced cannot remove its
    // successor's sink.
    if (it != sinks_.end() && it->second == sink) sinks_.erase(it);
}

// Proxies live as long as the manager, so that no answer can arrive for a proxy
// that is being destroyed on another thread.
sdbus::IProxy& BluezManager::proxy(const std::string& path) {
    std::lock_guard lock(proxiesMu_);
    // One proxy per object path, created on first use and reused for every later call.
    auto& p = proxies_[path];
    if (!p) p = sdbus::createProxy(*bus_, kService, path);
    return *p;
}

Error BluezManager::callAsyncRaw(const std::string& path, const char* iface, const char* method,
                                 const ArgWriter& args, Duration busTimeout,
                                 RawReplyHandler onReply) {
    if (!bus_) return startError_;
    try {
        auto& p = proxy(path);
        auto call = p.createMethodCall(iface, method);
        if (args) args(call);
        p.callMethod(
            call,
            [onReply = std::move(onReply)](sdbus::MethodReply& reply, const sdbus::Error* error) {
                // The reply is passed only when there is no error, so handlers read it only after
                // checking the error.
                guarded("D-Bus reply", [&] { onReply(error ? nullptr : &reply, error); });
            },
            usec(busTimeout));
    } catch (const sdbus::Error& e) {
        // A call that cannot be built or sent fails here, at once, and its handler never runs.
        return Error(errorText(e));
    }
    return {};
}

Error BluezManager::callAsync(const std::string& path, const char* iface, const char* method,
                              const ArgWriter& args, Duration busTimeout, ReplyHandler onReply) {
    return callAsyncRaw(
        path, iface, method, args, busTimeout,
        [onReply = std::move(onReply)](sdbus::MethodReply* reply, const sdbus::Error* error) {
            // The sdbus error becomes text here, while its object is still alive on bt_queue.
            onReply(reply, error ? Error(errorText(*error)) : Error{});
        });
}

Error BluezManager::send(const std::string& path, const char* iface, const char* method,
                         const ArgWriter& args) {
    if (!bus_) return startError_;
    try {
        auto call = proxy(path).createMethodCall(iface, method);
        if (args) args(call);
        // No reply is awaited, so this can be used from bt_queue, which could not wait for a reply
        // it must deliver itself.
        call.dontExpectReply();
        call.send(0);
    } catch (const sdbus::Error& e) {
        return Error(errorText(e));
    }
    return {};
}

Error BluezManager::call(const std::string& path, const char* iface, const char* method,
                         const ArgWriter& args, Duration limit, const std::string& step) {
    auto slot = std::make_shared<ResultSlot<Error>>();
    // The bus waits kBusSlack longer than the caller, so the caller's timer fires first and names
    // the step: with a 5 s limit the bus gives up at 7 s, but the caller gets "timeout on <step>
    // after 5s" at 5 s.
    auto sent = callAsync(path, iface, method, args, limit + kBusSlack,
                          [slot](sdbus::MethodReply*, const Error& error) { slot->put(error); });
    if (sent) return sent;
    auto outcome = slot->waitUntil(Clock::now() + limit);
    if (!outcome) return Error("timeout on " + step + " after " + durationText(limit));
    return *outcome;
}

Result<Bytes> BluezManager::readValue(const std::string& charPath, Duration limit,
                                      const std::string& step) {
    auto slot = std::make_shared<ResultSlot<Result<Bytes>>>();
    auto noOptions = [](sdbus::MethodCall& m) { m << std::map<std::string, sdbus::Variant>{}; };
    auto sent = callAsync(charPath, kGattCharIface, "ReadValue", noOptions, limit + kBusSlack,
                          [slot](sdbus::MethodReply* reply, const Error& error) {
                              // An error reply is stored as it is; the value is read only from a
                              // successful reply.
                              if (error) return slot->put(error);
                              try {
                                  std::vector<std::uint8_t> value;
                                  *reply >> value;
                                  slot->put(Result<Bytes>(std::move(value)));
                              } catch (const sdbus::Error& e) {
                                  slot->put(Error(errorText(e)));
                              }
                          });
    if (sent) return sent;
    auto outcome = slot->waitUntil(Clock::now() + limit);
    // As in call: the caller's timer, shorter than the bus timeout, gives the timeout text its
    // step name.
    if (!outcome) return Error("timeout on " + step + " after " + durationText(limit));
    return *outcome;
}

}  // namespace helmor::bluez
