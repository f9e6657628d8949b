/*
 * Runs a device's WebSocket stream. `open` sends the upgrade and waits for a first "hello" message
 * that carries the Device. It then hands the socket and its message inbox to a TolvekStream. A
 * detached `receive` loop decodes each message: "result" messages complete the pending request
 * with the same id, while notifications, state changes and removal become StreamEvents on
 * `events`. Requests get rising numeric ids and wait on their own one-shot sequence. `finish` ends
 * all of them and the event sequence with the first error, after which every new request throws
 * that error.
 */
#include "tolvek/TolvekStream.h"

#include "tolvek/TolvekClient.h"

#include <QRegularExpression>
#include <QTimer>
#include <QWebSocket>

namespace tolvek {

template <>
WSOut JSON::read<WSOut>(const QJsonValue& value, const QString& path) {
    // Only "type" is required; every other member may be absent, so one reader serves hello,
    // result, notification, state and removed messages alike.
    const ObjectReader r(value, path);
    return WSOut{
        .id = r.optionalText(QStringLiteral("id")),
        .type = r.text(QStringLiteral("type")),
        .characteristic = r.optionalText(QStringLiteral("characteristic")),
        .data = r.optionalBytes(QStringLiteral("data")),
        .state = r.optionalText(QStringLiteral("state")),
        .device = r.optionalRecord<Device>(QStringLiteral("device")),
        .error = r.optionalText(QStringLiteral("error")),
        .time = r.optionalDate(QStringLiteral("time")),
    };
}

namespace {

using namespace std::chrono_literals;

// Bounds the time from opening the socket to the first message, the upgrade included.
constexpr auto upgradeTimeout = 60s;

// Feeds every message of the socket into `inbox`, and ends it when the connection fails or
// closes. The connections live as long as the socket.
void connectInbox(QWebSocket* socket, const AsyncSequence<QByteArray>::Continuation& inbox) {
    // Text frames are turned into UTF-8 bytes, so text and binary frames reach the decoder in the
    // same form.
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                     [inbox](const QString& text) { inbox.yield(text.toUtf8()); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                     [inbox](const QByteArray& data) { inbox.yield(data); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                     [inbox, socket] {
                         inbox.finish(std::make_exception_ptr(NetworkError(socket->errorString())));
                     });
    // A normal close with no reason reads "WebSocket closed". A normal close with reason "bye"
    // reads "WebSocket closed with code 1000: bye". Any other code is always named.
    QObject::connect(socket, &QWebSocket::disconnected, socket, [inbox, socket] {
        QString text = QStringLiteral("WebSocket closed");
        if (socket->closeCode() != QWebSocketProtocol::CloseCodeNormal ||
            !socket->closeReason().isEmpty()) {
            text += QStringLiteral(" with code %1").arg(int(socket->closeCode()));
        }
        if (!socket->closeReason().isEmpty()) text += QStringLiteral(": ") + socket->closeReason();
        inbox.finish(std::make_exception_ptr(NetworkError(text)));
    });
}

// A refused upgrade becomes the bridge's HTTP status; anything else passes unchanged. Qt reports
// the status of a refused upgrade only inside its error text.
std::exception_ptr handshakeError(const QWebSocket& socket, std::exception_ptr error) {
    // The \b keeps the capture at exactly three digits.
    static const QRegularExpression statusPattern(QStringLiteral("status code: (\\d{3})\\b"));
    const auto match = statusPattern.match(socket.errorString());
    if (!match.hasMatch()) return error;
    const int status = match.captured(1).toInt();
    // Text naming a success or informational status leaves the original error unchanged.
    if (status <= 299) return error;
    return std::make_exception_ptr(TolvekError(status, standardReasonText(status)));
}

}  // namespace

QCoro::Task<std::shared_ptr<TolvekStream>> TolvekStream::open(WebSocketTask task,
                                                              std::stop_token stop) {
    // The inbox is wired before open() so that no early message or failure is missed; the same
    // inbox later feeds `receive`.
    auto [inbox, sink] = AsyncSequence<QByteArray>::make();
    QWebSocket& socket = *task.socket;
    connectInbox(&socket, sink);
    QTimer timeout;
    timeout.setSingleShot(true);
    // Ends the inbox with a NetworkError, so the pending `next` below throws instead of waiting
    // forever.
    QObject::connect(&timeout, &QTimer::timeout, [sink] {
        sink.finish(
            std::make_exception_ptr(NetworkError(QStringLiteral("WebSocket upgrade timed out"))));
    });
    timeout.start(upgradeTimeout);
    // Until the upgrade succeeds the connection speaks plain HTTP: no close frame goes there.
    bool upgraded = false;
    // Using the timer as the connection's context ties the lambda to this frame: the connection
    // goes away with the timer, before `upgraded` does.
    QObject::connect(&socket, &QWebSocket::connected, &timeout, [&upgraded] { upgraded = true; });
    socket.open(task.request);

    std::optional<WSOut> hello;
    std::exception_ptr error;
    try {
        // A result with no message, from a stop request or an inbox that ended without an error,
        // is reported as CancelledError.
        auto message = co_await inbox.next(stop);
        if (!message) throw CancelledError();
        hello = JSON::decode<WSOut>(*message);
    } catch (...) {
        error = std::current_exception();
    }
    timeout.stop();
    if (error) {
        const std::exception_ptr reported = handshakeError(socket, error);
        // After the upgrade the socket is closed with a close frame; before it, the socket is
        // aborted.
        if (upgraded)
            socket.close(QWebSocketProtocol::CloseCodeGoingAway);
        else
            socket.abort();
        std::rethrow_exception(reported);
    }
    // The first message must be a hello that carries a device; anything else closes the socket
    // with a protocol error.
    if (hello->type != QStringLiteral("hello") || !hello->device) {
        socket.close(QWebSocketProtocol::CloseCodeProtocolError);
        throw TolvekError(0, QStringLiteral("unexpected first message"), hello->type);
    }
    // The stream is made shared because `start` and `request` rely on weak_from_this and
    // shared_from_this.
    auto stream = std::make_shared<TolvekStream>(Private{}, std::move(task.socket), *hello->device);
    stream->start(std::move(inbox));
    co_return stream;
}

TolvekStream::TolvekStream(Private, std::unique_ptr<QWebSocket> socket, Device device)
    : TolvekStream(std::move(socket), std::move(device),
                   AsyncSequence<StreamEvent>::make(eventBuffer)) {}

TolvekStream::TolvekStream(std::unique_ptr<QWebSocket> socket, Device device, Events events)
    : events(std::move(events.first)),
      device(std::move(device)),
      task_(std::move(socket)),
      continuation_(std::move(events.second)) {}

// Stopping the receiver ends its wait on the inbox, and finishing the continuation ends `events`
// for anyone still reading it.
TolvekStream::~TolvekStream() {
    receiver_.request_stop();
    continuation_.finish();
}

// The loop holds only a weak reference, so it does not keep the stream alive; the returned task is
// not kept.
void TolvekStream::start(AsyncSequence<QByteArray> inbox) {
    receive(weak_from_this(), std::move(inbox), receiver_.get_token());
}

QCoro::Task<> TolvekStream::receive(std::weak_ptr<TolvekStream> weak,
                                    AsyncSequence<QByteArray> inbox, std::stop_token stop) {
    while (true) {
        std::optional<WSOut> message;
        std::exception_ptr error;
        try {
            auto bytes = co_await inbox.next(stop);
            if (!bytes) throw CancelledError();
            message = JSON::decode<WSOut>(*bytes);
        } catch (...) {
            error = std::current_exception();
        }
        // The stream is locked only after a message arrives, so no strong reference is held during
        // the wait; once the stream is gone the loop ends quietly.
        const auto stream = weak.lock();
        if (!stream) co_return;
        // Any failure, an undecodable message included, ends the whole stream through `finish`.
        if (error) {
            stream->finish(error);
            co_return;
        }
        stream->handle(*message);
    }
}

void TolvekStream::handle(const WSOut& message) {
    // A result with no id or with an unknown id is ignored, for example one whose request `fail`
    // already removed.
    if (message.type == QStringLiteral("result")) {
        const auto it = message.id ? pending_.find(*message.id) : pending_.end();
        if (it == pending_.end()) return;
        const auto waiting = it->second;
        pending_.erase(it);
        if (message.error) {
            waiting.finish(std::make_exception_ptr(
                TolvekError(0, QStringLiteral("request failed"), *message.error)));
            return;
        }
        waiting.yield(message);
        waiting.finish();
    } else if (message.type == QStringLiteral("notification")) {
        continuation_.yield(
            {StreamEvent::Notification{message.characteristic.value_or(QString()),
                                       message.data.value_or(QByteArray()), message.time}});
    } else if (message.type == QStringLiteral("state")) {
        // A state string that deviceStateFromRawValue does not know produces no event; message
        // types not listed here are dropped.
        const auto state = message.state ? deviceStateFromRawValue(*message.state) : std::nullopt;
        if (state) continuation_.yield({StreamEvent::State{*state, message.device}});
    } else if (message.type == QStringLiteral("removed")) {
        continuation_.yield({StreamEvent::Removed{}});
    }
}

void TolvekStream::finish(std::exception_ptr error) {
    // Only the first error is kept; later calls, for example from close after the loop has failed,
    // do nothing.
    if (closedError_) return;
    closedError_ = error;
    for (const auto& [id, waiting] : pending_) waiting.finish(error);
    pending_.clear();
    continuation_.finish();
}

// Ends one pending request; it does nothing if that request was already answered or finished.
void TolvekStream::fail(const QString& id, std::exception_ptr error) {
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    const auto waiting = it->second;
    pending_.erase(it);
    waiting.finish(std::move(error));
}

QCoro::Task<WSOut> TolvekStream::request(QString type, QString characteristic,
                                         std::optional<QByteArray> data,
                                         std::optional<bool> withoutResponse) {
    // Holding `self` keeps the stream alive while a request waits for its result.
    const auto self = shared_from_this();  // a waiting request keeps its stream
    if (closedError_) std::rethrow_exception(closedError_);
    const QString uuid = TolvekUUID::normalize(characteristic);
    // Ids count up from "1" per stream and key `pending_` for matching the result.
    const QString id = QString::number(++seq_);

    // A write looks like
    // {"id":"3","type":"write","characteristic":uuid,"data":Base64,"withoutResponse":true}; the
    // optional members are left out when absent.
    QList<std::pair<QString, QJsonValue>> members{
        {"id", id}, {"type", type}, {"characteristic", uuid}};
    if (data) members.append({"data", QString::fromLatin1(data->toBase64())});
    if (withoutResponse) members.append({"withoutResponse", *withoutResponse});
    const QString json = QString::fromUtf8(JSON::encodeOrdered(members));

    auto [reply, waiting] = AsyncSequence<WSOut>::make();
    // The request is registered before the send, so a failed send can remove it through `fail`.
    pending_.emplace(id, waiting);
    if (task_->sendTextMessage(json) <= 0) {
        fail(id, std::make_exception_ptr(NetworkError(
                     QStringLiteral("sending %1 request: ").arg(type) + task_->errorString())));
    }
    auto result = co_await reply.next();
    // An error passed to `finish` or `fail` is thrown by `next`; an ending with no result and no
    // error becomes CancelledError.
    if (!result) throw CancelledError();
    co_return std::move(*result);
}

QCoro::Task<> TolvekStream::subscribe(QString characteristic) {
    co_await request(QStringLiteral("subscribe"), std::move(characteristic), {}, {});
}

QCoro::Task<> TolvekStream::unsubscribe(QString characteristic) {
    co_await request(QStringLiteral("unsubscribe"), std::move(characteristic), {}, {});
}

QCoro::Task<QByteArray> TolvekStream::read(QString characteristic) {
    const auto result = co_await request(QStringLiteral("read"), std::move(characteristic), {}, {});
    // A result without data reads as empty bytes.
    co_return result.data.value_or(QByteArray());
}

QCoro::Task<> TolvekStream::write(QString characteristic, QByteArray data, bool withoutResponse) {
    // False is left out of the message rather than sent as false.
    co_await request(QStringLiteral("write"), std::move(characteristic), std::move(data),
                     withoutResponse ? std::optional<bool>(true) : std::nullopt);
}

void TolvekStream::close() {
    // The socket is closed first; then the receiver is stopped and `finish` runs with
    // CancelledError, so pending requests end and any new request throws CancelledError at once.
    task_->close(QWebSocketProtocol::CloseCodeNormal);
    receiver_.request_stop();
    finish(std::make_exception_ptr(CancelledError()));
}

}  // namespace tolvek
