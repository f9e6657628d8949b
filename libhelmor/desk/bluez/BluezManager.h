#pragma once
// The process-wide link to BlueZ: one system-bus connection whose event loop
// runs on the thread "bt_queue", a mirror of BlueZ's objects kept up to date
// from its signals, the one-shot "powered on" event, the running scan's
// callback, the pending connects and the notification sinks of connected desks.
// Callers' threads only read the mirror, send calls and wait on result slots.

#include <sdbus-c++/sdbus-c++.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desk/Transport.h"
#include "desk/bluez/ResultSlot.h"

namespace helmor::bluez {

inline constexpr const char* kService = "org.bluez";
inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kGattServiceIface = "org.bluez.GattService1";
inline constexpr const char* kGattCharIface = "org.bluez.GattCharacteristic1";

// How long one BlueZ step (a call, a read, a wait for a property) may take.
inline constexpr auto kStepLimit = std::chrono::seconds(10);

// Where FE62 values go; the connection swaps the callback, bt_queue reads it.
struct NotifySink {
    std::mutex mu;
    NotifyCallback callback;
};

struct GattCharacteristic {
    std::string path;
    std::string uuid;
};

struct GattService {
    std::string path;
    std::string uuid;
    std::vector<GattCharacteristic> characteristics;  // in handle order
};

class BluezManager {
public:
    // Created on the first call and kept for the rest of the process.
    static BluezManager& get();

    BluezManager(const BluezManager&) = delete;
    BluezManager& operator=(const BluezManager&) = delete;

    // Success once any adapter has reported Powered; waits up to 10 s for that.
    Error ensureEnabled();

    // Scan bookkeeping: at most one scan per process. endScan returns once no
    // result is in delivery any more.
    Error beginScan(ScanCallback callback);
    void endScan();
    // Discovery for desks (FE60 over LE), shared by every scan and connect of
    // the process: the first holder starts it, the last one stops it. BlueZ
    // keeps one discovery per bus client and the process is one client, so
    // nobody may stop the discovery that another still needs.
    Error holdDiscovery();
    void releaseDiscovery();

    // Mirror queries.
    std::optional<std::string> devicePath(const std::string& address) const;
    // Waits until BlueZ has an object for the device, e.g. found by discovery.
    std::optional<std::string> waitDevicePath(const std::string& address,
                                              Clock::time_point deadline);
    bool deviceConnected(const std::string& path) const;
    // Waits until the device's link is up and the characteristic is there.
    // Only the mirror is consulted on bt_queue, which cannot wait for itself.
    bool waitWritable(const std::string& devicePath, const std::string& charPath,
                      Clock::time_point deadline);
    // Waits until BlueZ reports the device's services resolved.
    bool waitServicesResolved(const std::string& path, Clock::time_point deadline);
    std::vector<GattService> services(const std::string& devicePath) const;

    // Pending connects, keyed by the canonical address.
    void addPending(const std::string& address, std::shared_ptr<ResultSlot<Error>> slot);
    void removePending(const std::string& address, const std::shared_ptr<ResultSlot<Error>>& slot);
    void completePending(const std::string& address, const Error& outcome);
    void linkDown(const std::string& address);

    // Asks BlueZ to take the device's link down. BlueZ answers at once but
    // keeps the link for a while, and a Connect meanwhile answers success on
    // that dying link: waitLinkReleased waits until the link asked to go down
    // is gone.
    Error requestDisconnect(const std::string& devicePath);
    bool waitLinkReleased(const std::string& devicePath, Clock::time_point deadline);
    // A link this process made (claimLink after its Connect) is its own until it
    // drops. Any other link may be one that another program on the machine has
    // just let go of, which BlueZ takes down a little later, and which its
    // Connect answers success on: waitForeignLinkGone waits until the device
    // has no link or one of our own, false at the deadline.
    void claimLink(const std::string& devicePath);
    bool waitForeignLinkGone(const std::string& devicePath, Clock::time_point deadline);

    bool onBusThread() const;

    void addNotifySink(const std::string& charPath, std::shared_ptr<NotifySink> sink);
    void removeNotifySink(const std::string& charPath, const std::shared_ptr<NotifySink>& sink);

    // Calls on BlueZ objects. The reply handler runs on bt_queue.
    using ArgWriter = std::function<void(sdbus::MethodCall&)>;
    using ReplyHandler = std::function<void(sdbus::MethodReply* reply, const Error& error)>;
    Error callAsync(const std::string& path, const char* iface, const char* method,
                    const ArgWriter& args, Duration busTimeout, ReplyHandler onReply);
    // The same with the D-Bus error itself, for callers that tell errors apart by name.
    using RawReplyHandler =
        std::function<void(sdbus::MethodReply* reply, const sdbus::Error* error)>;
    Error callAsyncRaw(const std::string& path, const char* iface, const char* method,
                       const ArgWriter& args, Duration busTimeout, RawReplyHandler onReply);
    // A call whose answer nobody waits for.
    Error send(const std::string& path, const char* iface, const char* method,
               const ArgWriter& args);
    // Waits for the answer up to the limit: "timeout on <step> after <limit>".
    Error call(const std::string& path, const char* iface, const char* method,
               const ArgWriter& args, Duration limit, const std::string& step);
    Result<Bytes> readValue(const std::string& charPath, Duration limit, const std::string& step);

private:
    BluezManager();
    ~BluezManager() = default;
    template <class T>
    friend union Immortal;

    struct Device {
        std::string address;
        std::string name;
        std::vector<std::string> uuids;
        std::int16_t rssi = 0;
        bool connected = false;
        bool servicesResolved = false;
    };
    struct Objects {
        std::map<std::string, bool> adapters;  // path -> Powered
        std::map<std::string, Device> devices;
        std::map<std::string, GattService> services;  // characteristics left empty here
        std::map<std::string, std::pair<std::string, std::string>>
            characteristics;  // path -> (service, uuid)
    };
    using Properties = std::map<std::string, sdbus::Variant>;
    using Interfaces = std::map<std::string, Properties>;

    void start();
    void stopLoopAtExit();
    void loadObjects();
    void onInterfacesAdded(sdbus::Message& msg);
    void onInterfacesRemoved(sdbus::Message& msg);
    void onPropertiesChanged(sdbus::Message& msg);
    void addInterfaces(const std::string& path, const Interfaces& interfaces);
    void updateDevice(const std::string& path, const Properties& changed);
    void reportDiscovery(const std::string& path);
    void deliverValue(const std::string& charPath, Bytes value);
    void firePoweredIfAny();
    std::optional<std::string> scanAdapter() const;
    std::optional<std::string> devicePathLocked(const std::string& address) const;
    sdbus::IProxy& proxy(const std::string& path);

    Error startError_;
    std::unique_ptr<sdbus::IConnection> bus_;
    std::vector<sdbus::Slot> matches_;
    std::thread loop_;

    mutable std::mutex objectsMu_;
    std::condition_variable objectsChanged_;
    Objects objects_;
    bool loaded_ = false;
    // Devices whose link we asked to go down and that BlueZ still reports up.
    std::set<std::string> goingDown_;
    // Devices whose current link came from a Connect of this process.
    std::set<std::string> ownLinks_;

    std::mutex poweredMu_;
    std::condition_variable poweredCv_;
    bool powered_ = false;

    std::mutex scanMu_;
    std::condition_variable scanIdle_;
    ScanCallback scanCB_;
    std::optional<std::string> scanFilter_;
    int scanResultsInDelivery_ = 0;

    // Held during the D-Bus calls, so that a stop and a start never cross.
    std::mutex discoveryMu_;
    int discoveryHolders_ = 0;
    std::string discoveryAdapter_;

    struct Pending {
        std::shared_ptr<ResultSlot<Error>> slot;
        // The device was still connected when the connect began: the next
        // Connected=false is that old link going down, not this attempt failing.
        bool oldLinkUp = false;
    };
    std::mutex pendingMu_;
    std::map<std::string, Pending> pending_;
    // Orders link-state changes against the start of a connect.
    std::mutex linkMu_;

    std::mutex sinksMu_;
    std::map<std::string, std::shared_ptr<NotifySink>> sinks_;

    std::mutex proxiesMu_;
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
};

}  // namespace helmor::bluez
