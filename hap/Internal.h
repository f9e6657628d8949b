#pragma once
// What the layers of the server share behind the public interface: the event
// hub between characteristics and a running server, and access to private parts.

#include "hap/Hap.h"

#include <mutex>

namespace hap::detail {

class EventListener {
public:
    virtual ~EventListener() = default;
    // origin: the connection whose write changed the value, 0 for the program.
    virtual void characteristicChanged(const Characteristic* characteristic,
                                       std::uint64_t origin) = 0;
};

// Connects the characteristics of one Device to the server that serves it,
// if any. The listener is called with the hub's lock held, so detach() returns
// only when no call is running.
class EventHub {
public:
    void attach(EventListener* listener) {
        std::lock_guard lock(mutex_);
        listener_ = listener;
    }
    void detach() { attach(nullptr); }
    void changed(const Characteristic* characteristic, std::uint64_t origin) {
        std::lock_guard lock(mutex_);
        if (listener_) listener_->characteristicChanged(characteristic, origin);
    }

private:
    std::mutex mutex_;
    EventListener* listener_ = nullptr;
};

struct PairingState;

struct Access {
    static void setIid(Characteristic& c, std::uint64_t iid) { c.iid_ = iid; }
    static void setIid(Service& s, std::uint64_t iid) { s.iid_ = iid; }
    static void setAid(Accessory& a, std::uint64_t aid) { a.aid_ = aid; }
    static void setHub(Characteristic& c, std::shared_ptr<EventHub> hub) {
        c.hub_ = std::move(hub);
    }
    // Stores a controller's write; the hub tells the server who wrote it.
    static void storeFromController(Characteristic& c, Value value, std::uint64_t origin);
    static PairingState& store(PairingStore& s);
    static PairingStore& store(Device& d) { return *d.store_; }
    static const std::string& setupCode(const Device& d) { return d.setupCode_; }
    static EventHub& hub(Device& d) { return *d.hub_; }
    static std::shared_ptr<DeviceDelegate> delegate(Device& d) {
        std::lock_guard lock(d.delegateMutex_);
        return d.delegate_;
    }
};

}  // namespace hap::detail
