#pragma once
/*
 * hap: a HomeKit Accessory Protocol (IP) accessory server for one bridge device.
 *
 * Conventions shared by every type here:
 * - Threads: a running Server owns one thread that accepts, reads, writes and
 *   answers every connection, and calls the DeviceDelegate; Avahi announces on
 *   a thread of its own. Characteristic::value() and setValue() may be called
 *   from any thread; everything else belongs to the thread that made it.
 * - Ownership: accessories, services and characteristics are shared; identity
 *   (the pointer) is what a delegate compares, so objects of an earlier Device
 *   never match those of a newer one. A Device keeps its accessories, store and
 *   delegate alive; a Server keeps its Device alive until it stops.
 * - Failure: Server::start returns nothing and fills the error text (context
 *   prefixes joined by ": ") when the server cannot serve; nothing throws across
 *   this interface. Faults of peers (bad requests, failed pairings) are answered
 *   on the wire and never reach the caller.
 * - Persistence: the PairingStore keeps the accessory's identity, its long-term
 *   key and the controllers' pairings in one JSON file (mode 0600, replaced
 *   atomically through a temporary file beside it); a damaged file is moved
 *   aside (still 0600) and the device starts unpaired. Loading narrows a file
 *   that others may read and removes temporaries a crash left behind.
 * - The setup code is held in memory only and never written out or logged.
 * - Diagnostics are lines on standard output beginning with "[hap] ".
 */

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace hap {

enum class Format { Bool, UInt8, String };
using Value = std::variant<std::monostate, bool, std::uint8_t, std::string>;

enum Permission : unsigned { PairedRead = 1, PairedWrite = 2, Events = 4 };

// What a characteristic is; type is the short form of an Apple-defined UUID ("7C").
struct CharacteristicSpec {
    std::string type;
    Format format = Format::Bool;
    unsigned permissions = 0;
    std::string description;
    std::string unit;  // "percentage" or empty
    std::optional<int> minValue, maxValue, minStep;
    std::vector<int> validValues;
};

namespace detail {
class EventHub;
struct Access;
}  // namespace detail

class Characteristic {
public:
    Characteristic(CharacteristicSpec spec, Value initial);
    const CharacteristicSpec& spec() const { return spec_; }
    std::uint64_t iid() const { return iid_; }

    Value value() const;
    // Stores the value; when it differs from the one before, the controllers
    // that subscribed to it are notified.
    void setValue(Value value);

private:
    friend struct detail::Access;
    CharacteristicSpec spec_;
    std::uint64_t iid_ = 0;
    mutable std::mutex mutex_;
    Value value_;
    std::shared_ptr<detail::EventHub> hub_;
};

class Service {
public:
    Service(std::string type, std::vector<std::shared_ptr<Characteristic>> characteristics);
    const std::string& type() const { return type_; }
    std::uint64_t iid() const { return iid_; }
    const std::vector<std::shared_ptr<Characteristic>>& characteristics() const {
        return characteristics_;
    }

private:
    friend struct detail::Access;
    std::string type_;
    std::uint64_t iid_ = 0;
    std::vector<std::shared_ptr<Characteristic>> characteristics_;
};

struct AccessoryInformation {
    std::string name;
    std::string serialNumber;
    std::string manufacturer;
    std::string model;
    std::string firmwareRevision;
};

class Accessory {
public:
    // The accessory-information service first, then the given services.
    Accessory(const AccessoryInformation& information,
              std::vector<std::shared_ptr<Service>> services = {});
    virtual ~Accessory() = default;
    std::uint64_t aid() const { return aid_; }
    const AccessoryInformation& information() const { return information_; }
    const std::vector<std::shared_ptr<Service>>& services() const { return services_; }

private:
    friend struct detail::Access;
    AccessoryInformation information_;
    std::uint64_t aid_ = 0;
    std::vector<std::shared_ptr<Service>> services_;
};

// A window covering: current and target position (whole percent, 0 to 100) and
// position state (0 closing, 1 opening, 2 stopped).
class WindowCovering : public Accessory {
public:
    explicit WindowCovering(const AccessoryInformation& information);
    std::shared_ptr<Service> windowCovering;
    std::shared_ptr<Characteristic> currentPosition;
    std::shared_ptr<Characteristic> targetPosition;
    std::shared_ptr<Characteristic> positionState;

private:
    WindowCovering(const AccessoryInformation& information, std::shared_ptr<Service> service);
};

class Switch : public Accessory {
public:
    explicit Switch(const AccessoryInformation& information);
    std::shared_ptr<Service> switchService;
    std::shared_ptr<Characteristic> on;

private:
    Switch(const AccessoryInformation& information, std::shared_ptr<Service> service);
};

// The file that keeps the accessory's identity and its pairings.
class PairingStore {
public:
    explicit PairingStore(std::string path);
    ~PairingStore();
    const std::string& path() const { return path_; }

private:
    friend struct detail::Access;
    struct State;
    std::string path_;
    std::unique_ptr<State> state_;
};

class DeviceDelegate {
public:
    virtual ~DeviceDelegate() = default;
    // A controller wrote a value (already stored in the characteristic).
    // Runs on the server's thread.
    virtual void characteristicWritten(const std::shared_ptr<Accessory>&,
                                       const std::shared_ptr<Service>&,
                                       const std::shared_ptr<Characteristic>&, const Value&) {}
};

// A HomeKit bridge: accessory 1 is the bridge itself, the given accessories
// follow as 2, 3, ... in list order.
class Device {
public:
    Device(const AccessoryInformation& bridgeInformation, std::string setupCode,
           std::shared_ptr<PairingStore> store,
           std::vector<std::shared_ptr<Accessory>> accessories);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    void setDelegate(std::shared_ptr<DeviceDelegate> delegate);
    const std::vector<std::shared_ptr<Accessory>>& accessories() const { return accessories_; }
    const std::string& name() const;

private:
    friend struct detail::Access;
    std::string setupCode_;
    std::shared_ptr<PairingStore> store_;
    std::vector<std::shared_ptr<Accessory>> accessories_;  // the bridge first
    std::shared_ptr<detail::EventHub> hub_;
    std::mutex delegateMutex_;
    std::shared_ptr<DeviceDelegate> delegate_;
};

struct ServerOptions {
    // A pair-setup that makes no progress this long loses its slot and its
    // connection, so that a controller that stops half way blocks nobody.
    std::chrono::milliseconds pairSetupTimeout{30000};
    // Open connections at most (a home's controllers keep a few each). A new
    // one beyond it takes the place of the oldest that has not passed
    // pair-verify, so that idle or hostile peers cannot lock out a paired
    // controller; when every one has, the new one is closed at once.
    std::size_t maxConnections = 32;
};

class Server {
public:
    // Binds the port (0: the system picks one), loads the store and starts
    // serving and announcing. Nothing, with the reason in error, on failure.
    static std::unique_ptr<Server> start(std::shared_ptr<Device> device, std::uint16_t port,
                                         std::string& error, ServerOptions options = {});
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // Ends serving and announcing and closes every connection; idempotent.
    void stop();

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace hap
