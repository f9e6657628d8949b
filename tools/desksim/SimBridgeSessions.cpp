/*
 * Serves each accepted connection. An HttpSession reads one request at a time, passes it to
 * SimBridge::handle, writes the reply and reads the next request while the connection is kept
 * alive. A WebSocket upgrade goes to SimBridge::upgrade instead. If that yields a device id, the
 * socket moves into a new WsSession, which accepts the handshake, registers with the bridge, sends
 * the hello message and then loops feeding each message to SimBridge::onStreamMessage. Outgoing
 * stream messages queue in the WsSession and are written one at a time, with an optional close
 * frame sent once the queue drains; every handler keeps its session alive by capturing
 * shared_from_this.
 */
#include "SimBridgeSessions.h"

#include <boost/asio/steady_timer.hpp>
#include <cctype>

namespace desksim {

void HttpSession::read() {
    // A fresh parser is made for each request, since a Beast parser handles one message. buffer_
    // is kept so bytes already read past this request are not lost, and a body over 1 MiB fails
    // the read.
    parser_.emplace();
    parser_->body_limit(1 << 20);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

void HttpSession::onRead(beast::error_code ec) {
    // Any read error, including the peer closing, ends the session, because no further handler
    // holds self.
    if (ec) {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        return;
    }
    auto request = parser_->release();
    HttpCall call{
        std::string(request.method_string()), std::string(request.target()), {}, request.body()};
    for (const auto& field : request) {
        std::string name(field.name_string());
        // Header names are lower-cased to match HttpCall, and a repeated header keeps only its
        // last value.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        call.headers[name] = std::string(field.value());
    }
    const bool keepAlive = request.keep_alive();
    const unsigned version = request.version();
    if (websocket::is_upgrade(request)) {
        auto outcome = bridge_.upgrade(call);
        if (auto* deviceId = std::get_if<std::string>(&outcome)) {
            // The socket leaves stream_ here, so this HttpSession goes away once this handler
            // returns.
            auto ws = std::make_shared<WsSession>(bridge_, stream_.release_socket(), *deviceId);
            ws->start(std::move(request));
            return;
        }
        // A refused upgrade is answered with keep-alive off, so the connection closes after the
        // reply.
        reply(std::get<HttpReply>(std::move(outcome)), false, version);
        return;
    }
    reply(bridge_.handle(call), keepAlive, version);
}

void HttpSession::reply(HttpReply r, bool keepAlive, unsigned version) {
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(r.status), version);
    response->set(http::field::server, "desksim-bridge");
    // 204 and 304 replies go out with no body, and a Content-Type is set only when there is a
    // body.
    if (r.status != 204 && r.status != 304) {
        if (!r.body.empty()) response->set(http::field::content_type, r.contentType);
        response->body() = std::move(r.body);
    }
    response->keep_alive(keepAlive);
    response->prepare_payload();
    auto self = shared_from_this();
    // The response lives in a shared_ptr captured by both handlers, so it outlives the
    // asynchronous write.
    auto write = [self, response] {
        http::async_write(
            self->stream_, *response, [self, response](beast::error_code ec, std::size_t) {
                if (ec || !response->keep_alive()) {
                    beast::error_code ignored;
                    self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                    return;
                }
                self->read();
            });
    };
    // A delayed reply waits on a timer that its own handler keeps alive, and then writes whatever
    // the outcome of the wait.
    if (r.delay.count() <= 0) return write();
    auto timer = std::make_shared<boost::asio::steady_timer>(stream_.get_executor(), r.delay);
    timer->async_wait([timer, write](beast::error_code) { write(); });
}

void WsSession::start(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(1 << 20);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->open_ = true;
        self->bridge_.attach(self);
        // The hello is the first message of every stream and ends with a newline.
        self->send(self->bridge_.helloFor(self->deviceId_).dump() + "\n");
        self->read();
    });
}

void WsSession::read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
            self->open_ = false;
            return;
        }
        std::string text = beast::buffers_to_string(self->buffer_.data());
        // Each read yields one whole message, so the buffer is emptied for the next read to start
        // clean.
        self->buffer_.consume(self->buffer_.size());
        self->bridge_.onStreamMessage(*self, text);
        self->read();
    });
}

void WsSession::send(std::string text) {
    if (!open()) return;
    outbox_.push_back(std::move(text));
    // writing_ keeps at most one async_write outstanding, as a Beast stream allows.
    if (!writing_) writeNext();
}

void WsSession::close(websocket::close_code code, std::string reason) {
    if (!open()) return;
    // A second close before the first starts replaces the reason. Messages sent in the meantime
    // still go out ahead of the close frame, since closing_ is set only when the queue is empty.
    closeAfterWrites_ = websocket::close_reason(code, reason);
    if (!writing_) writeNext();
}

void WsSession::writeNext() {
    if (outbox_.empty()) {
        if (!closeAfterWrites_ || closing_) return;
        closing_ = true;
        ws_.async_close(*closeAfterWrites_, [self = shared_from_this()](beast::error_code) {});
        return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(outbox_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        // The front is popped only after its write completes, because the write
                        // buffer points into that string.
                        self->outbox_.pop_front();
                        if (ec) {
                            self->open_ = false;
                            self->outbox_.clear();
                            return;
                        }
                        self->writeNext();
                    });
}

}  // namespace desksim
