// The device stream against a bridge on loopback that misbehaves in ways the
// simulated bridge does not: it stops reading, or is slow to answer.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "client/Client.h"

namespace bridgetest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using helmor::Clock;

helmor::client::Deadline in(helmor::Duration d) {
    return Clock::now() + d;
}

// Accepts one WebSocket (answering the upgrade after the given delay), greets it
// with a hello and then runs the behaviour on the server's thread. The receive
// buffer is small, so a bridge that stops reading soon holds up the client's writes.
class RawBridge {
public:
    using Ws = websocket::stream<tcp::socket>;
    using Behaviour = std::function<void(Ws&, RawBridge&)>;

    explicit RawBridge(Behaviour behaviour, helmor::Duration upgradeDelay = 0s) : acceptor_(io_) {
        const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(at.protocol());
        acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
        acceptor_.bind(at);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ =
            std::thread([this, b = std::move(behaviour), upgradeDelay] { serve(b, upgradeDelay); });
    }
    ~RawBridge() {
        release();
        // Wakes an accept that is still waiting.
        beast::error_code ignored;
        tcp::socket poke(io_);
        poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    void waitReleased() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_; });
    }

private:
    void serve(const Behaviour& behaviour, helmor::Duration upgradeDelay) {
        beast::error_code ec;
        Ws ws(io_);
        acceptor_.accept(ws.next_layer(), ec);
        if (ec) return;
        std::this_thread::sleep_for(upgradeDelay);
        ws.accept(ec);
        if (ec) return;
        ws.text(true);
        ws.write(asio::buffer(std::string(R"({"type":"hello","device":{"id":"d1"}})")), ec);
        if (ec) return;
        behaviour(ws, *this);
        ws.next_layer().close(ec);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::thread thread_;
};

// Reads until the client's close, which beast answers.
void readUntilClosed(RawBridge::Ws& ws, RawBridge&) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec) ws.read(buffer, ec);
}

std::unique_ptr<helmor::client::Stream> open(const RawBridge& bridge, helmor::Duration limit = 5s) {
    auto client = helmor::client::New(bridge.url(), "");
    EXPECT_TRUE(client.ok()) << client.error.text();
    auto s = client.value.Stream(in(limit), "d1", nullptr);
    EXPECT_TRUE(s.ok()) << s.failure.text();
    return std::move(s.value);
}

TEST(HostileBridgeTest, CloseEndsWhenTheBridgeStopsReading) {
    RawBridge bridge([](RawBridge::Ws&, RawBridge& b) { b.waitReleased(); });
    auto s = open(bridge);
    ASSERT_TRUE(s);
    // Far more than the socket buffers hold: the write stays pending.
    const helmor::Bytes big(16 << 20, 0x5A);
    EXPECT_EQ(s->request(in(500ms), "write", "FE61", big, true).failure.text(),
              "context deadline exceeded");
    auto closing = std::async(std::launch::async, [&] { return s->Close(); });
    const bool ended = closing.wait_for(30s) == std::future_status::ready;
    bridge.release();  // lets a hung Close go on, so the test can end
    EXPECT_TRUE(ended) << "Close waited for a write the bridge never took";
    EXPECT_TRUE(closing.get()) << "a cut-off close is not a clean close";
    EXPECT_TRUE(s->Done());
}

TEST(HostileBridgeTest, ConcurrentClosesBothReturnAfterTheReader) {
    RawBridge bridge(readUntilClosed);
    auto s = open(bridge);
    ASSERT_TRUE(s);
    std::promise<void> go;
    auto start = go.get_future().share();
    auto close = [&] {
        start.wait();
        const auto err = s->Close();
        return std::make_pair(err.text(), s->Done());
    };
    auto a = std::async(std::launch::async, close);
    auto b = std::async(std::launch::async, close);
    go.set_value();
    for (auto* f : {&a, &b}) {
        const auto [err, done] = f->get();
        EXPECT_EQ(err, "");
        EXPECT_TRUE(done);
    }
}

TEST(HostileBridgeTest, ASlowUpgradeIsLimitedOnlyByTheCallersDeadline) {
    RawBridge bridge(readUntilClosed, 6s);
    auto s = open(bridge, 20s);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->Close());
}

}  // namespace
}  // namespace bridgetest
