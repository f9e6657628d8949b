#include "client/Stream.h"

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace helmor::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

const char* closeCodeName(unsigned code) {
    switch (code) {
        case 1000:
            return "normal";
        case 1001:
            return "going away";
        case 1002:
            return "protocol error";
        case 1003:
            return "unsupported data";
        case 1007:
            return "invalid payload data";
        case 1008:
            return "policy violation";
        case 1009:
            return "message too big";
        case 1011:
            return "internal server error";
        default:
            return "unknown";
    }
}

Event eventOf(WsOut m) {
    return Event{std::move(m.type),  std::move(m.characteristic), std::move(m.data),
                 std::move(m.state), std::move(m.device),         m.time};
}

}  // namespace

// A waiting request's one-slot result.
struct Slot {
    std::optional<WsOut> result;
};

struct Stream::Impl {
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<net::WebSocket> conn;
    EventHandler handler;
    client::Device device;
    std::atomic<unsigned long long> seq{0};
    std::atomic<bool> silenced{false};  // no more events: the owner closed from a handler

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::map<std::string, std::shared_ptr<Slot>> pending;
    Error err;
    bool done = false;

    // Events on their way to the handler, which runs on a thread of its own: a
    // handler that makes a request on this stream must find the reader free to
    // send it and to read its result.
    std::mutex eventsMu;
    std::condition_variable eventsCv;
    std::deque<Event> events;
    bool readerEnded = false;

    // Touched only on the reader thread, which runs io.
    beast::flat_buffer buffer;
    std::deque<std::pair<std::string, std::string>> outbox;  // request id, text
    bool writing = false;
    Error closeResult;

    void read();
    void onMessage(const std::string& text);
    void finish(Error why);
    void send(std::string id, std::string text);
    void writeNext();

    void queueEvent(Event event);
    void endEvents();
    void deliverEvents();
};

void Stream::Impl::read() {
    conn->asyncRead(buffer, [this](beast::error_code ec, std::size_t) {
        if (ec) {
            const auto reason = conn->closeReason();
            if (ec != websocket::error::closed) return finish(Error("read: " + ec.message()));
            Error closed("websocket: close " + std::to_string(reason.code) + " (" +
                         closeCodeName(reason.code) + ")" +
                         (reason.reason.empty()
                              ? ""
                              : ": " + std::string(reason.reason.data(), reason.reason.size())));
            if (reason.code == websocket::close_code::policy_error)
                closed = Error::wrap("tolvek: stream closed by bridge", closed);
            return finish(closed);
        }
        const std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        onMessage(text);
    });
}

void Stream::Impl::onMessage(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    WsOut m;
    Error bad = j.is_discarded() ? Error("invalid JSON") : decode(j, m);
    if (bad) {
        finish(Error::wrap("read", bad));
        conn->abort();
        return;
    }
    if (m.type == "result") {
        std::lock_guard lock(mu);
        if (auto it = pending.find(m.id); it != pending.end()) {
            it->second->result = std::move(m);
            pending.erase(it);
            cv.notify_all();
        }
    } else if (handler && !silenced) {
        queueEvent(eventOf(std::move(m)));
    }
    read();
}

void Stream::Impl::queueEvent(Event event) {
    {
        std::lock_guard lock(eventsMu);
        events.push_back(std::move(event));
    }
    eventsCv.notify_one();
}

// Called once the reader has stopped: the events read before still go out.
void Stream::Impl::endEvents() {
    {
        std::lock_guard lock(eventsMu);
        readerEnded = true;
    }
    eventsCv.notify_one();
}

void Stream::Impl::deliverEvents() {
    for (;;) {
        Event event;
        {
            std::unique_lock lock(eventsMu);
            eventsCv.wait(lock, [this] { return !events.empty() || readerEnded; });
            if (events.empty()) return;
            event = std::move(events.front());
            events.pop_front();
        }
        if (!silenced) handler(event);
    }
}

void Stream::Impl::finish(Error why) {
    std::lock_guard lock(mu);
    if (done) return;
    err = std::move(why);
    done = true;
    cv.notify_all();
}

void Stream::Impl::send(std::string id, std::string text) {
    outbox.emplace_back(std::move(id), std::move(text));
    if (!writing) writeNext();
}

void Stream::Impl::writeNext() {
    if (outbox.empty()) return;
    writing = true;
    conn->asyncWriteText(outbox.front().second, [this](beast::error_code ec, std::size_t) {
        writing = false;
        const std::string id = std::move(outbox.front().first);
        outbox.pop_front();
        // A failed write leaves the connection unusable, so it ends the stream and
        // every waiting request finds the stream closed (the transport reopens it).
        // A write cancelled by a close under way is left to the reader, which
        // reports why the connection closed.
        if (ec && ec != asio::error::operation_aborted) {
            finish(Error("write: " + ec.message()));
            conn->abort();
            return;
        }
        if (ec) return;
        writeNext();
    });
}

Stream::Stream(std::unique_ptr<asio::io_context> io, std::unique_ptr<net::WebSocket> conn,
               client::Device device, EventHandler handler)
    : impl_(std::make_shared<Impl>()) {
    impl_->io = std::move(io);
    impl_->conn = std::move(conn);
    impl_->device = std::move(device);
    impl_->handler = std::move(handler);
    // The delivery thread is known before the first event can reach it, so that
    // a handler that closes the stream is recognised as such.
    if (impl_->handler) {
        delivery_ = std::thread([impl = impl_] { impl->deliverEvents(); });
        deliveryId_ = delivery_.get_id();
    }
    impl_->read();
    reader_ = std::thread([impl = impl_] {
        impl->io->restart();
        impl->io->run();
        impl->endEvents();
    });
}

Stream::~Stream() {
    (void)Close();
}

const client::Device& Stream::device() const {
    return impl_->device;
}

Outcome<WsOut> Stream::request(Deadline deadline, const std::string& type,
                               const std::string& characteristic, const Bytes& data,
                               bool withoutResponse) {
    auto uuid = NormalizeUUID(characteristic);
    if (!uuid.ok()) return uuid.error;
    const std::string id = std::to_string(++impl_->seq);
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->done) return Failure::streamClosed();
        impl_->pending[id] = slot;
    }
    std::string text = encode(WsIn{id, type, uuid.value, data, withoutResponse}) + "\n";
    asio::post(*impl_->io, [impl = impl_.get(), id, text = std::move(text)]() mutable {
        impl->send(id, std::move(text));
    });

    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_until(lock, deadline, [&] { return slot->result || impl_->done; });
    if (slot->result) {
        WsOut result = std::move(*slot->result);
        if (!result.error.empty())
            return Error("tolvek: " + type + " " + uuid.value + ": " + result.error);
        return result;
    }
    if (impl_->done) return Failure::streamClosed();
    impl_->pending.erase(id);
    return Error("context deadline exceeded");
}

bool Stream::Done() const {
    std::lock_guard lock(impl_->mu);
    return impl_->done;
}

bool Stream::WaitDone(Deadline deadline) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_until(lock, deadline, [&] { return impl_->done; });
}

Error Stream::Err() const {
    std::lock_guard lock(impl_->mu);
    return impl_->err;
}

Error Stream::Close() {
    if (deliveryId_ == std::this_thread::get_id()) return closeFromHandler();
    std::lock_guard lock(closeMu_);
    if (!reader_.joinable()) return {};
    postClose();
    // A close waits behind a write the bridge does not take (a stalled bridge
    // stops reading): past the limit the connection is cut.
    if (!WaitDone(Clock::now() + kCloseLimit))
        asio::post(*impl_->io, [impl = impl_.get()] { impl->conn->abort(); });
    reader_.join();
    impl_->conn->abort();
    // Once Close has returned no handler runs any more.
    if (delivery_.joinable()) delivery_.join();
    return impl_->closeResult;
}

// Called from the stream's own handler: the threads end once the close is
// through and keep the stream's state alive until then. Waiting for them here
// would wait for the handler that is running this.
Error Stream::closeFromHandler() {
    impl_->silenced = true;
    std::unique_lock lock(closeMu_, std::try_to_lock);
    if (!lock || !reader_.joinable()) return {};
    postClose();
    reader_.detach();
    delivery_.detach();
    return {};
}

void Stream::postClose() {
    asio::post(*impl_->io, [impl = impl_.get()] {
        {
            std::lock_guard lock(impl->mu);
            if (impl->done) return;
        }
        impl->conn->asyncClose(websocket::close_code::normal, [impl](beast::error_code ec) {
            if (ec) impl->closeResult = Error("close: " + ec.message());
        });
    });
}

}  // namespace helmor::client
