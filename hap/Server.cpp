// The server's thread: one poll loop over the listening socket, a wake-up
// eventfd and every connection. Requests are answered, the delegate is called
// and events are sent on this thread; other threads only queue changed
// characteristics (under pendingMutex) and wake it. stop() sets the flag, wakes
// the loop and joins it, then stops the Avahi thread. When accepting fails for
// want of descriptors or memory, the loop leaves the listener alone for a
// moment: it stays readable, and polling it at once would spin the thread.

#include "hap/Announcer.h"
#include "hap/Connection.h"
#include "hap/Internal.h"
#include "hap/Log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

namespace hap {

using namespace detail;

namespace {

constexpr std::size_t kMaxPendingOutput = 1 << 20;
// Long enough not to fill the log or the processor while descriptors are used
// up, short enough that the controllers queued meanwhile are barely delayed.
constexpr std::chrono::milliseconds kAcceptPause{200};

using Clock = std::chrono::steady_clock;

// Whole milliseconds until `when`, rounded up (poll must not wake before it).
int millisecondsUntil(Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// A dual-stack listener when IPv6 is there, else IPv4.
Fd listenOn(std::uint16_t port, std::uint16_t& bound, std::string& error) {
    Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1, zero = 0;
    if (fd.get() >= 0) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(port);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    }
    if (fd.get() < 0) {
        fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) {
            error = errnoText("socket");
            return Fd();
        }
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            error = errnoText(("bind port " + std::to_string(port)).c_str());
            return Fd();
        }
    }
    if (::listen(fd.get(), 16) != 0) {
        error = errnoText("listen");
        return Fd();
    }
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &size);
    bound = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return fd;
}

}  // namespace

struct Server::Impl : ConnectionHost, EventListener {
    struct Peer {
        Fd fd;
        std::unique_ptr<Connection> connection;
        Bytes output;
    };

    std::shared_ptr<Device> device_;
    ServerOptions options;
    Store store_;
    PairingGate gate_;
    Fd listener, wake;
    std::uint16_t port = 0;
    std::map<std::uint64_t, Peer> peers;  // ordered by id: oldest first
    std::uint64_t nextId = 1;
    std::map<const Characteristic*, std::uint64_t> aidOf;
    std::unique_ptr<Announcer> announcer;
    std::thread thread;
    std::atomic<bool> stopping{false};
    bool stopped = false;
    // While set, the listener is not polled (accepting failed for want of
    // resources); acceptFailing lasts until an accept succeeds again.
    std::optional<Clock::time_point> acceptPausedUntil;
    bool acceptFailing = false;

    // Changed characteristics and the controller whose write changed them (none
    // for the program's own changes, or when changes of several met).
    std::mutex pendingMutex;
    std::map<const Characteristic*, std::optional<std::string>> pending;

    Impl(std::shared_ptr<Device> d, ServerOptions o)
        : device_(std::move(d)), options(o), store_(Access::store(*device_)) {
        for (const auto& a : device_->accessories())
            for (const auto& s : a->services())
                for (const auto& c : s->characteristics()) aidOf[c.get()] = a->aid();
    }

    // ConnectionHost
    Device& device() override { return *device_; }
    Store& store() override { return store_; }
    PairingGate& gate() override { return gate_; }

    void written(Connection&, const Found& found, const Value& value) override {
        if (auto delegate = Access::delegate(*device_))
            delegate->characteristicWritten(found.accessory, found.service, found.characteristic,
                                            value);
    }

    void pairingsChanged(const std::vector<std::string>& removed) override {
        for (auto& [id, peer] : peers)
            if (peer.connection->verified() &&
                std::find(removed.begin(), removed.end(), peer.connection->controller()) !=
                    removed.end())
                peer.connection->close();
        if (announcer) announcer->update(announcement());
    }

    // EventListener, any thread. A controller's write arrives on the server's
    // thread (origin is its connection); the program's changes have origin 0.
    void characteristicChanged(const Characteristic* c, std::uint64_t origin) override {
        std::optional<std::string> writer;
        if (origin != 0)
            if (auto it = peers.find(origin); it != peers.end())
                writer = it->second.connection->controller();
        {
            std::lock_guard lock(pendingMutex);
            auto [it, added] = pending.emplace(c, writer);
            if (!added && it->second != writer) it->second.reset();
        }
        poke();
    }

    void poke() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
    }

    Announcement announcement() {
        return {device_->name(),
                port,
                store_.configNumber(),
                store_.deviceId(),
                device_->accessories().front()->information().model,
                store_.paired(),
                2};
    }

    void run();
    void accept();
    void acceptFailed(int error);
    void queue(Peer& peer);
    void readFrom(Peer& peer);
    void writeTo(Peer& peer);
    void dispatchEvents();
    int pollTimeout() const;
    void endStalledPairSetup();
};

// Milliseconds until the running pair-setup stalls or the pause of the
// listener ends, whichever comes first; -1 when neither is pending.
int Server::Impl::pollTimeout() const {
    std::optional<Clock::time_point> next = acceptPausedUntil;
    if (gate_.owner) {
        const auto stall = gate_.progress + options.pairSetupTimeout;
        if (!next || stall < *next) next = stall;
    }
    return next ? millisecondsUntil(*next) : -1;
}

void Server::Impl::endStalledPairSetup() {
    if (!gate_.owner || millisecondsUntil(gate_.progress + options.pairSetupTimeout) != 0) return;
    if (auto it = peers.find(*gate_.owner); it != peers.end()) it->second.connection->close();
    gate_.owner.reset();
    log("pair-setup abandoned: no progress for " +
        std::to_string(options.pairSetupTimeout.count()) + " ms");
}

void Server::Impl::accept() {
    while (true) {
        Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.get() < 0) return acceptFailed(errno);
        acceptFailing = false;
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (peers.size() >= options.maxConnections) {
            // Make room by dropping the oldest connection that never verified, so
            // that idle or hostile peers cannot lock out a paired controller.
            auto victim = std::find_if(peers.begin(), peers.end(),
                                       [](auto& p) { return !p.second.connection->verified(); });
            if (victim == peers.end()) continue;  // fd closes
            peers.erase(victim);
        }
        const std::uint64_t id = nextId++;
        peers.emplace(id, Peer{std::move(fd), std::make_unique<Connection>(*this, id), {}});
    }
}

void Server::Impl::acceptFailed(int error) {
    switch (error) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            acceptPausedUntil = Clock::now() + kAcceptPause;
            // One line for the whole shortage, however many pauses it takes.
            if (!std::exchange(acceptFailing, true))
                log("accept failed: " + std::string(std::strerror(error)) +
                    "; trying again every " + std::to_string(kAcceptPause.count()) + " ms");
            return;
        default:
            // Nothing queued any more, or a peer that gave up on the way: the
            // listener wakes the loop again when the next one comes.
            return;
    }
}

// Moves the connection's answers to the peer's unsent output.
void Server::Impl::queue(Peer& peer) {
    if (!peer.connection->hasOutput()) return;
    if (peer.output.empty()) {
        peer.output = peer.connection->takeOutput();
        return;
    }
    const Bytes out = peer.connection->takeOutput();
    peer.output.insert(peer.output.end(), out.begin(), out.end());
}

void Server::Impl::readFrom(Peer& peer) {
    char buffer[16384];
    for (int round = 0; round < 4; ++round) {
        const ssize_t n = ::recv(peer.fd.get(), buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            peer.connection->close();
            peer.output.clear();
            return;
        }
        if (n < 0) return;
        peer.connection->receive({buffer, static_cast<std::size_t>(n)});
        queue(peer);
        if (static_cast<std::size_t>(n) < sizeof buffer) return;
    }
}

void Server::Impl::writeTo(Peer& peer) {
    while (!peer.output.empty()) {
        const ssize_t n =
            ::send(peer.fd.get(), peer.output.data(), peer.output.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            peer.connection->close();
            peer.output.clear();
            return;
        }
        peer.output.erase(peer.output.begin(), peer.output.begin() + n);
    }
}

void Server::Impl::dispatchEvents() {
    std::map<const Characteristic*, std::optional<std::string>> changed;
    {
        std::lock_guard lock(pendingMutex);
        changed.swap(pending);
    }
    if (changed.empty()) return;
    for (auto& [id, peer] : peers) {
        auto& connection = *peer.connection;
        if (!connection.verified() || !connection.open()) continue;
        // A controller is not told of its own write, on any of its connections.
        std::vector<std::pair<std::uint64_t, const Characteristic*>> mine;
        for (const auto& [c, writer] : changed)
            if (writer != connection.controller() && connection.subscribed(c))
                mine.emplace_back(aidOf[c], c);
        if (mine.empty()) continue;
        connection.sendEvent(mine);
        queue(peer);
    }
}

void Server::Impl::run() {
    // Named so that the thread can be told apart (top -H, the tests).
    ::pthread_setname_np(::pthread_self(), "hap-server");
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    while (!stopping.load()) {
        if (acceptPausedUntil && millisecondsUntil(*acceptPausedUntil) == 0)
            acceptPausedUntil.reset();
        // poll skips a negative descriptor: the paused listener.
        fds.assign({{acceptPausedUntil ? -1 : listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}});
        ids.clear();
        for (auto& [id, peer] : peers) {
            short events = peer.connection->open() ? POLLIN : 0;
            if (!peer.output.empty()) events |= POLLOUT;
            fds.push_back({peer.fd.get(), events, 0});
            ids.push_back(id);
        }
        if (::poll(fds.data(), fds.size(), pollTimeout()) < 0 && errno != EINTR) {
            log(errnoText("poll"));
            return;
        }
        if (stopping.load()) return;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto n = ::read(wake.get(), &count, sizeof count);
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto it = peers.find(ids[i]);
            if (it == peers.end()) continue;
            if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) readFrom(it->second);
        }
        dispatchEvents();
        endStalledPairSetup();
        for (auto it = peers.begin(); it != peers.end();) {
            auto& peer = it->second;
            writeTo(peer);
            const bool done = !peer.connection->open() && peer.output.empty();
            if (done || peer.output.size() > kMaxPendingOutput)
                it = peers.erase(it);
            else
                ++it;
        }
        if (fds[0].revents & POLLIN) accept();
    }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Server> Server::start(std::shared_ptr<Device> device, std::uint16_t port,
                                      std::string& error, ServerOptions options) {
    if (!device) {
        error = "no device";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(std::move(device), options);
    if (!impl->store_.load(error)) return nullptr;
    if (!impl->store_.noteDatabase(databaseHash(*impl->device_), error)) return nullptr;
    impl->listener = listenOn(port, impl->port, error);
    if (impl->listener.get() < 0) return nullptr;
    impl->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (impl->wake.get() < 0) {
        error = errnoText("eventfd");
        return nullptr;
    }
    impl->announcer = Announcer::start(impl->announcement(), error);
    if (!impl->announcer) return nullptr;
    Access::hub(*impl->device_).attach(impl.get());
    impl->thread = std::thread([i = impl.get()] { i->run(); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
    stop();
}

std::uint16_t Server::port() const {
    return impl_->port;
}

void Server::stop() {
    auto& i = *impl_;
    if (i.stopped) return;
    i.stopped = true;
    Access::hub(*i.device_).detach();
    i.stopping = true;
    i.poke();
    if (i.thread.joinable()) i.thread.join();
    // Only now: the server's thread updates the announcement.
    i.announcer.reset();
    i.peers.clear();
    i.listener.reset();
}

}  // namespace hap
