// A WebSocket over plain TCP or TLS.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "client/Socket.h"

namespace helmor::client::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Wraps a Beast WebSocket stream over the transport Next, which is either a plain tcp::socket or
// an ssl::stream over one. io_ is the context that the blocking calls (readOne, handshake) run
// until their single operation ends.
template <class Next>
class WebSocketOver : public WebSocket {
public:
    // Arguments after io go to the websocket stream's constructor, so for the TLS layer
    // dialWebSocket passes the ssl::context here.
    template <class... Args>
    explicit WebSocketOver(asio::io_context& io, Args&&... args)
        : io_(io), ws_(io, std::forward<Args>(args)...) {}

    // Exposes the Beast stream so dialWebSocket can reach the layers below it and set options
    // before the handshake.
    websocket::stream<Next>& ws() { return ws_; }

    void asyncRead(beast::flat_buffer& buffer, Done done) override {
        ws_.async_read(buffer, std::move(done));
    }
    void asyncWriteText(const std::string& text, Done done) override {
        // Text mode is set before every write, so each message goes out as a text frame.
        ws_.text(true);
        ws_.async_write(asio::buffer(text), std::move(done));
    }
    void asyncClose(websocket::close_code code,
                    std::function<void(beast::error_code)> done) override {
        ws_.async_close(websocket::close_reason(code), std::move(done));
    }
    websocket::close_reason closeReason() const override { return ws_.reason(); }
    // Closes the TCP socket at the bottom of the layer stack. Pending reads and writes then finish
    // with an error. The close's own error is discarded.
    void abort() override {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }
    Outcome<std::string> readOne(Deadline deadline) override {
        beast::flat_buffer buffer;
        beast::error_code ec;
        bool done = false;
        // The completion handler writes ec and done by reference, and runUntil watches done. A
        // false result from runUntil becomes the deadline text, and abort() is what runUntil is
        // given to stop the read.
        ws_.async_read(buffer, [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        if (!runUntil(io_, done, deadline, [this] { abort(); })) return Error(kDeadlineText);
        if (ec) return Error(ec.message());
        return beast::buffers_to_string(buffer.data());
    }

    // The upgrade request and its answer.
    Failure handshake(const Url& u, const Headers& headers, Deadline deadline) {
        // The decorator sets User-Agent first and then each caller header. Because set replaces a
        // field, a caller header with the same name overrides the default.
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            req.set(http::field::user_agent, "libhelmor");
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        websocket::response_type res;
        beast::error_code ec;
        bool done = false;
        ws_.async_handshake(res, hostHeader(u), u.target, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        if (!runUntil(io_, done, deadline, [this] { abort(); })) return Error(kDeadlineText);
        // A failed upgrade whose answer has a status above 299 becomes a bridge failure carrying
        // that status. For example, a 401 answer yields Failure::bridge(401, reasonPhrase(401),
        // message). An error with no such status, such as a dropped connection, gets the plain
        // "websocket handshake:" text.
        if (ec && res.result_int() > 299)
            return Failure::bridge(static_cast<int>(res.result_int()),
                                   reasonPhrase(res.result_int()), ec.message());
        if (ec) return Error("websocket handshake: " + ec.message());
        return {};
    }

private:
    asio::io_context& io_;
    websocket::stream<Next> ws_;
};

}  // namespace

// Dials TCP, adds TLS for TLS URLs, then upgrades to a WebSocket. Each layer is connected before
// the next one is built on it. Failures are wrapped with the context "dial " + scheme + "://" +
// host header + target.
Outcome<std::unique_ptr<WebSocket>> dialWebSocket(asio::io_context& io, const Url& u,
                                                  const Headers& headers, std::size_t messageMax,
                                                  Deadline deadline, ssl::context* tls) {
    const std::string context = "dial " + u.scheme + "://" + hostHeader(u) + u.target;
    if (auto f = checkHeaders(headers)) return f.wrap(context);
    // A generic lambda, so the same setup serves both the TLS and the plain socket types.
    auto setUp = [&](auto& socket) -> Failure {
        socket->ws().read_message_max(messageMax);
        // The caller's deadline alone limits the opening handshake; the limit
        // set afterwards bounds the closing one.
        websocket::stream_base::timeout timeouts{};
        // With none() and pings off, no Beast timer runs during the opening handshake, leaving
        // runUntil's deadline in charge.
        timeouts.handshake_timeout = websocket::stream_base::none();
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        socket->ws().set_option(timeouts);
        Failure f = socket->handshake(u, headers, deadline);
        // This is applied even when the handshake failed. Once a socket is open, its close
        // handshake is bounded by 5 s.
        timeouts.handshake_timeout = std::chrono::seconds(5);
        socket->ws().set_option(timeouts);
        // A failure whose status() is set (an HTTP answer from the bridge) is returned without the
        // dial context. Every other failure is wrapped with it.
        return f.status() ? f : f.wrap(context);
    };
    if (u.tls()) {
        // A TLS URL with no TLS context fails before any connection is attempted.
        if (!tls) return Error(context + ": no TLS context");
        auto socket = std::make_unique<WebSocketOver<ssl::stream<tcp::socket>>>(io, *tls);
        auto& stream = socket->ws().next_layer();
        // The TCP connection is made on the innermost socket, then secure() runs the TLS handshake
        // on the ssl layer, and only then does setUp run the WebSocket upgrade.
        if (auto f = dial(io, stream.next_layer(), u, deadline, kDeadlineText))
            return f.wrap(context);
        if (auto f = secure(io, stream, u, deadline, kDeadlineText)) return f.wrap(context);
        if (auto f = setUp(socket)) return f;
        return std::unique_ptr<WebSocket>(std::move(socket));
    }
    auto socket = std::make_unique<WebSocketOver<tcp::socket>>(io);
    if (auto f = dial(io, socket->ws().next_layer(), u, deadline, kDeadlineText))
        return f.wrap(context);
    if (auto f = setUp(socket)) return f;
    return std::unique_ptr<WebSocket>(std::move(socket));
}

}  // namespace helmor::client::net
