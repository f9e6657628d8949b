#include "remote/http/HTTPRoutes.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <cmath>
#include <limits>
#include <utility>

namespace orvane::http {

namespace {

const QString kGet = QStringLiteral("GET");
const QString kPost = QStringLiteral("POST");

const QString kRegisterBodyMessage =
    QStringLiteral(R"(body must be {"id": "<string>", "name": "<string>"})");
const QString kMoveToBodyMessage = QStringLiteral(R"(body must be {"height_cm": <number>})");

std::optional<QJsonObject> jsonObject(const QByteArray& body) {
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    (void)decoder.decode(body);
    if (decoder.hasError()) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

QByteArray okPayload() {
    JsonWriter json;
    json.beginObject().key(u"ok").boolean(true).endObject();
    return *json.result();
}

// "localhost" or a loopback address, optionally followed by ":" and a port.
bool isLoopbackHost(QStringView host) {
    QStringView name = host;
    QStringView port;
    if (host.startsWith(u'[')) {
        const qsizetype close = host.indexOf(u']');
        if (close < 0) return false;
        name = host.sliced(1, close - 1);
        port = host.sliced(close + 1);
        if (!port.isEmpty() && !port.startsWith(u':')) return false;
        if (!name.contains(u':')) return false;  // brackets hold IPv6 addresses only
    } else {
        const qsizetype colon = host.lastIndexOf(u':');
        if (colon >= 0) {
            name = host.first(colon);
            port = host.sliced(colon);
        }
        if (name.contains(u':')) return false;
    }
    if (!port.isEmpty() && !decimalInteger(port.sliced(1), 0, 65535)) return false;
    if (port.size() > 1 && !port[1].isDigit()) return false;  // no sign before a port
    if (name.compare(u"localhost", Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(name.toString()) && address.isLoopback();
}

bool isLoopbackOrigin(QStringView origin) {
    for (const QStringView scheme : {QStringView(u"http://"), QStringView(u"https://")}) {
        if (origin.startsWith(scheme, Qt::CaseInsensitive))
            return isLoopbackHost(origin.sliced(scheme.size()));
    }
    return false;
}

// Code points: a character outside the Basic Multilingual Plane is one, not the
// two UTF-16 units it takes; a lone surrogate (JSON can carry one) is one too.
qsizetype characterCount(QStringView text) {
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++count) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
    }
    return count;
}

// Characters that would let a client's ID or name lay out the text they are shown
// in (the approval alert, the settings' list of clients): the control characters
// (Unicode category Cc: C0, DEL, C1); the line and paragraph separators, where
// text breaks as at a newline; and the bidirectional controls (marks, embeddings,
// overrides, isolates), which reorder the text after them. A lone UTF-16
// surrogate, which a JSON escape can carry, is no character at all: no UTF-8
// holds it, so the ID could never come back in a path or a credential.
bool holdsControlCharacters(QStringView text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate() || c.category() == QChar::Other_Control) return true;
        const char16_t u = c.unicode();
        if (u == 0x061C || u == 0x200E || u == 0x200F) return true;  // Arabic, LTR, RTL marks
        // Line and paragraph separators, then embeddings, their pop and overrides.
        if (u >= 0x2028 && u <= 0x202E) return true;
        if (u >= 0x2066 && u <= 0x2069) return true;  // isolates and their pop
    }
    return false;
}

}  // namespace

// A repeated Host or Origin is refused whatever its values: peers may read the
// first one where this server keeps the last.
std::optional<Response> HTTPRoutes::refuseForeignCaller(const Request& req) {
    const QString hostName = QStringLiteral("host");
    const auto host = req.headers.constFind(hostName);
    if (req.repeatedHeaders.contains(hostName) ||
        (host != req.headers.cend() && !isLoopbackHost(*host)))
        return Response::forbidden(u"host not allowed");
    const QString originName = QStringLiteral("origin");
    const auto origin = req.headers.constFind(originName);
    if (req.repeatedHeaders.contains(originName) ||
        (origin != req.headers.cend() && !isLoopbackOrigin(*origin)))
        return Response::forbidden(u"origin not allowed");
    return std::nullopt;
}

Response HTTPRoutes::dispatch(const Request& req) {
    if (std::optional<Response> refused = refuseForeignCaller(req)) return *refused;
    // Each segment is decoded on its own, so that an escaped "/" (%2F) stays
    // inside its segment. A segment that does not decode names nothing here.
    QStringList segments;
    for (const QString& raw : splitDroppingEmpty(req.path, u'/')) {
        std::optional<QString> segment = percentDecodedSegment(raw);
        if (!segment) return Response::notFound(u"not found");
        segments << std::move(*segment);
    }
    if (segments.isEmpty() || segments.first() != QStringLiteral("v1"))
        return Response::notFound(u"not found");
    return route(req, segments.mid(1));
}

Response HTTPRoutes::route(const Request& req, const QStringList& path) {
    const QString& method = req.method;
    const auto is = [&path](std::initializer_list<const char16_t*> segments) {
        if (path.size() != qsizetype(segments.size())) return false;
        qsizetype i = 0;
        for (const char16_t* segment : segments)
            if (path[i++] != QStringView(segment)) return false;
        return true;
    };

    if (method == kPost && is({u"register"})) return handleRegister(req.body);
    if (method == kGet && path.size() == 3 && path[0] == u"client" && path[2] == u"status")
        return handleClientStatus(path[1]);
    if (method == kGet && is({u"info"})) return handleInfo();
    if (method == kGet && is({u"ready"})) return handleReady();
    if (method == kGet && is({u"presets"})) return handlePresets();

    if (method == kPost && (is({u"move", u"up"}) || is({u"move", u"down"}))) {
        if (std::optional<Response> refused = requireAuth(req)) return *refused;
        const bool up = path[1] == u"up";
        return requireConnected({up ? DeskCommand::Kind::moveUp : DeskCommand::Kind::moveDown});
    }
    if (method == kPost && is({u"move", u"to"})) {
        if (std::optional<Response> refused = requireAuth(req)) return *refused;
        const std::optional<QJsonObject> body = jsonObject(req.body);
        const QJsonValue height = body ? body->value(QStringLiteral("height_cm")) : QJsonValue();
        if (!height.isDouble() || !std::isfinite(height.toDouble()))
            return Response::badRequest(kMoveToBodyMessage);
        return requireConnected({DeskCommand::Kind::moveTo, height.toDouble()});
    }
    if (method == kPost && path.size() == 2 && path[0] == u"preset") {
        if (std::optional<Response> refused = requireAuth(req)) return *refused;
        const std::optional<qint64> preset = decimalInteger(
            path[1], std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max());
        if (!preset) return Response::badRequest(u"preset must be a number");
        return requireConnected({DeskCommand::Kind::goToPreset, 0, *preset});
    }
    return Response::notFound(u"not found");
}

Response HTTPRoutes::handleRegister(const QByteArray& body) {
    const std::optional<QJsonObject> payload = jsonObject(body);
    const QJsonValue id = payload ? payload->value(QStringLiteral("id")) : QJsonValue();
    const QJsonValue name = payload ? payload->value(QStringLiteral("name")) : QJsonValue();
    if (!id.isString() || !name.isString()) return Response::badRequest(kRegisterBodyMessage);
    const QString trimmedID = trimHorizontalSpace(id.toString());
    const QString trimmedName = trimHorizontalSpace(name.toString());
    if (trimmedID.isEmpty() || trimmedName.isEmpty())
        return Response::badRequest(u"id and name must be non-empty strings");
    for (const auto& [field, value] : {std::pair{QStringLiteral("id"), trimmedID},
                                       std::pair{QStringLiteral("name"), trimmedName}}) {
        if (characterCount(value) > kMaxRegistrationLength)
            return Response::badRequest(
                field +
                QStringLiteral(" must be at most %1 characters").arg(kMaxRegistrationLength));
        if (holdsControlCharacters(value))
            return Response::badRequest(field +
                                        QStringLiteral(" must not contain control characters"));
        // The ID comes back as the user name of Basic authorization, which ends
        // at the first colon, and as a segment of its status path, where "." and
        // ".." stand for the folder and its parent (curl and browsers remove them
        // before they send).
        if (field == u"id" && value.contains(u':'))
            return Response::badRequest(u"id must not contain ':'");
        if (field == u"id" && (value == u"." || value == u".."))
            return Response::badRequest(u"id must not be '.' or '..'");
    }

    if (!desk_.registerClient(trimmedID, trimmedName))
        return Response::tooManyRequests(u"too many registrations waiting");
    JsonWriter json;
    json.beginObject()
        .key(u"status_url")
        .string(QStringLiteral("/v1/client/") + percentEncodedSegment(trimmedID) +
                QStringLiteral("/status"))
        .endObject();
    return Response::created(json.result());
}

Response HTTPRoutes::handleClientStatus(const QString& id) {
    const std::optional<ClientStatus> status = desk_.clientStatus(id);
    if (status != ClientStatus::allowed && status != ClientStatus::denied)
        return Response::notFound(u"registration pending");
    JsonWriter json;
    json.beginObject()
        .key(u"status")
        .string(status == ClientStatus::allowed ? u"allowed" : u"denied")
        .endObject();
    return Response::ok(json.result());
}

Response HTTPRoutes::handleInfo() {
    const DeskAccess::Info info = desk_.info();
    JsonWriter json;
    json.beginObject().key(u"connected").boolean(info.connected);
    if (info.device) {
        json.key(u"device")
            .beginObject()
            .key(u"name")
            .string(info.device->name)
            .key(u"id")
            .string(info.device->id)
            .endObject();
    }
    json.key(u"height_cm")
        .number(info.heightCm)
        .key(u"stand_secs")
        .integer(info.standSecs)
        .key(u"sit_secs")
        .integer(info.sitSecs)
        .key(u"command_running")
        .boolean(info.commandRunning);
    if (info.preset) {
        json.key(u"preset_id").integer(info.preset->id);
        if (info.preset->name) json.key(u"preset_name").string(*info.preset->name);
    }
    json.endObject();
    return Response::ok(json.result());
}

Response HTTPRoutes::handleReady() {
    const DeskAccess::Readiness state = desk_.readiness();
    if (!state.connected) return Response::serviceUnavailable(u"not connected");
    if (state.commandRunning) return Response::conflict(u"command in progress");
    return Response::ok(okPayload());
}

Response HTTPRoutes::handlePresets() {
    JsonWriter json;
    json.beginObject().key(u"presets").beginArray();
    for (const DeskAccess::Preset& preset : desk_.presets()) {
        json.beginObject().key(u"id").integer(preset.id);
        if (preset.name) json.key(u"name").string(*preset.name);
        json.key(u"height_cm").number(preset.heightCm).endObject();
    }
    json.endArray().endObject();
    return Response::ok(json.result());
}

std::optional<QString> HTTPRoutes::clientID(const Request& req) {
    const auto header = req.headers.constFind(QStringLiteral("authorization"));
    if (header == req.headers.cend()) return std::nullopt;
    const QString prefix = QStringLiteral("Basic ");
    if (!header->startsWith(prefix, Qt::CaseSensitive)) return std::nullopt;

    const QByteArray encoded = header->sliced(prefix.size()).toLatin1();  // others become '?'
    // Standard Base64 with its padding; any other character (white space
    // included) makes the credential unreadable.
    static const QByteArray alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (encoded.size() % 4 != 0) return std::nullopt;
    const qsizetype padding = encoded.endsWith("==") ? 2 : encoded.endsWith('=') ? 1 : 0;
    for (qsizetype i = 0; i < encoded.size() - padding; ++i)
        if (!alphabet.contains(encoded[i])) return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(
        encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;

    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(*decoded);
    if (decoder.hasError()) return std::nullopt;
    const QString id = text.section(u':', 0, 0);
    if (id.isEmpty()) return std::nullopt;
    return id;
}

std::optional<Response> HTTPRoutes::requireAuth(const Request& req) {
    const std::optional<QString> id = clientID(req);
    if (!id) return Response::unauthorized(u"use client ID as HTTP Basic Auth username");
    if (desk_.isAllowed(*id)) return std::nullopt;
    return Response::forbidden(QStringLiteral("client '") + *id +
                               QStringLiteral("' is not authorized"));
}

Response HTTPRoutes::requireConnected(const DeskCommand& command) {
    const DeskAccess::Readiness state = desk_.readiness();
    if (!state.connected) return Response::serviceUnavailable(u"not connected");
    if (state.commandRunning) return Response::conflict(u"command already in progress");
    desk_.run(command);
    return Response::ok(okPayload());
}

}  // namespace orvane::http
