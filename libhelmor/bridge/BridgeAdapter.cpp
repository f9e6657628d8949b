/*
 * Lets the desk layer reach desks through a remote bridge's HTTP client. connect finds or
 * registers the device, waits for it to be connected, checks for the desk service, opens a
 * BridgeConnection and reads identity characteristics. A BridgeConnection owns one event stream at
 * a time. live reopens that stream when it has ended, with one thread reopening while the others
 * wait, and open resubscribes to notifications on each new stream. scan first reports desks the
 * bridge already holds connected, then polls the bridge's scan results until the duration ends.
 */
#include "bridge/BridgeAdapter.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "client/Client.h"

namespace helmor::bridge {
namespace {

using client::Deadline;
using client::Failure;
using client::Outcome;

constexpr auto kWriteLimit = std::chrono::seconds(5);
constexpr auto kIdentityReadLimit = std::chrono::seconds(2);
constexpr auto kScanPoll = std::chrono::milliseconds(500);

bool hasDeskService(const std::vector<client::Service>& services) {
    for (const auto& s : services)
        if (s.uuid == uuid::kDeskService) return true;
    return false;
}

// mu_ guards s_, notify_, closed_ and reopening_; client calls and stream requests run outside it.
class BridgeConnection : public Connection {
public:
    BridgeConnection(client::Client c, std::string id)
        : client_(std::move(c)), id_(std::move(id)) {}
    // Closing on destruction ends the stream even when disconnect was never called.
    ~BridgeConnection() override { (void)disconnect(); }

    Failure open(Deadline deadline);
    Outcome<std::string> read(Deadline deadline, const char* characteristic);

    Error writeCommand(const Bytes& frame) override;
    Error enableNotifications(NotifyCallback callback) override;
    Error disconnect() override;

private:
    Outcome<std::shared_ptr<client::Stream>> live(Deadline deadline);
    void onEvent(const client::Event& event);

    const client::Client client_;
    const std::string id_;
    std::mutex mu_;
    std::condition_variable reopened_;
    std::shared_ptr<client::Stream> s_;
    NotifyCallback notify_;
    bool closed_ = false;
    bool reopening_ = false;  // one thread opens a new stream, the others wait for it
};

// Opens a new stream and makes it the current one, closing the one it replaces outside the lock.
Failure BridgeConnection::open(Deadline deadline) {
    auto opened = client_.Stream(deadline, id_, [this](const client::Event& e) { onEvent(e); });
    if (!opened.ok()) return opened.failure.wrap("bridge: open stream");
    std::shared_ptr<client::Stream> stream = std::move(opened.value);
    std::shared_ptr<client::Stream> old;
    bool subscribe = false;
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            // Disconnected meanwhile: this stream must not outlive the connection.
            old = stream;
        } else {
            old = std::exchange(s_, stream);
            subscribe = static_cast<bool>(notify_);
        }
    }
    // Only the closed branch sets old to the new stream, so this comparison detects it.
    if (old == stream) {
        (void)stream->Close();
        return Failure::streamClosed();
    }
    if (old) (void)old->Close();
    // A new stream carries no subscription, so when a callback is registered it is renewed here
    // and notifications survive a reopen.
    if (!subscribe) return {};
    return stream->request(deadline, "subscribe", uuid::kResponse, {}, false).failure;
}

// Returns the current stream while it is not done. Otherwise exactly one caller reopens it, and
// the rest wait on reopened_ until that finishes or the deadline passes.
Outcome<std::shared_ptr<client::Stream>> BridgeConnection::live(Deadline deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (closed_) return Failure::streamClosed();
        if (s_ && !s_->Done()) return s_;
        if (!reopening_) break;
        // The predicate guards against spurious wakeups. After a failed reopen the waiters loop,
        // and one of them tries again.
        if (!reopened_.wait_until(lock, deadline, [&] { return !reopening_; }))
            return Error("context deadline exceeded");
    }
    reopening_ = true;
    // open takes mu_ itself and may block on the network, so the lock is released around it.
    lock.unlock();
    Failure failure = open(deadline);
    lock.lock();
    reopening_ = false;
    reopened_.notify_all();
    if (failure) return failure;
    // A disconnect during the reopen wins over the new stream.
    if (closed_ || !s_) return Failure::streamClosed();
    return s_;
}

void BridgeConnection::onEvent(const client::Event& event) {
    // Only notifications of the response characteristic reach the callback.
    if (event.Type != "notification" || event.Characteristic != uuid::kResponse) return;
    NotifyCallback notify;
    {
        std::lock_guard lock(mu_);
        notify = notify_;
    }
    // The callback is copied under the lock and run without it, so it may call back into this
    // connection without deadlocking.
    if (notify) notify(event.Data);
}

Error BridgeConnection::writeCommand(const Bytes& frame) {
    const Deadline deadline = Clock::now() + kWriteLimit;
    auto attempt = [&]() -> Failure {
        auto stream = live(deadline);
        if (!stream.ok()) return stream.failure;
        return stream.value->request(deadline, "write", uuid::kCommand, frame, true).failure;
    };
    Failure failure = attempt();
    // A stream that closed under the write gets exactly one retry on a freshly opened stream,
    // within the same 5-second deadline.
    if (failure.isStreamClosed()) failure = attempt();
    return failure.error();
}

Error BridgeConnection::enableNotifications(NotifyCallback callback) {
    {
        std::lock_guard lock(mu_);
        // Stored first so that any stream opened from now on subscribes in open; the request below
        // covers a stream that was already live.
        notify_ = std::move(callback);
    }
    const Deadline deadline = Clock::now() + kWriteLimit;
    auto stream = live(deadline);
    if (!stream.ok()) return stream.failure.error();
    return stream.value->request(deadline, "subscribe", uuid::kResponse, {}, false).failure.error();
}

Error BridgeConnection::disconnect() {
    std::shared_ptr<client::Stream> stream;
    {
        std::lock_guard lock(mu_);
        // After this, live and open report a closed stream, so no call gets a stream any more.
        closed_ = true;
        stream = std::move(s_);
    }
    if (!stream) return {};
    return stream->Close();
}

// The characteristic's bytes are returned unchanged as a string.
Outcome<std::string> BridgeConnection::read(Deadline deadline, const char* characteristic) {
    auto stream = live(deadline);
    if (!stream.ok()) return stream.failure;
    auto result = stream.value->request(deadline, "read", characteristic, {}, false);
    if (!result.ok()) return result.failure;
    return std::string(result.value.data.begin(), result.value.data.end());
}

class BridgeAdapter : public Adapter {
public:
    explicit BridgeAdapter(client::Client c) : Client(std::move(c)) {}

    Result<Connected> connect(const std::string& address, Duration timeout) override;
    Error scan(Duration duration, const ScanCallback& found) override;

    client::Client Client;

private:
    Outcome<client::Device> fetchOrAdd(Deadline deadline, const std::string& address) const;
    static Info identity(BridgeConnection& conn, const client::Device& device, Deadline deadline);
};

Outcome<client::Device> BridgeAdapter::fetchOrAdd(Deadline deadline,
                                                  const std::string& address) const {
    // A 404 means the bridge does not know the address yet, so it is added. Any other failure is
    // returned wrapped.
    auto device = Client.Device(deadline, address);
    if (!device.ok() && device.failure.status() == 404)
        device = Client.AddDevice(deadline, address, "", true);
    if (!device.ok()) return device.failure.wrap("bridge");
    return device;
}

Info BridgeAdapter::identity(BridgeConnection& conn, const client::Device& device,
                             Deadline deadline) {
    Info info;
    info.deviceName = device.name;
    // Each listed characteristic fills the matching field, and a failed read leaves it empty.
    const std::pair<const char*, std::string*> reads[] = {
        {"2a29", &info.manufacturer}, {"2a24", &info.model},       {"2a25", &info.serial},
        {"2a26", &info.firmwareRev},  {"2a27", &info.hardwareRev}, {"2a28", &info.softwareRev}};
    // Each read gets at most 2 seconds and never runs past the connect deadline.
    auto limit = [&] { return std::min(deadline, Clock::now() + kIdentityReadLimit); };
    for (const auto& [characteristic, field] : reads) {
        auto value = conn.read(limit(), characteristic);
        if (value.ok()) *field = value.value;
    }
    auto name = conn.read(limit(), uuid::kName);
    // A non-empty name read from the desk replaces the name the bridge reported.
    if (name.ok() && !name.value.empty()) info.deviceName = name.value;
    return info;
}

Result<Connected> BridgeAdapter::connect(const std::string& address, Duration timeout) {
    const Deadline deadline = Clock::now() + timeout;
    auto device = fetchOrAdd(deadline, address);
    if (!device.ok()) return device.failure.error();
    auto connected = Client.WaitConnected(deadline, device.value.id);
    if (!connected.ok()) return connected.failure.wrap("bridge: waiting for " + address).error();
    auto services = Client.GATT(deadline, connected.value.id);
    if (!services.ok()) return services.failure.wrap("bridge").error();
    if (!hasDeskService(services.value))
        return Error("bridge: " + address + " has no FE60 desk service");
    auto conn = std::make_unique<BridgeConnection>(Client, connected.value.id);
    // On failure the connection is destroyed here, and its destructor disconnects.
    if (auto failure = conn->open(deadline)) return failure.error();
    Info info = identity(*conn, connected.value, deadline);
    return Connected{std::move(conn), std::move(info)};
}

Error BridgeAdapter::scan(Duration duration, const ScanCallback& found) {
    const auto start = Clock::now();
    // HTTP calls get 5 seconds beyond the scan itself to finish.
    const Deadline deadline = start + duration + std::chrono::seconds(5);
    const auto end = start + duration;
    std::set<std::string> reported;
    auto report = [&](const std::string& address, const std::string& name, std::int16_t rssi) {
        // Each address is reported at most once, by whichever source saw it first.
        if (!reported.insert(address).second) return;
        if (found) found(address, name, rssi);
    };

    std::vector<client::Device> devices;
    if (auto f = Client.Do(deadline, "GET", "/api/v1/devices", nullptr, &devices))
        return f.wrap("bridge: list devices").error();
    for (const auto& d : devices) {
        // Devices the bridge already holds connected are reported first, with an RSSI of 0.
        if (d.state != "connected") continue;
        auto services = Client.GATT(deadline, d.id);
        if (services.ok() && hasDeskService(services.value)) report(d.address, d.name, 0);
    }
    // The scan runs for the time that remains after listing, not for the full duration.
    if (auto started = Client.StartScan(deadline, end - Clock::now()); !started.ok())
        return started.failure.wrap("bridge: start scan").error();
    while (Clock::now() < end) {
        client::ScanStatus status;
        if (auto f = Client.Do(deadline, "GET", "/api/v1/scan", nullptr, &status))
            return f.wrap("bridge: scan").error();
        for (const auto& r : status.results)
            if (!reported.count(r.address) && r.HasService(uuid::kDeskService))
                report(r.address, r.name, r.rssi);
        // Polls every 500 ms but never sleeps past the end.
        std::this_thread::sleep_until(std::min(Clock::now() + kScanPoll, end));
    }
    return {};
}

}  // namespace

// Builds the client for baseUrl and apiKey. If the client cannot be made, its error is returned
// and no adapter.
Result<std::unique_ptr<Adapter>> NewAdapter(const std::string& baseUrl, const std::string& apiKey) {
    auto c = client::New(baseUrl, apiKey);
    if (!c.ok()) return c.error;
    return std::unique_ptr<Adapter>(std::make_unique<BridgeAdapter>(std::move(c.value)));
}

}  // namespace helmor::bridge
