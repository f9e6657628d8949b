/*
 * Builds the attribute model that the server publishes. A characteristic keeps its spec and a
 * value under its own mutex; every change goes through storeFromController, which notifies the
 * device's EventHub only when the value really changed. Accessories always get an information
 * service placed ahead of their own services. WindowCovering and Switch come with ready-made
 * services and keep handles to the characteristics inside them. Device puts a bridge accessory
 * first, then numbers every accessory, service and characteristic and links each characteristic to
 * one shared hub.
 */
#include "hap/Hap.h"
#include "hap/Internal.h"
#include "hap/Store.h"

namespace hap {
namespace {

// Only type, format and permissions are set; unit, limits and valid values keep their defaults
// unless the caller fills them in.
CharacteristicSpec makeSpec(const char* type, Format format, unsigned permissions) {
    CharacteristicSpec spec;
    spec.type = type;
    spec.format = format;
    spec.permissions = permissions;
    return spec;
}

// Read-only string characteristic for a paired controller, without events.
std::shared_ptr<Characteristic> text(const char* type, const std::string& value) {
    return std::make_shared<Characteristic>(makeSpec(type, Format::String, PairedRead), value);
}

// The identify characteristic can only be written and starts with an empty Value.
std::shared_ptr<Service> informationService(const AccessoryInformation& info) {
    auto identify =
        std::make_shared<Characteristic>(makeSpec("14", Format::Bool, PairedWrite), Value{});
    return std::make_shared<Service>(
        "3E", std::vector{identify, text("20", info.manufacturer), text("21", info.model),
                          text("23", info.name), text("30", info.serialNumber),
                          text("52", info.firmwareRevision)});
}

// UInt8 percentage limited to 0..100 in steps of 1, starting at 0.
std::shared_ptr<Characteristic> percent(const char* type, unsigned permissions) {
    auto spec = makeSpec(type, Format::UInt8, permissions);
    spec.unit = "percentage";
    spec.minValue = 0;
    spec.maxValue = 100;
    spec.minStep = 1;
    return std::make_shared<Characteristic>(spec, Value{std::uint8_t{0}});
}

// Only 0, 1 and 2 are accepted, and the value starts at 2.
std::shared_ptr<Characteristic> makePositionState() {
    auto spec = makeSpec("72", Format::UInt8, PairedRead | Events);
    spec.minValue = 0;
    spec.maxValue = 2;
    spec.minStep = 1;
    spec.validValues = {0, 1, 2};
    return std::make_shared<Characteristic>(spec, Value{std::uint8_t{2}});
}

}  // namespace

Characteristic::Characteristic(CharacteristicSpec spec, Value initial)
    : spec_(std::move(spec)), value_(std::move(initial)) {}

// Returns a copy made under the lock, so a caller never sees a value that another thread is
// halfway through replacing.
Value Characteristic::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

// Origin 0 marks a change made by the program rather than by a controller's connection.
void Characteristic::setValue(Value value) {
    detail::Access::storeFromController(*this, value, 0);
}

// The hub pointer is copied under the lock and called after the lock is released, so a listener
// that calls value() during the notification does not block on the same mutex. Storing a value
// equal to the current one returns early and raises no event.
void detail::Access::storeFromController(Characteristic& c, Value value, std::uint64_t origin) {
    std::shared_ptr<EventHub> hub;
    {
        std::lock_guard lock(c.mutex_);
        if (c.value_ == value) return;  // controllers hear of changes only
        c.value_ = std::move(value);
        hub = c.hub_;
    }
    // Before a Device has linked the characteristic to its hub, the change is stored silently.
    if (hub) hub->changed(&c, origin);
}

Service::Service(std::string type, std::vector<std::shared_ptr<Characteristic>> characteristics)
    : type_(std::move(type)), characteristics_(std::move(characteristics)) {}

Accessory::Accessory(const AccessoryInformation& information,
                     std::vector<std::shared_ptr<Service>> services)
    : information_(information) {
    // Putting the information service first gives it iid 1 when Device numbers the services.
    services_.push_back(informationService(information));
    for (auto& s : services) services_.push_back(std::move(s));
}

WindowCovering::WindowCovering(const AccessoryInformation& information)
    : WindowCovering(information,
                     std::make_shared<Service>(
                         "8C", std::vector{percent("6D", PairedRead | Events),
                                           percent("7C", PairedRead | PairedWrite | Events),
                                           makePositionState()})) {}

// The service must hold at least three characteristics, in the order current position, target
// position, position state, because they are taken by index.
WindowCovering::WindowCovering(const AccessoryInformation& information,
                               std::shared_ptr<Service> service)
    : Accessory(information, {service}),
      windowCovering(service),
      currentPosition(service->characteristics()[0]),
      targetPosition(service->characteristics()[1]),
      positionState(service->characteristics()[2]) {}

Switch::Switch(const AccessoryInformation& information)
    : Switch(information,
             std::make_shared<Service>(
                 "49", std::vector{std::make_shared<Characteristic>(
                           makeSpec("25", Format::Bool, PairedRead | PairedWrite | Events),
                           Value{false})})) {}

// The service must hold at least one characteristic; index 0 becomes `on`.
Switch::Switch(const AccessoryInformation& information, std::shared_ptr<Service> service)
    : Accessory(information, {service}),
      switchService(service),
      on(service->characteristics()[0]) {}

// Access::store hands this state out as a PairingState reference.
struct PairingStore::State : detail::PairingState {};

PairingStore::PairingStore(std::string path)
    : path_(std::move(path)), state_(std::make_unique<State>()) {}
PairingStore::~PairingStore() = default;

detail::PairingState& detail::Access::store(PairingStore& s) {
    return *s.state_;
}

Device::Device(const AccessoryInformation& bridgeInformation, std::string setupCode,
               std::shared_ptr<PairingStore> store,
               std::vector<std::shared_ptr<Accessory>> accessories)
    : setupCode_(std::move(setupCode)),
      store_(std::move(store)),
      hub_(std::make_shared<detail::EventHub>()) {
    // The bridge carries the protocol-information service (version) besides its
    // own information.
    auto version = text("37", "1.1.0");
    accessories_.push_back(std::make_shared<Accessory>(
        bridgeInformation, std::vector{std::make_shared<Service>("A2", std::vector{version})}));
    for (auto& a : accessories) accessories_.push_back(std::move(a));

    // Example: the bridge gets aid 1 and the first accessory the program passes gets aid 2. Inside
    // the bridge, the information service gets iid 1 and its six characteristics get 2 to 7; the
    // version service gets 8 and its characteristic gets 9. The iid count starts again at 1 for
    // each accessory.
    std::uint64_t aid = 1;
    for (auto& accessory : accessories_) {
        detail::Access::setAid(*accessory, aid++);
        std::uint64_t iid = 1;
        for (auto& service : accessory->services()) {
            detail::Access::setIid(*service, iid++);
            for (auto& c : service->characteristics()) {
                detail::Access::setIid(*c, iid++);
                // Every characteristic of the device shares this one hub, so a Server attached to
                // it hears about all of them.
                detail::Access::setHub(*c, hub_);
            }
        }
    }
}

Device::~Device() = default;

// The delegate is swapped under delegateMutex_.
void Device::setDelegate(std::shared_ptr<DeviceDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

// The name comes from accessories_.front(), which is always the bridge pushed by the constructor.
const std::string& Device::name() const {
    return accessories_.front()->information().name;
}

}  // namespace hap
