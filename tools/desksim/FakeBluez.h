#pragma once
// A fake BlueZ daemon: owns org.bluez on the (private) system bus and serves
// simulated desks the way bluetoothd serves real ones: an ObjectManager at "/",
// the adapter /org/bluez/hci0 with Powered and discovery, devices that appear
// during discovery advertising FE60 with an RSSI, GATT objects after Connect,
// FE61 writes going to the SimDesk and its replies coming back as FE62 Value
// changes. Each desk can be given faults. Like bluetoothd, it keeps a link for
// 2 s after Device1.Disconnect (a Connect meanwhile answers at once on that
// dying link). Tests steer it through org.desksim.Control1 at /org/desksim
// (kControlPath): SetAway(address, away) takes a desk out of range (its link
// drops, a Connect waits until it is back) or brings it back, Written(address)
// lists the frames the desk got on FE61. All bus work runs on the thread that
// calls run().

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "SimDesk.h"

namespace desksim {

struct FakeDeskOptions {
    std::string address;
    std::string name = "Yaasa Desk";
    std::int16_t rssi = -60;
    int heightMm = 720;
    double speedMmPerSec = 35;
    int reportPeriodMs = 100;
    bool known = false;                // present before any discovery, like a paired desk
    bool other = false;                // not a desk: advertises the battery service only
    bool noFe62 = false;               // the desk service lacks FE62
    bool noDeviceInformation = false;  // no 180A service
    bool connectHang = false;          // Connect never answers; a Disconnect fails it
    bool connectDeaf = false;          // Connect never answers, not even after a Disconnect
    bool dropOnConnect = false;        // the link comes up and drops before Connect answers
    bool connectNoLink = false;        // Connect answers success but the link never comes up
    int dropAfterMs = -1;              // an established link drops this long after Connect
    bool silent = false;               // the desk never reports
    int seenAfterMs = 0;               // discovery first sees the desk this long after it starts
    bool writeNotConnected = false;    // FE61 writes answer "Not connected", the link stays
};

inline constexpr const char* kControlPath = "/org/desksim";
inline constexpr const char* kControlIface = "org.desksim.Control1";

struct FakeBluezOptions {
    bool adapter = true;
    bool powered = true;
    int powerAfterMs = -1;    // Powered turns true this long after start
    int adapterAfterMs = -1;  // the adapter appears (powered) this long after start
    std::vector<FakeDeskOptions> desks;
    bool verbose = false;
};

// The command line of desksim-bluez; an error text for bad input.
std::variant<FakeBluezOptions, std::string> parseFakeBluezOptions(
    const std::vector<std::string>& args);
extern const char* const kFakeBluezUsage;

class FakeBluez {
public:
    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS) and owns org.bluez.
    explicit FakeBluez(FakeBluezOptions options);
    ~FakeBluez();
    FakeBluez(const FakeBluez&) = delete;
    FakeBluez& operator=(const FakeBluez&) = delete;

    // Serves until stop(); stop() is safe from any thread and from a signal handler.
    void run();
    void stop();

    // Runs the task on the serving thread.
    void post(std::function<void()> task);
    // On the serving thread: puts the value on the desk's FE62 as if the desk
    // had notified it; false when nobody listens.
    bool notifyValue(const std::string& address, const Bytes& value);
    SimDesk* desk(const std::string& address);

private:
    struct Device;
    using Task = std::function<void()>;

    void after(int ms, Task task);
    void runDue();
    void log(const std::string& line) const;

    void addAdapter();
    void setPowered(bool powered);
    void addDevice(Device& d);
    void startDiscovery(sdbus::MethodCall call);
    void stopDiscovery(sdbus::MethodCall call);
    void discoveryTick(int generation);

    void connect(Device& d, sdbus::MethodCall call);
    void establishLink(Device& d, sdbus::MethodCall call);
    void disconnect(Device& d, sdbus::MethodCall call);
    void addControl();
    void setAway(sdbus::MethodCall call);
    void written(sdbus::MethodCall call);
    Device* device(const std::string& address);
    void resolveServices(Device& d);
    void dropLink(Device& d);
    void addGatt(Device& d);
    std::unique_ptr<sdbus::IObject> addService(Device& d, const std::string& path,
                                               const std::string& uuid);
    sdbus::IObject& addCharacteristic(Device& d, const std::string& path,
                                      const std::string& service, const std::string& uuid,
                                      std::vector<std::string> flags,
                                      std::optional<Bytes> readable);
    void changed(sdbus::IObject& object, const char* iface, std::vector<std::string> names);

    FakeBluezOptions options_;
    std::unique_ptr<sdbus::IConnection> bus_;
    std::unique_ptr<sdbus::IObject> root_;
    std::unique_ptr<sdbus::IObject> adapter_;
    std::unique_ptr<sdbus::IObject> control_;
    bool powered_ = false;
    bool discovering_ = false;
    Clock::time_point discoveryStart_{};
    int discoveryGeneration_ = 0;
    std::set<std::string> discoverers_;
    std::vector<std::unique_ptr<Device>> devices_;

    int wakeFd_ = -1;
    std::atomic<bool> quit_{false};
    std::mutex tasksMu_;
    std::vector<Task> tasks_;
    std::multimap<Clock::time_point, Task> timers_;
};

}  // namespace desksim
