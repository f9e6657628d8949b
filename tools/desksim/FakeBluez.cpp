/*
 * Stands in for the BlueZ daemon on the D-Bus system bus, exporting an adapter, device objects,
 * GATT services and characteristics for simulated desks, and a control object that tests use to
 * steer it. Everything runs on the thread that calls run(). It drains pending bus requests, then
 * runs tasks handed over through post() and timers set with after(), and then polls the bus
 * descriptor and an eventfd until the next deadline. post() takes a lock and wakes the loop, so
 * SimDesk notifications reach the bus from the loop thread; after() takes no lock. Each device
 * counts its links, and every delayed step checks that count, so timers from a dropped link do
 * nothing.
 */
#include "FakeBluez.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace desksim {
namespace {

constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kServiceIface = "org.bluez.GattService1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
// Time from a link coming up to ServicesResolved and the GATT objects appearing.
constexpr int kResolveDelayMs = 30;
// Delay from the first StartDiscovery to the first sighting; later sightings follow every
// kAdvertisingPeriodMs.
constexpr int kFirstSightingMs = 50;
constexpr int kAdvertisingPeriodMs = 500;
// bluetoothd keeps an LE link this long after Device1.Disconnect.
constexpr int kDisconnectDelayMs = 2000;

using Options = std::map<std::string, sdbus::Variant>;

// Expands a 16-bit id with the Bluetooth base UUID: "fe60" becomes
// "0000fe60-0000-1000-8000-00805f9b34fb". Callers pass lowercase ids, which the comparisons in
// addCharacteristic rely on.
std::string fullUuid(const char* shortId) {
    return std::string("0000") + shortId + "-0000-1000-8000-00805f9b34fb";
}

// Accepts only the 17-character colon form: positions 2, 5, 8, 11 and 14 must be ':' and each
// other position a hex digit of either case.
bool validAddress(const std::string& a) {
    if (a.size() != 17) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (i % 3 == 2 ? a[i] != ':' : !std::isxdigit(static_cast<unsigned char>(a[i])))
            return false;
    return true;
}

// Follows BlueZ object naming: "c0:ff:ee:00:00:01" becomes
// "/org/bluez/hci0/dev_C0_FF_EE_00_00_01".
std::string devicePath(std::string address) {
    std::transform(address.begin(), address.end(), address.begin(), [](unsigned char c) {
        return c == ':' ? '_' : static_cast<char>(std::toupper(c));
    });
    return std::string(kAdapterPath) + "/dev_" + address;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

void replyError(const sdbus::MethodCall& call, const char* name, const char* message) {
    call.createErrorReply(sdbus::Error(name, message)).send();
}

void replyOk(const sdbus::MethodCall& call) {
    call.createReply().send();
}

// Applies one "key" or "key=value" piece of a --desk list and returns an error text, or nullopt on
// success. A switch counts only when written without '=', so "known=1" falls through to the
// unknown-option error.
std::optional<std::string> applyDeskOption(FakeDeskOptions& d, const std::string& option) {
    auto eq = option.find('=');
    const std::string key = option.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
    const std::map<std::string, bool FakeDeskOptions::*> switches = {
        {"known", &FakeDeskOptions::known},
        {"no-fe62", &FakeDeskOptions::noFe62},
        {"no-180a", &FakeDeskOptions::noDeviceInformation},
        {"connect-hang", &FakeDeskOptions::connectHang},
        {"connect-deaf", &FakeDeskOptions::connectDeaf},
        {"drop-on-connect", &FakeDeskOptions::dropOnConnect},
        {"connect-no-link", &FakeDeskOptions::connectNoLink},
        {"silent", &FakeDeskOptions::silent},
        {"write-not-connected", &FakeDeskOptions::writeNotConnected},
    };
    // Numeric values go through std::stoi or std::stod, and any exception they throw becomes the
    // "bad number" message. rssi is cast to int16_t.
    try {
        if (auto it = switches.find(key); it != switches.end() && eq == std::string::npos)
            d.*(it->second) = true;
        else if (key == "name")
            d.name = value;
        else if (key == "rssi")
            d.rssi = static_cast<std::int16_t>(std::stoi(value));
        else if (key == "height")
            d.heightMm = std::stoi(value);
        else if (key == "speed")
            d.speedMmPerSec = std::stod(value);
        else if (key == "report-ms")
            d.reportPeriodMs = std::stoi(value);
        else if (key == "drop-after")
            d.dropAfterMs = std::stoi(value);
        else if (key == "seen-after")
            d.seenAfterMs = std::stoi(value);
        else
            return "unknown desk option " + option;
    } catch (const std::exception&) {
        return "bad number in desk option " + option;
    }
    return std::nullopt;
}

}  // namespace

const char* const kFakeBluezUsage =
    "usage: desksim-bluez [option...]\n"
    "Serves simulated Yaasa desks as org.bluez on the system bus named by "
    "DBUS_SYSTEM_BUS_ADDRESS.\n"
    "  --desk ADDRESS[,opt...]  a desk (default: one at C0:FF:EE:00:00:01); opts: name=TEXT "
    "rssi=N\n"
    "                           height=MM speed=MM_PER_S report-ms=MS known no-fe62 no-180a "
    "connect-hang connect-deaf\n"
    "                           drop-on-connect connect-no-link drop-after=MS silent\n"
    "                           seen-after=MS write-not-connected\n"
    "  --other ADDRESS          a device that is not a desk (battery service only)\n"
    "  --no-adapter             no Bluetooth adapter at all\n"
    "  --unpowered              the adapter never powers on\n"
    "  --power-after MS         the adapter powers on MS after start\n"
    "  --adapter-after MS       the adapter appears, powered, MS after start\n"
    "  --verbose                log every frame written and notified\n"
    "Control (org.desksim.Control1 at /org/desksim): SetAway(s address, b away), "
    "Written(s address) -> aay\n";

// Returns either the parsed options or the first error text; the caller tells them apart by which
// alternative the variant holds.
std::variant<FakeBluezOptions, std::string> parseFakeBluezOptions(
    const std::vector<std::string>& args) {
    FakeBluezOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // next advances i past the value it returns, so the outer loop never sees that value as an
        // option.
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        auto number = [&](int& out) -> std::optional<std::string> {
            auto v = next();
            if (!v) return a + " needs a value";
            try {
                out = std::stoi(*v);
            } catch (const std::exception&) {
                return a + ": not a number: " + *v;
            }
            return std::nullopt;
        };
        std::optional<std::string> err;
        if (a == "--desk" || a == "--other") {
            auto v = next();
            if (!v) return a + " needs an address";
            FakeDeskOptions d;
            d.other = a == "--other";
            // The address is the text before the first comma, and each later comma-separated piece
            // goes to applyDeskOption, stopping at the first error.
            // "C0:FF:EE:00:00:02,name=Left,known" sets name "Left" and known.
            std::size_t start = 0, comma = v->find(',');
            d.address = v->substr(0, comma);
            while (comma != std::string::npos && !err) {
                start = comma + 1;
                comma = v->find(',', start);
                err = applyDeskOption(
                    d, v->substr(start, comma == std::string::npos ? comma : comma - start));
            }
            // An invalid address is reported ahead of any option error from the loop above, which
            // only comes out at the err check below.
            if (!validAddress(d.address)) return "not a device address: " + d.address;
            // --other devices always get this name, overriding any name= given for them.
            if (d.other) d.name = "Battery Gadget";
            options.desks.push_back(d);
        } else if (a == "--no-adapter") {
            options.adapter = false;
        } else if (a == "--unpowered") {
            options.powered = false;
        } else if (a == "--power-after") {
            // --power-after starts the adapter unpowered, and the constructor schedules
            // setPowered(true).
            options.powered = false;
            err = number(options.powerAfterMs);
        } else if (a == "--adapter-after") {
            // --adapter-after starts with no adapter object; the constructor adds it later,
            // already powered.
            options.adapter = false;
            err = number(options.adapterAfterMs);
        } else if (a == "--verbose") {
            options.verbose = true;
        } else {
            return "unknown option " + a;
        }
        if (err) return *err;
    }
    // The default desk is used only when neither --desk nor --other was given.
    if (options.desks.empty()) options.desks.push_back(FakeDeskOptions{"C0:FF:EE:00:00:01"});
    return options;
}

struct FakeBluez::Device {
    FakeDeskOptions options;
    std::string path;
    std::unique_ptr<SimDesk> desk;
    std::unique_ptr<sdbus::IObject> object;
    std::vector<std::unique_ptr<sdbus::IObject>> gatt;  // services and characteristics
    // Also serves as the object that Notifying changes are emitted on.
    sdbus::IObject* response = nullptr;                 // FE62 while the link is up
    std::int16_t rssi = 0;
    bool connected = false;
    bool resolved = false;
    bool notifying = false;
    // The last FE62 notification, served by that characteristic's Value property.
    Bytes value;
    int link = 0;  // counts links, so that timers of an old link do nothing
    // A Connect call held unanswered while the device hangs, is deaf or is away; it is answered by
    // setAway or disconnect.
    std::optional<sdbus::MethodCall> pendingConnect;
    bool away = false;  // out of range: no link, a Connect waits until it is back
};

FakeBluez::FakeBluez(FakeBluezOptions options) : options_(std::move(options)) {
    // The eventfd is non-blocking and is only used to wake poll in run().
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bus_ = sdbus::createSystemBusConnection();
    root_ = sdbus::createObject(*bus_, "/");
    // The object manager at "/" lets clients list every object and receive InterfacesAdded and
    // InterfacesRemoved.
    root_->addObjectManager();
    for (const auto& o : options_.desks) {
        auto d = std::make_unique<Device>();
        d->options = o;
        d->path = devicePath(o.address);
        d->rssi = o.rssi;
        if (!o.other) {
            SimDesk::Config config;
            config.address = o.address;
            config.name = o.name;
            config.heightMm = o.heightMm;
            config.speedMmPerSec = o.speedMmPerSec;
            config.reportPeriod = std::chrono::milliseconds(o.reportPeriodMs);
            d->desk = std::make_unique<SimDesk>(config);
            if (o.silent) d->desk->setFaults(Faults{.silent = true});
            Device* raw = d.get();
            // The notifier only posts. The D-Bus signal is emitted later by runDue on the loop
            // thread. raw points into a Device that devices_ owns, and the destructor clears the
            // notifier.
            d->desk->setNotifier([this, raw](const Bytes& v) {
                post([this, raw, v] { notifyValue(raw->options.address, v); });
            });
        }
        devices_.push_back(std::move(d));
    }
    powered_ = options_.powered;
    addControl();
    if (options_.adapter) addAdapter();
    // A negative delay means not scheduled; the parser leaves it at its default unless the option
    // is given.
    if (options_.powerAfterMs >= 0) after(options_.powerAfterMs, [this] { setPowered(true); });
    if (options_.adapterAfterMs >= 0)
        after(options_.adapterAfterMs, [this] {
            powered_ = true;
            addAdapter();
        });
    // The bus name is requested last, so the control object and any adapter already exist when
    // clients can first address org.bluez.
    bus_->requestName("org.bluez");
}

// Notifiers are cleared first, so no desk posts a task that captures this once destruction has
// begun.
FakeBluez::~FakeBluez() {
    for (auto& d : devices_)
        if (d->desk) d->desk->setNotifier(nullptr);
    if (wakeFd_ >= 0) close(wakeFd_);
}

void FakeBluez::log(const std::string& line) const {
    // Each line is flushed at once, so a process reading this output sees it as it happens.
    std::printf("[desksim-bluez] %s\n", line.c_str()), std::fflush(stdout);
}

// The lock guards tasks_ against other threads. Writing 1 to the eventfd wakes run() from poll so
// that runDue picks the task up.
void FakeBluez::post(Task task) {
    {
        std::lock_guard lock(tasksMu_);
        tasks_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

// quit_ is set before the wake-up, so the loop sees it when poll returns.
void FakeBluez::stop() {
    quit_ = true;
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

// Keyed by due time, so timers_.begin() is always the next timer to run.
void FakeBluez::after(int ms, Task task) {
    timers_.emplace(Clock::now() + std::chrono::milliseconds(ms), std::move(task));
}

// The posted tasks are swapped out under the lock, so tasks posted while they run wait for the
// next pass. Then each timer already due runs, and it is erased before it runs so that it can add
// new timers. A new timer with delay 0 runs in the same pass.
void FakeBluez::runDue() {
    std::vector<Task> tasks;
    {
        std::lock_guard lock(tasksMu_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    while (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
        auto task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        task();
    }
}

void FakeBluez::run() {
    while (!quit_) {
        // Drains every queued bus request before running tasks and timers.
        while (bus_->processPendingRequest()) {
        }
        runDue();
        if (quit_) break;
        auto poll = bus_->getEventLoopPollData();
        // -1 makes poll wait with no limit when neither the bus nor a timer has a deadline.
        int timeoutMs = -1;
        auto consider = [&](Clock::time_point at) {
            // Rounds up, so poll does not wake a millisecond early and spin; an overdue deadline
            // clamps to 0.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
            ms = std::max<long long>(ms, 0);
            if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = static_cast<int>(ms);
        };
        if (poll.timeout_usec != UINT64_MAX)
            consider(Clock::time_point(std::chrono::microseconds(poll.timeout_usec)));
        if (!timers_.empty()) consider(timers_.begin()->first);
        pollfd fds[2] = {{poll.fd, poll.events, 0}, {wakeFd_, POLLIN, 0}};
        ::poll(fds, 2, timeoutMs);
        // Reading resets the eventfd counter, so the next poll can block again.
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            (void)!read(wakeFd_, &count, sizeof count);
        }
    }
}

// Linear search by exact, case-sensitive address string; returns nullptr when nothing matches.
FakeBluez::Device* FakeBluez::device(const std::string& address) {
    for (auto& d : devices_)
        if (d->options.address == address) return d.get();
    return nullptr;
}

SimDesk* FakeBluez::desk(const std::string& address) {
    Device* d = device(address);
    return d ? d->desk.get() : nullptr;
}

// The test control interface, separate from org.bluez, at kControlPath.
void FakeBluez::addControl() {
    control_ = sdbus::createObject(*bus_, kControlPath);
    control_->registerMethod(kControlIface, "SetAway", "sb", "",
                             [this](sdbus::MethodCall c) { setAway(std::move(c)); });
    control_->registerMethod(kControlIface, "Written", "s", "aay",
                             [this](sdbus::MethodCall c) { written(std::move(c)); });
    control_->finishRegistration();
}

// The call is answered before anything changes. Going away drops a live link. Coming back
// completes a Connect that was held only for being away; a hanging or deaf desk keeps its call
// pending.
void FakeBluez::setAway(sdbus::MethodCall call) {
    std::string address;
    bool away = false;
    call >> address >> away;
    Device* d = device(address);
    if (!d) return replyError(call, "org.desksim.Error.NoSuchDesk", "no such desk");
    replyOk(call);
    d->away = away;
    log("desk " + address + (away ? " out of range" : " back in range"));
    if (away && d->connected) dropLink(*d);
    if (!away && d->pendingConnect && !d->options.connectHang && !d->options.connectDeaf) {
        auto pending = std::move(*d->pendingConnect);
        d->pendingConnect.reset();
        establishLink(*d, std::move(pending));
    }
}

// Replies with the frames SimDesk recorded as written, in the order written() lists them.
// Addresses of non-desk devices get NoSuchDesk.
void FakeBluez::written(sdbus::MethodCall call) {
    std::string address;
    call >> address;
    SimDesk* sim = desk(address);
    if (!sim) return replyError(call, "org.desksim.Error.NoSuchDesk", "no such desk");
    std::vector<Bytes> frames;
    for (const auto& w : sim->written()) frames.push_back(w.frame);
    auto reply = call.createReply();
    reply << frames;
    reply.send();
}

void FakeBluez::changed(sdbus::IObject& object, const char* iface, std::vector<std::string> names) {
    object.emitPropertiesChangedSignal(iface, names);
}

void FakeBluez::addAdapter() {
    adapter_ = sdbus::createObject(*bus_, kAdapterPath);
    auto& a = *adapter_;
    a.registerProperty(kAdapterIface, "Address", "s",
                       [](sdbus::PropertyGetReply& r) { r << std::string("00:1A:7D:DA:71:13"); });
    a.registerProperty(kAdapterIface, "AddressType", "s",
                       [](sdbus::PropertyGetReply& r) { r << std::string("public"); });
    a.registerProperty(kAdapterIface, "Name", "s",
                       [](sdbus::PropertyGetReply& r) { r << std::string("desksim"); });
    a.registerProperty(kAdapterIface, "Alias", "s",
                       [](sdbus::PropertyGetReply& r) { r << std::string("desksim"); });
    a.registerProperty(
        kAdapterIface, "Powered", "b", [this](sdbus::PropertyGetReply& r) { r << powered_; },
        [this](sdbus::PropertySetCall& c) {
            bool on = false;
            c >> on;
            // Power-on fails with the rfkill error only when the adapter was started unpowered
            // with no scheduled power-on. Otherwise the change is posted and applied on a later
            // pass of run().
            if (on && !options_.powered && options_.powerAfterMs < 0)
                throw sdbus::Error("org.bluez.Error.Failed", "Blocked through rfkill");
            post([this, on] { setPowered(on); });
        });
    a.registerProperty(kAdapterIface, "Discovering", "b",
                       [this](sdbus::PropertyGetReply& r) { r << discovering_; });
    a.registerProperty(kAdapterIface, "UUIDs", "as",
                       [](sdbus::PropertyGetReply& r) { r << std::vector<std::string>{}; });
    // SetDiscoveryFilter and RemoveDevice both succeed and change nothing.
    a.registerMethod(kAdapterIface, "SetDiscoveryFilter", "a{sv}", "",
                     [](sdbus::MethodCall c) { replyOk(c); });
    a.registerMethod(kAdapterIface, "StartDiscovery", "", "",
                     [this](sdbus::MethodCall c) { startDiscovery(std::move(c)); });
    a.registerMethod(kAdapterIface, "StopDiscovery", "", "",
                     [this](sdbus::MethodCall c) { stopDiscovery(std::move(c)); });
    a.registerMethod(kAdapterIface, "RemoveDevice", "o", "",
                     [](sdbus::MethodCall c) { replyOk(c); });
    a.registerMethod(kAdapterIface, "GetDiscoveryFilters", "", "as", [](sdbus::MethodCall c) {
        auto r = c.createReply();
        r << std::vector<std::string>{"UUIDs",     "RSSI",          "Pathloss",
                                      "Transport", "DuplicateData", "Discoverable"};
        r.send();
    });
    a.finishRegistration();
    a.emitInterfacesAddedSignal();
    log(std::string("adapter ") + kAdapterPath + (powered_ ? " powered" : " not powered"));
    // Known desks are exported as soon as the adapter exists, without discovery.
    for (auto& d : devices_)
        if (d->options.known) addDevice(*d);
}

void FakeBluez::setPowered(bool powered) {
    // Repeated calls do nothing. The signal needs an adapter object, because power-after can fire
    // before adapter-after adds one.
    if (powered_ == powered) return;
    powered_ = powered;
    if (adapter_) changed(*adapter_, kAdapterIface, {"Powered"});
    log(powered ? "adapter powered on" : "adapter powered off");
}

// Property getters read at the time of each Get: flag keeps a pointer, so Connected and
// ServicesResolved track the Device fields, and RSSI reads through p. Paired and Trusted are
// always false.
void FakeBluez::addDevice(Device& d) {
    d.object = sdbus::createObject(*bus_, d.path);
    auto& o = *d.object;
    Device* p = &d;
    auto str = [&o](const char* name, std::string value) {
        o.registerProperty(kDeviceIface, name, "s",
                           [value](sdbus::PropertyGetReply& r) { r << value; });
    };
    auto flag = [&o](const char* name, const bool* value) {
        o.registerProperty(kDeviceIface, name, "b",
                           [value](sdbus::PropertyGetReply& r) { r << *value; });
    };
    str("Address", d.options.address);
    str("AddressType", "public");
    str("Name", d.options.name);
    str("Alias", d.options.name);
    o.registerProperty(kDeviceIface, "RSSI", "n",
                       [p](sdbus::PropertyGetReply& r) { r << p->rssi; });
    // Non-desk devices advertise 180f, and desks advertise fe60.
    const std::string advertised = fullUuid(d.options.other ? "180f" : "fe60");
    o.registerProperty(kDeviceIface, "UUIDs", "as", [advertised](sdbus::PropertyGetReply& r) {
        r << std::vector<std::string>{advertised};
    });
    flag("Connected", &d.connected);
    flag("ServicesResolved", &d.resolved);
    static const bool no = false;
    flag("Paired", &no);
    flag("Trusted", &no);
    o.registerProperty(kDeviceIface, "Adapter", "o",
                       [](sdbus::PropertyGetReply& r) { r << sdbus::ObjectPath(kAdapterPath); });
    o.registerMethod(kDeviceIface, "Connect", "", "",
                     [this, p](sdbus::MethodCall c) { connect(*p, std::move(c)); });
    o.registerMethod(kDeviceIface, "Disconnect", "", "",
                     [this, p](sdbus::MethodCall c) { disconnect(*p, std::move(c)); });
    o.finishRegistration();
    o.emitInterfacesAddedSignal();
    log("device " + d.options.address + " \"" + d.options.name + "\" appeared");
}

// Discovery is counted per bus sender, and a second StartDiscovery from the same sender fails with
// InProgress. Only the first discoverer starts the ticks, under a new generation.
void FakeBluez::startDiscovery(sdbus::MethodCall call) {
    if (!powered_) return replyError(call, "org.bluez.Error.NotReady", "Resource Not Ready");
    if (!discoverers_.insert(call.getSender()).second)
        return replyError(call, "org.bluez.Error.InProgress", "Operation already in progress");
    replyOk(call);
    if (discovering_) return;
    discovering_ = true;
    discoveryStart_ = Clock::now();
    changed(*adapter_, kAdapterIface, {"Discovering"});
    const int generation = ++discoveryGeneration_;
    after(kFirstSightingMs, [this, generation] { discoveryTick(generation); });
    log("discovery started");
}

// Discovery ends only when the last sender stops. Bumping the generation ends the pending chain of
// ticks.
void FakeBluez::stopDiscovery(sdbus::MethodCall call) {
    if (discoverers_.erase(call.getSender()) == 0)
        return replyError(call, "org.bluez.Error.Failed", "No discovery started");
    replyOk(call);
    if (!discoverers_.empty()) return;
    discovering_ = false;
    ++discoveryGeneration_;
    changed(*adapter_, kAdapterIface, {"Discovering"});
    log("discovery stopped");
}

// Every advertisement seen during discovery: a new device appears with its
// RSSI, a known one reports a slightly different RSSI.
void FakeBluez::discoveryTick(int generation) {
    // Ticks from an earlier discovery session find a newer generation and stop, without
    // rescheduling.
    if (generation != discoveryGeneration_) return;
    static int tick = 0;
    ++tick;
    for (auto& d : devices_) {
        // seen-after counts from the start of discovery, and away devices are never sighted.
        if (d->away ||
            Clock::now() - discoveryStart_ < std::chrono::milliseconds(d->options.seenAfterMs))
            continue;
        // tick % 5 - 2 runs from -2 to +2, so a configured rssi of -60 reports between -62 and -58
        // as ticks go by.
        d->rssi = static_cast<std::int16_t>(d->options.rssi + (tick % 5) - 2);
        if (!d->object)
            addDevice(*d);
        else
            changed(*d->object, kDeviceIface, {"RSSI"});
    }
    after(kAdvertisingPeriodMs, [this, generation] { discoveryTick(generation); });
}

// A connected device succeeds at once. Hang, deaf or away holds the call. dropOnConnect flashes
// Connected true and then false, and fails. connectNoLink replies OK without any link, leaving
// Connected false.
void FakeBluez::connect(Device& d, sdbus::MethodCall call) {
    if (d.connected) return replyOk(call);
    log("connect " + d.options.address);
    if (d.options.connectHang || d.options.connectDeaf || d.away) {
        d.pendingConnect = std::move(call);
        return;
    }
    if (d.options.dropOnConnect) {
        d.connected = true;
        changed(*d.object, kDeviceIface, {"Connected"});
        d.connected = false;
        changed(*d.object, kDeviceIface, {"Connected"});
        return replyError(call, "org.bluez.Error.Failed", "le-connection-abort-by-remote");
    }
    if (d.options.connectNoLink) return replyOk(call);
    establishLink(d, std::move(call));
}

// Connected is signalled before the reply. Both timers carry this link's number, so a drop or a
// reconnect in between turns them into no-ops.
void FakeBluez::establishLink(Device& d, sdbus::MethodCall call) {
    d.connected = true;
    const int link = ++d.link;
    changed(*d.object, kDeviceIface, {"Connected"});
    replyOk(call);
    Device* p = &d;
    after(kResolveDelayMs, [this, p, link] {
        if (p->link == link && p->connected) resolveServices(*p);
    });
    if (d.options.dropAfterMs >= 0)
        after(d.options.dropAfterMs, [this, p, link] {
            if (p->link != link || !p->connected) return;
            log("link to " + p->options.address + " dropped");
            dropLink(*p);
        });
}

void FakeBluez::disconnect(Device& d, sdbus::MethodCall call) {
    log("disconnect " + d.options.address);
    // A deaf desk keeps its held Connect even across Disconnect.
    if (d.pendingConnect && !d.options.connectDeaf) {
        replyError(*d.pendingConnect, "org.bluez.Error.Failed", "le-connection-abort-by-local");
        d.pendingConnect.reset();
    }
    replyOk(call);
    // The link stays up for kDisconnectDelayMs, with Connected still true, and only then drops
    // unless a newer link has replaced it.
    if (!d.connected) return;
    Device* p = &d;
    after(kDisconnectDelayMs, [this, p, link = d.link] {
        if (p->link == link && p->connected) dropLink(*p);
    });
}

void FakeBluez::resolveServices(Device& d) {
    // The GATT objects exist before ServicesResolved turns true.
    addGatt(d);
    d.resolved = true;
    changed(*d.object, kDeviceIface, {"ServicesResolved"});
}

void FakeBluez::dropLink(Device& d) {
    // Incrementing the link number cancels this link's pending timers. GATT objects announce their
    // removal before they are destroyed, and one signal reports both flags turning false.
    ++d.link;
    d.notifying = false;
    d.response = nullptr;
    for (auto& object : d.gatt) object->emitInterfacesRemovedSignal();
    d.gatt.clear();
    d.resolved = false;
    d.connected = false;
    changed(*d.object, kDeviceIface, {"ServicesResolved", "Connected"});
}

std::unique_ptr<sdbus::IObject> FakeBluez::addService(Device& d, const std::string& path,
                                                      const std::string& uuid) {
    auto s = sdbus::createObject(*bus_, path);
    s->registerProperty(kServiceIface, "UUID", "s",
                        [uuid](sdbus::PropertyGetReply& r) { r << uuid; });
    s->registerProperty(kServiceIface, "Primary", "b",
                        [](sdbus::PropertyGetReply& r) { r << true; });
    // The service points back to its device path, captured by value.
    s->registerProperty(kServiceIface, "Device", "o", [dev = d.path](sdbus::PropertyGetReply& r) {
        r << sdbus::ObjectPath(dev);
    });
    s->finishRegistration();
    s->emitInterfacesAddedSignal();
    return s;
}

sdbus::IObject& FakeBluez::addCharacteristic(Device& d, const std::string& path,
                                             const std::string& service, const std::string& uuid,
                                             std::vector<std::string> flags,
                                             std::optional<Bytes> readable) {
    auto c = sdbus::createObject(*bus_, path);
    Device* p = &d;
    c->registerProperty(kCharIface, "UUID", "s", [uuid](sdbus::PropertyGetReply& r) { r << uuid; });
    c->registerProperty(kCharIface, "Service", "o",
                        [service](sdbus::PropertyGetReply& r) { r << sdbus::ObjectPath(service); });
    c->registerProperty(kCharIface, "Flags", "as",
                        [flags](sdbus::PropertyGetReply& r) { r << flags; });
    // Only FE62 carries notifications and only FE61 accepts writes; other characteristics get the
    // matching errors below.
    const bool isResponse = uuid == fullUuid("fe62");
    const bool isCommand = uuid == fullUuid("fe61");
    // FE62's value is the last notification; other characteristics return their fixed bytes, or
    // empty bytes when they have none.
    c->registerProperty(kCharIface, "Value", "ay",
                        [p, isResponse, readable](sdbus::PropertyGetReply& r) {
                            r << (isResponse ? p->value : readable.value_or(Bytes{}));
                        });
    if (isResponse)
        c->registerProperty(kCharIface, "Notifying", "b",
                            [p](sdbus::PropertyGetReply& r) { r << p->notifying; });
    c->registerMethod(kCharIface, "ReadValue", "a{sv}", "ay", [readable](sdbus::MethodCall call) {
        if (!readable)
            return replyError(call, "org.bluez.Error.NotPermitted", "Read not permitted");
        auto reply = call.createReply();
        reply << *readable;
        reply.send();
    });
    c->registerMethod(
        kCharIface, "WriteValue", "aya{sv}", "", [this, p, isCommand](sdbus::MethodCall call) {
            Bytes value;
            Options options;
            call >> value >> options;
            // Writes go to the SimDesk only on FE61 of a desk; write-not-connected rejects them
            // even while the link is up.
            if (!isCommand || !p->desk)
                return replyError(call, "org.bluez.Error.NotPermitted", "Write not permitted");
            if (p->options.writeNotConnected)
                return replyError(call, "org.bluez.Error.Failed", "Not connected");
            if (options_.verbose) log("FE61 <- " + std::to_string(value.size()) + " bytes");
            p->desk->write(value);
            replyOk(call);
        });
    // Builds the StartNotify and StopNotify handlers, which differ only in the value of on.
    // Notifying is reported on the FE62 object.
    auto notify = [this, p, isResponse](bool on) {
        return [this, p, isResponse, on](sdbus::MethodCall call) {
            if (!isResponse)
                return replyError(call, "org.bluez.Error.NotSupported",
                                  "Operation is not supported");
            p->notifying = on;
            replyOk(call);
            if (p->response) changed(*p->response, kCharIface, {"Notifying"});
        };
    };
    c->registerMethod(kCharIface, "StartNotify", "", "", notify(true));
    c->registerMethod(kCharIface, "StopNotify", "", "", notify(false));
    c->finishRegistration();
    c->emitInterfacesAddedSignal();
    d.gatt.push_back(std::move(c));
    // The reference stays valid until dropLink clears gatt.
    return *d.gatt.back();
}

void FakeBluez::addGatt(Device& d) {
    // Non-desk devices resolve with no GATT objects at all.
    if (!d.desk) return;
    const std::string desk = d.path + "/service0010";
    d.gatt.push_back(addService(d, desk, fullUuid("fe60")));
    addCharacteristic(d, desk + "/char0011", desk, fullUuid("fe61"),
                      {"write-without-response", "write"}, std::nullopt);
    if (!d.options.noFe62)
        d.response = &addCharacteristic(d, desk + "/char0013", desk, fullUuid("fe62"), {"notify"},
                                        std::nullopt);
    // FE63 is readable and returns the desk's name as text.
    addCharacteristic(d, desk + "/char0016", desk, fullUuid("fe63"), {"read"},
                      text(d.options.name));
    if (d.options.noDeviceInformation) return;
    const std::string dis = d.path + "/service0020";
    d.gatt.push_back(addService(d, dis, fullUuid("180a")));
    const std::pair<const char*, std::string> identity[] = {
        {"2a29", "Yaasa"}, {"2a24", "DESK 1200"}, {"2a25", "SN-" + d.options.address.substr(9)},
        {"2a26", "1.4.2"}, {"2a27", "rev B"},     {"2a28", "2.0.1"},
    };
    // Handles run 0x21, 0x23 and on to 0x2b for the six characteristics, so the paths end
    // /char0021 to /char002b.
    int handle = 0x21;
    for (const auto& [id, value] : identity) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "/char%04x", handle);
        handle += 2;
        addCharacteristic(d, dis + suffix, dis, fullUuid(id), {"read"}, text(value));
    }
}

// Only the first device with this address is checked. It returns false unless that device is
// connected, notifying and has FE62, and the notifier ignores the result.
bool FakeBluez::notifyValue(const std::string& address, const Bytes& value) {
    for (auto& d : devices_) {
        if (d->options.address != address) continue;
        if (!d->connected || !d->notifying || !d->response) return false;
        d->value = value;
        if (options_.verbose) log("FE62 -> " + std::to_string(value.size()) + " bytes");
        changed(*d->response, kCharIface, {"Value"});
        return true;
    }
    return false;
}

}  // namespace desksim
