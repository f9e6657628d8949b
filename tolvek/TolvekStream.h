#pragma once
// One bridged device's WebSocket stream: requests answered by the bridge's results, and the
// bridge's unsolicited messages as an asynchronous sequence of events.
//
// A stream belongs to the thread that opened it: every member is called there, and the socket's
// signals are handled there, one message at a time. Requests from several coroutines may
// overlap; each waits for the result carrying its own id, with no time-out of its own.

#include "tolvek/Async.h"
#include "tolvek/Models.h"

#include <QCoroTask>
#include <QNetworkRequest>
#include <map>
#include <memory>
#include <stop_token>
#include <variant>

class QWebSocket;

namespace tolvek {

// A WebSocket that has not been opened yet, and the upgrade request to open it with.
struct WebSocketTask {
    std::unique_ptr<QWebSocket> socket;
    QNetworkRequest request;
};

struct StreamEvent {
    struct State {
        DeviceState state;
        std::optional<Device> device;
    };
    struct Notification {
        QString characteristic;
        QByteArray data;
        std::optional<Date> time;
    };
    struct Removed {};
    std::variant<State, Notification, Removed> value;
};

// A message from the bridge; only `type` is required.
struct WSOut {
    std::optional<QString> id;
    QString type;
    std::optional<QString> characteristic;
    std::optional<QByteArray> data;
    std::optional<QString> state;
    std::optional<Device> device;
    std::optional<QString> error;
    std::optional<Date> time;
};

class TolvekStream : public std::enable_shared_from_this<TolvekStream> {
    struct Private {};

public:
    // Undelivered events beyond this many are dropped, oldest first.
    static constexpr std::size_t eventBuffer = 1024;

    // Opens the socket and waits for the bridge's "hello". A refused upgrade throws
    // TolvekError with the HTTP status; any other first message throws
    // TolvekError(0, "unexpected first message", type).
    static QCoro::Task<std::shared_ptr<TolvekStream>> open(WebSocketTask task,
                                                           std::stop_token stop = {});

    QCoro::Task<> subscribe(QString characteristic);
    QCoro::Task<> unsubscribe(QString characteristic);
    QCoro::Task<QByteArray> read(QString characteristic);
    QCoro::Task<> write(QString characteristic, QByteArray data, bool withoutResponse);
    // Closes the socket (1000) and ends the stream: waiting requests throw CancelledError.
    void close();

    // The bridge's notifications, state changes and removal, in arrival order.
    AsyncSequence<StreamEvent> events;
    // The device of the bridge's "hello".
    const Device device;

    TolvekStream(Private, std::unique_ptr<QWebSocket> socket, Device device);
    ~TolvekStream();

private:
    using Events = std::pair<AsyncSequence<StreamEvent>, AsyncSequence<StreamEvent>::Continuation>;
    TolvekStream(std::unique_ptr<QWebSocket> socket, Device device, Events events);

    static QCoro::Task<> receive(std::weak_ptr<TolvekStream> stream,
                                 AsyncSequence<QByteArray> inbox, std::stop_token stop);
    void start(AsyncSequence<QByteArray> inbox);
    void handle(const WSOut& message);
    void finish(std::exception_ptr error);
    QCoro::Task<WSOut> request(QString type, QString characteristic, std::optional<QByteArray> data,
                               std::optional<bool> withoutResponse);
    void fail(const QString& id, std::exception_ptr error);

    std::unique_ptr<QWebSocket> task_;
    AsyncSequence<StreamEvent>::Continuation continuation_;
    std::map<QString, AsyncSequence<WSOut>::Continuation> pending_;
    std::int64_t seq_ = 0;
    std::exception_ptr closedError_;
    std::stop_source receiver_;
};

}  // namespace tolvek
