/*
 * A HomeKit controller for tests, plus helpers that find this process's listening TCP ports. Impl
 * holds one TCP session: the socket, the bytes received but not yet consumed, the two frame
 * counters and whether pair-verify succeeded. connect() first clears everything through
 * disconnect(), then runs pair-verify as plain HTTP through exchange(), and sets verified only at
 * the end. After that, exchange() seals each request and opens each answer with the controller's
 * session keys. get() and put() go through secure(), which refuses to send before verification and
 * turns the first reply into a status and a JSON body.
 */
#include "HapController.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "HapTestSupport.h"

namespace haptest {

namespace {

using Clock = std::chrono::steady_clock;
// Generous: the machine may be loaded, and a test fails at once anyway when
// the answer is wrong rather than late.
constexpr auto kDeadline = std::chrono::seconds(10);

// The inodes of this process's sockets, as /proc/self/fd names them.
std::set<std::string> socketInodes() {
    std::set<std::string> inodes;
    std::error_code ec;
    // A directory that cannot be read ends the loop with what was gathered so far, because ec
    // stops the iteration instead of throwing.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        // An fd may close between listing and reading its link, and such an entry is skipped.
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
        // A socket's link reads like socket:[12345]; cutting the 8-character prefix and the
        // closing bracket leaves 12345, the inode that the /proc net tables list.
        if (!unreadable && target.starts_with("socket:["))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

}  // namespace

std::set<std::uint16_t> listeningPorts() {
    constexpr const char* kListen = "0A";
    // The net tables list every socket of the network namespace, not only this process's, so a row
    // is kept only when its inode belongs to one of this process's fds.
    const auto mine = socketInodes();
    std::set<std::uint16_t> ports;
    // IPv4 and IPv6 listeners are both gathered, and a port found in both tables appears once in
    // the set.
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // Columns are read by position: the state is the fourth and the inode the tenth,
            // because the queue pair and the timer pair each form one whitespace-free column.
            row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state != kListen || !mine.count(inode)) continue;
            // The local address ends in the port in hex after the colon, so ':1F90' gives 0x1F90,
            // port 8080.
            ports.insert(static_cast<std::uint16_t>(
                std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

std::optional<std::uint16_t> newListeningPort(const std::set<std::uint16_t>& known) {
    std::vector<std::uint16_t> found;
    for (const auto port : listeningPorts())
        if (!known.count(port)) found.push_back(port);
    // More than one new port records a failure, but the smallest of them is still returned, since
    // the set is ordered.
    EXPECT_LE(found.size(), 1u) << "more than one new listening port";
    if (found.empty()) return std::nullopt;
    return found.front();
}

// pairingStore and store live as long as the controller, while everything from fd down belongs to
// one connection and is reset by disconnect().
struct HapController::Impl {
    Controller controller;
    std::shared_ptr<hap::PairingStore> pairingStore;
    std::unique_ptr<hap::detail::Store> store;

    int fd = -1;
    // Per-direction counters for sealFrames and openFrames, which start from zero in each verified
    // session.
    std::uint64_t outCounter = 0, inCounter = 0;
    bool verified = false;
    // Bytes received but not yet consumed by openFrames or by the plain-text parse.
    hap::Bytes received;

    bool sendAll(const std::string& data) {
        for (std::size_t sent = 0; sent < data.size();) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test process; partial sends loop until every byte is out.
            const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Waits for more bytes until the deadline; false when none came.
    bool receiveMore(Clock::time_point deadline) {
        // The remaining time is recomputed on each call, so all reads of one exchange share the
        // one deadline set there.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        std::uint8_t buffer[4096];
        // A return of 0 means the peer closed; that and an error both end the wait with false.
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        received.insert(received.end(), buffer, buffer + n);
        return true;
    }
    // One request, in frames once verified, and its answer.
    std::optional<Reply> exchange(const std::string& request) {
        if (fd < 0) return std::nullopt;
        // Once verified, the request goes out sealed with the write key and outCounter. Before
        // that, as during pair-verify, it goes out as plain HTTP.
        const bool sealed =
            verified && sendAll(text(sealFrames(controller.writeKey(), outCounter, request)));
        if (verified ? !sealed : !sendAll(request)) return std::nullopt;
        const auto deadline = Clock::now() + kDeadline;
        std::string plainText;
        // Bytes already buffered are tried before waiting, so an answer that arrived with an
        // earlier read is parsed without another poll.
        while (true) {
            if (verified) {
                // openFrames works on the shared buffer and inCounter, and a nullopt from it ends
                // the exchange without a reply.
                const auto opened = openFrames(controller.readKey(), inCounter, received);
                if (!opened) return std::nullopt;
                plainText += *opened;
            } else {
                plainText += text(received);
                received.clear();
            }
            // Only the first complete reply is returned. A partial one waits for more bytes until
            // the ten-second deadline runs out.
            if (auto replies = parseReplies(plainText); !replies.empty()) return replies.front();
            if (!receiveMore(deadline)) return std::nullopt;
        }
    }
    HapResponse secure(const std::string& request) {
        EXPECT_TRUE(verified) << "no verified session";
        if (!verified) return {};
        const auto reply = exchange(request);
        if (!reply) return {};
        // An empty body stays JSON null. A non-empty one must be JSON, since nlohmann::json::parse
        // throws on anything else.
        HapResponse response{reply->status, nullptr};
        if (!reply->body.empty()) response.body = nlohmann::json::parse(reply->body);
        return response;
    }
};

HapController::HapController(const std::string& storePath) : impl_(std::make_unique<Impl>()) {
    impl_->pairingStore = std::make_shared<hap::PairingStore>(storePath);
    impl_->store = std::make_unique<hap::detail::Store>(*impl_->pairingStore);
    std::string error;
    // The pairing is written before the server starts, so the server finds this controller already
    // paired as admin.
    EXPECT_TRUE(impl_->store->load(error)) << error;
    EXPECT_TRUE(
        impl_->store->put({impl_->controller.id, impl_->controller.key.publicKey, /*admin=*/true}));
}

HapController::~HapController() {
    disconnect();
}

bool HapController::connect(std::uint16_t port) {
    // Each connection starts from a cleared session: a closed fd, zero counters and an empty
    // buffer.
    disconnect();
    Impl& s = *impl_;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "cannot connect to port " << port;
        disconnect();
        return false;
    }
    // Pair-verify runs while verified is still false, so both of its requests and answers travel
    // as plain HTTP. The chain stops at the first step that yields nothing: no M2, an empty M3 or
    // no M4.
    const auto m2 = s.exchange(
        request("POST", "/pair-verify", text(s.controller.verifyM1()), "application/pairing+tlv8"));
    const auto m3 =
        m2 ? s.controller.verifyM3(hap::Bytes(m2->body.begin(), m2->body.end()), *s.store)
           : hap::Bytes();
    const auto m4 =
        m3.empty()
            ? std::nullopt
            : s.exchange(request("POST", "/pair-verify", text(m3), "application/pairing+tlv8"));
    const auto answer =
        m4 ? hap::Tlv8::decode(hap::Bytes(m4->body.begin(), m4->body.end())) : std::nullopt;
    // Success is an M4 whose State is 4 and that carries no Error item; anything else closes the
    // socket again.
    if (!answer || answer->byte(hap::tlv::State) != 4 || answer->find(hap::tlv::Error)) {
        ADD_FAILURE() << "pair-verify with port " << port << " failed";
        disconnect();
        return false;
    }
    // Set only now, so every later exchange is sealed with the keys pair-verify produced.
    s.verified = true;
    return true;
}

void HapController::disconnect() {
    Impl& s = *impl_;
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.verified = false;
    // Counters and leftover bytes belong to the closed session, so the next session's frames start
    // again from zero.
    s.outCounter = s.inCounter = 0;
    s.received.clear();
}

HapResponse HapController::get(const std::string& target) {
    return impl_->secure(request("GET", target));
}

HapResponse HapController::put(const std::string& target, const nlohmann::json& body) {
    return impl_->secure(request("PUT", target, body.dump()));
}

}  // namespace haptest
