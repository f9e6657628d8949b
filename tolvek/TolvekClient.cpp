/*
 * Implements the REST client of a bridge over QNetworkAccessManager. Every public operation builds
 * its path, takes a copy of the client and hands both to the `send` coroutine. `send` issues one
 * custom-verb request and relays a stop request to an abort. It then sorts the outcome into
 * CancelledError, NetworkError, TolvekError or a decoded result. Two operations compose others:
 * waitConnected polls `device` until the device is connected, and `stream` upgrades the device's
 * URL to a WebSocket and hands it to TolvekStream::open.
 */
#include "tolvek/TolvekClient.h"

#include "tolvek/Async.h"
#include "tolvek/TolvekStream.h"

#include <QCoroNetworkReply>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QWebSocket>

namespace tolvek {

namespace {

using namespace std::chrono_literals;

// Used for the HTTP transfer timeout of every request and of the WebSocket upgrade request: 60 s
// becomes 60000 ms in QNetworkRequest::setTransferTimeout.
constexpr auto requestTimeout = 60s;
// The pause between two device polls in waitUntilConnected.
constexpr auto pollInterval = 250ms;

// The body of a characteristic read reply; only its "value" member is kept.
struct Value {
    QByteArray value;
};

// Deleter for the reply: deleteLater defers deletion to the event loop instead of destroying the
// reply at once when the coroutine frame releases it.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// Sets "X-API-Key" unless the key is empty. A key with a line break or NUL would end the
// header line and add lines of its own, so it is refused before anything is sent.
void setApiKeyHeader(QNetworkRequest& request, const QString& apiKey) {
    if (apiKey.isEmpty()) return;
    if (apiKey.contains(u'\r') || apiKey.contains(u'\n') || apiKey.contains(QChar(0)))
        throw TolvekError(0, QStringLiteral("invalid header field value for \"X-API-Key\""));
    request.setRawHeader("X-API-Key", apiKey.toUtf8());
}

}  // namespace

// Lets JSON::decode<Value> in `send` read a characteristic read reply through ObjectReader::bytes
// on the "value" member.
template <>
Value JSON::read<Value>(const QJsonValue& value, const QString& path) {
    return Value{JSON::ObjectReader(value, path).bytes(QStringLiteral("value"))};
}

// Looks the code up in the table first; otherwise falls back to the name of its hundreds class.
// For example, 418 is not listed, so 418 / 100 - 1 = 3 gives "Client Error", while 99 or 600 give
// "Unknown Status".
QString standardReasonText(int status) {
    static const QMap<int, QString> texts{
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {511, "Network Authentication Required"},
    };
    // An exact entry wins over the class name.
    if (const auto it = texts.find(status); it != texts.end()) return *it;
    static const QString classes[] = {"Informational", "Success", "Redirection", "Client Error",
                                      "Server Error"};
    // The range check keeps the index within 0..4, since only codes 100 to 599 reach the array.
    if (status >= 100 && status < 600) return classes[status / 100 - 1];
    return QStringLiteral("Unknown Status");
}

// Stores the three values as given; nothing is checked until a request forms its URL.
TolvekClient::TolvekClient(QUrl baseURL, QString apiKey, QNetworkAccessManager* session)
    : baseURL_(std::move(baseURL)), apiKey_(std::move(apiKey)), session_(session) {}

QUrl TolvekClient::url(const QString& path) const {
    QString text = baseURL_.toString(QUrl::FullyEncoded);
    while (text.startsWith(u'/')) text.remove(0, 1);
    while (text.endsWith(u'/')) text.chop(1);
    text += path;
    // StrictMode makes a malformed joined URL invalid instead of being silently corrected, so the
    // check below can refuse it.
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) throw TolvekError(0, QStringLiteral("unusable bridge URL"), text);
    return url;
}

// Escapes the UTF-8 bytes of the id, keeping unreserved and sub-delimiter characters. For example,
// "a b/c" becomes "/api/v1/devices/a%20b/c", where the space is escaped and the slash still splits
// the path.
QString TolvekClient::path(const QString& id) {
    static const QByteArray kept = "-._~!$&'()*+,;=:@/";
    return QStringLiteral("/api/v1/devices/") +
           QString::fromLatin1(id.toUtf8().toPercentEncoding(kept));
}

// Throws before anything is sent if the URL cannot be formed or the API key is refused by
// setApiKeyHeader.
QNetworkRequest TolvekClient::request(const QString& path) const {
    QNetworkRequest request(url(path));
    request.setTransferTimeout(int(std::chrono::milliseconds(requestTimeout).count()));
    request.setRawHeader("Accept", "application/json");
    setApiKeyHeader(request, apiKey_);
    return request;
}

namespace {

// The failure of a reply without an HTTP status: refused, lost, timed out, TLS.
NetworkError networkError(const QNetworkReply& reply) {
    // A transfer timeout surfaces as OperationCanceledError, so it is named as a timeout; a
    // stop-driven abort never gets here because `send` checks the stop token first.
    const QString cause = reply.error() == QNetworkReply::OperationCanceledError
                              ? QStringLiteral("the request timed out")
                              : reply.errorString();
    return NetworkError(
        QString::fromLatin1(
            reply.operation() == QNetworkAccessManager::CustomOperation
                ? reply.request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray()
                : QByteArray()) +
        u' ' + reply.url().toDisplayString() + QStringLiteral(": ") + cause);
}

// Below HTTP: the connection, its time-out, TLS or a proxy failed, also after a status line
// arrived (a body broken off or gone idle is no reply to read).
bool failedBelowHttp(const QNetworkReply& reply) {
    // Qt numbers connection, TLS and proxy errors below ContentAccessDenied and HTTP content
    // errors from it onwards, so this comparison selects only the failures below HTTP.
    return reply.error() != QNetworkReply::NoError &&
           reply.error() < QNetworkReply::ContentAccessDenied;
}

// Tries to read the body as a Problem document and otherwise uses the standard text. A 404 with an
// empty body gives TolvekError(404, "Not Found") with no detail.
TolvekError replyError(int status, const QByteArray& body) {
    std::optional<Problem> problem;
    // A body that is not a Problem is not an error of its own; it just leaves `problem` empty.
    try {
        problem = JSON::decode<Problem>(body);
    } catch (const DecodingError&) {
    }
    return TolvekError(status,
                       problem && problem->title ? *problem->title : standardReasonText(status),
                       problem ? problem->detail : std::nullopt);
}

// The one exchange every operation rests on.
template <typename Result>
QCoro::Task<Result> send(TolvekClient client, QByteArray method, QString path,
                         std::optional<QByteArray> body, std::stop_token stop) {
    // Built before the stop check, so a bad URL or API key throws even when a stop was already
    // requested.
    QNetworkRequest request = client.request(path);
    // The content type is set only when there is a body, which is why body-less POSTs such as
    // connect go out without one.
    if (body) request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // Checked before the request is sent, so a token that is already stopped causes no network
    // traffic.
    if (stop.stop_requested()) throw CancelledError();

    const std::unique_ptr<QNetworkReply, DeleteLater> reply(
        body ? client.session()->sendCustomRequest(request, method, *body)
             : client.session()->sendCustomRequest(request, method));
    {
        // The relay exists only while the reply is awaited, so a stop request that comes later
        // does not abort a finished reply.
        StopRelay relay(stop, [reply = reply.get()] { reply->abort(); });
        co_await reply.get();
    }
    // A stop request wins over whatever the aborted or finished reply holds.
    if (stop.stop_requested()) throw CancelledError();

    // Status 0 means no HTTP status line arrived; together with failedBelowHttp it sends every
    // transport failure to NetworkError, even after a status line.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0 || failedBelowHttp(*reply)) throw networkError(*reply);
    // Read before the status check so that an error reply's Problem body can be decoded.
    const QByteArray content = reply->readAll();
    // Any status outside 2xx, including a 1xx or 3xx that reaches this point, becomes a
    // TolvekError.
    if (status < 200 || status > 299) throw replyError(status, content);
    if constexpr (std::is_same_v<Result, Empty>) {
        co_return Empty{};
    } else {
        // A result type needs a body, so 204 is refused here rather than handed to the decoder as
        // empty input.
        if (status == 204) throw TolvekError(204, standardReasonText(204));
        co_return JSON::decode<Result>(content);
    }
}

// Keeps the members in the order given, so request bodies are written in a fixed order.
QByteArray encode(const QList<std::pair<QString, QJsonValue>>& members) {
    return JSON::encodeOrdered(members);
}

// Verb names passed to sendCustomRequest, so every operation, GET included, goes through the same
// call.
const QByteArray GET = "GET", POST = "POST", PUT = "PUT", PATCH = "PATCH", DELETE = "DELETE";

// The characteristic part goes through TolvekUUID::normalize before it is appended to the escaped
// device path.
QString characteristicPath(const QString& id, const QString& characteristic) {
    return TolvekClient::path(id) + QStringLiteral("/characteristics/") +
           TolvekUUID::normalize(characteristic);
}

}  // namespace

// Like the other non-coroutine operations, this builds its arguments at once and passes `*this` by
// value, so the task does not refer to this client.
QCoro::Task<Health> TolvekClient::health(std::stop_token stop) const {
    return send<Health>(*this, GET, QStringLiteral("/api/v1/health"), {}, std::move(stop));
}

QCoro::Task<SessionInfo> TolvekClient::whoami(std::stop_token stop) const {
    return send<SessionInfo>(*this, GET, QStringLiteral("/api/v1/session"), {}, std::move(stop));
}

QCoro::Task<QList<Device>> TolvekClient::devices(std::stop_token stop) const {
    return send<QList<Device>>(*this, GET, QStringLiteral("/api/v1/devices"), {}, std::move(stop));
}

QCoro::Task<Device> TolvekClient::device(QString id, std::stop_token stop) const {
    return send<Device>(*this, GET, path(id), {}, std::move(stop));
}

// The body members come in the order address, name (only when given) and enabled.
QCoro::Task<Device> TolvekClient::addDevice(QString address, std::optional<QString> name,
                                            bool enabled, std::stop_token stop) const {
    QList<std::pair<QString, QJsonValue>> body{{"address", address}};
    if (name) body.append({"name", *name});
    body.append({"enabled", enabled});
    return send<Device>(*this, POST, QStringLiteral("/api/v1/devices"), encode(body),
                        std::move(stop));
}

// Only the fields that are given are sent; with neither given, the PATCH body has no members.
QCoro::Task<Device> TolvekClient::updateDevice(QString id, std::optional<QString> name,
                                               std::optional<bool> enabled,
                                               std::stop_token stop) const {
    QList<std::pair<QString, QJsonValue>> body;
    if (name) body.append({"name", *name});
    if (enabled) body.append({"enabled", *enabled});
    return send<Device>(*this, PATCH, path(id), encode(body), std::move(stop));
}

QCoro::Task<Device> TolvekClient::connectDevice(QString id, std::stop_token stop) const {
    return send<Device>(*this, POST, path(id) + QStringLiteral("/connect"), {}, std::move(stop));
}

QCoro::Task<Device> TolvekClient::disconnectDevice(QString id, std::stop_token stop) const {
    return send<Device>(*this, POST, path(id) + QStringLiteral("/disconnect"), {}, std::move(stop));
}

// This is a coroutine, so it copies the client and the path before suspending; `this` may be gone
// by the time it resumes.
QCoro::Task<> TolvekClient::removeDevice(QString id, std::stop_token stop) const {
    const TolvekClient client = *this;
    const QString target = path(id);
    co_await send<Empty>(client, DELETE, target, std::nullopt, std::move(stop));
}

QCoro::Task<QList<Service>> TolvekClient::gatt(QString id, std::stop_token stop) const {
    return send<QList<Service>>(*this, GET, path(id) + QStringLiteral("/gatt"), {},
                                std::move(stop));
}

QCoro::Task<QByteArray> TolvekClient::read(QString id, QString characteristic,
                                           std::stop_token stop) const {
    // Copies: the coroutine may outlive this client and the caller's arguments.
    const QString target = characteristicPath(id, characteristic);
    const TolvekClient client = *this;
    auto reply = co_await send<Value>(client, GET, target, std::nullopt, std::move(stop));
    co_return reply.value;
}

// The data goes out as Base64 text in "value", and "withoutResponse" is always present, false
// included.
QCoro::Task<> TolvekClient::write(QString id, QString characteristic, QByteArray data,
                                  bool withoutResponse, std::stop_token stop) const {
    const QString target = characteristicPath(id, characteristic);
    const auto body = encode(
        {{"value", QString::fromLatin1(data.toBase64())}, {"withoutResponse", withoutResponse}});
    const TolvekClient client = *this;
    co_await send<Empty>(client, PUT, target, body, std::move(stop));
}

QCoro::Task<ScanStatus> TolvekClient::startScan(std::chrono::nanoseconds duration,
                                                std::stop_token stop) const {
    // duration_cast cuts toward zero, and the floor of 1 catches the rest: 1500 ms becomes 1, and
    // 300 ms or a negative duration become 1.
    const auto seconds = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    return send<ScanStatus>(*this, POST, QStringLiteral("/api/v1/scan"),
                            encode({{"duration", qint64(seconds)}}), std::move(stop));
}

QCoro::Task<ScanStatus> TolvekClient::scan(std::stop_token stop) const {
    return send<ScanStatus>(*this, GET, QStringLiteral("/api/v1/scan"), {}, std::move(stop));
}

QCoro::Task<ScanStatus> TolvekClient::stopScan(std::stop_token stop) const {
    return send<ScanStatus>(*this, DELETE, QStringLiteral("/api/v1/scan"), {}, std::move(stop));
}

namespace {
// Takes the client and id by value so the polling loop owns them. A disabled device gets one
// connect request; an enabled one is only polled.
QCoro::Task<Device> waitUntilConnected(TolvekClient client, QString id,
                                       std::chrono::nanoseconds timeout, std::stop_token stop) {
    Device device = co_await client.device(id, stop);
    if (!device.enabled) device = co_await client.connectDevice(id, stop);
    // The deadline starts after the initial fetch and connect, so their own time is not counted
    // against `timeout`.
    const auto deadline = ContinuousClock::now() + timeout;
    while (true) {
        // The state is checked before the deadline, so with a zero timeout a device that is
        // already connected is still returned rather than timing out.
        if (device.state == DeviceState::connected) co_return device;
        if (ContinuousClock::now() >= deadline) {
            // The bridge's lastError, if any, rides along as the detail of the 504.
            throw TolvekError(504, QStringLiteral("device did not connect in time"),
                              device.lastError);
        }
        // A stop request during the sleep or during a poll ends the loop through the cancellation
        // of that call.
        co_await sleepFor(pollInterval, stop);
        device = co_await client.device(id, stop);
    }
}

QCoro::Task<std::shared_ptr<TolvekStream>> openStream(TolvekClient client, QString id,
                                                      std::stop_token stop) {
    // Goes through url() so the same base URL rules and checks apply. Then https maps to wss, and
    // any other scheme maps to ws.
    QUrl url = client.url(TolvekClient::path(id) + QStringLiteral("/ws"));
    url.setScheme(url.scheme() == QStringLiteral("https") ? QStringLiteral("wss")
                                                          : QStringLiteral("ws"));
    if (!url.isValid()) {
        throw TolvekError(0, QStringLiteral("unusable WebSocket URL"),
                          url.toString(QUrl::FullyEncoded));
    }
    // Unlike request(), this does not set an Accept header; it sets only the timeout and the API
    // key.
    QNetworkRequest request(url);
    request.setTransferTimeout(int(std::chrono::milliseconds(requestTimeout).count()));
    setApiKeyHeader(request, client.apiKey());
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries too early.
    WebSocketTask task{std::make_unique<QWebSocket>(), std::move(request)};
    auto stream = co_await TolvekStream::open(std::move(task), std::move(stop));
    co_return stream;
}
}  // namespace

// Hands a copy of the client to the free coroutine, so the wait does not depend on this object's
// lifetime.
QCoro::Task<Device> TolvekClient::waitConnected(QString id, std::chrono::nanoseconds timeout,
                                                std::stop_token stop) const {
    return waitUntilConnected(*this, std::move(id), timeout, std::move(stop));
}

QCoro::Task<std::shared_ptr<TolvekStream>> TolvekClient::stream(QString id,
                                                                std::stop_token stop) const {
    return openStream(*this, std::move(id), std::move(stop));
}

}  // namespace tolvek
