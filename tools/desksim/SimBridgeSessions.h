/*
 * Declares the two per-connection session types that SimBridge drives: HttpSession serves plain
 * requests and hands its socket over on a WebSocket upgrade, and WsSession carries one device
 * stream. Both are held through shared_ptr and stay alive only while an asynchronous operation
 * holds them.
 */
#pragma once
// The simulated bridge's connections: one HTTP session per accepted socket,
// handed over to a WebSocket session on an upgrade.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "SimBridge.h"

namespace desksim {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(SimBridge& bridge, tcp::socket socket)
        : bridge_(bridge), stream_(std::move(socket)) {}
    void run() { read(); }

private:
    void read();
    void onRead(beast::error_code ec);
    void reply(HttpReply reply, bool keepAlive, unsigned version);

    SimBridge& bridge_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    // Held in an optional so that a fresh parser can be emplaced for each request.
    std::optional<http::request_parser<http::string_body>> parser_;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(SimBridge& bridge, tcp::socket socket, std::string deviceId)
        : bridge_(bridge), ws_(std::move(socket)), deviceId_(std::move(deviceId)) {}

    void start(http::request<http::string_body> request);
    // Queues one text message.
    void send(std::string text);
    // Closes the stream once the queued messages are out.
    void close(websocket::close_code code, std::string reason);

    const std::string& deviceId() const { return deviceId_; }
    // Returned by reference for the bridge to edit; nothing in this class reads it.
    std::set<std::string>& subscriptions() { return subscriptions_; }
    // False before the handshake completes, after a read or write error and once the close frame
    // has started; send and close do nothing then.
    bool open() const { return open_ && !closing_; }

private:
    void read();
    void writeNext();

    SimBridge& bridge_;
    websocket::stream<beast::tcp_stream> ws_;
    std::string deviceId_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outbox_;
    std::set<std::string> subscriptions_;
    bool writing_ = false;
    bool open_ = false;
    bool closing_ = false;
    std::optional<websocket::close_reason> closeAfterWrites_;
};

}  // namespace desksim
