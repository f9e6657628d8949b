/*
 * Turns the bytes a connection receives into a Request, and replies into bytes. RequestReader::add
 * keeps every byte, finds the blank line that ends the head, parses the head once through
 * parseHead, and then only waits until Content-Length bytes of body are there. parseHead builds on
 * splitDroppingEmpty, trimHorizontalSpace and decimalInteger. JsonWriter builds compact JSON
 * through a stack of per-container flags that decides where commas go. Response::error uses that
 * writer, and Response::encoded writes the head and body that the connection sends.
 */
#include "remote/http/HTTPMessage.h"

#include <QStringDecoder>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace orvane::http {

namespace {

// The empty line that ends the head; its four bytes are skipped to find where the body starts.
constexpr QByteArrayView kHeadEnd("\r\n\r\n");

bool isHorizontalSpace(QChar c) {
    // A tab is a control character rather than a space separator, so it is checked apart; line
    // breaks fall in neither case.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// The shortest text that reads back to the same double, without a ".0" of a
// whole number (72.0 is written 72).
QByteArray jsonNumber(double value) {
    char buffer[400];
    const double magnitude = std::abs(value);
    // Zero and magnitudes in [1e-4, 1e16) are written in fixed form, others in scientific; without
    // a precision, to_chars gives the shortest round-trip text, e.g. 72.0 gives "72" and 1e20
    // gives "1e+20".
    const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value,
                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    if (ec != std::errc()) return "0";
    return QByteArray(buffer, int(end - buffer));
}

void appendEscaped(QByteArray& out, QStringView text) {
    const QByteArray utf8 = text.toUtf8();
    out.reserve(out.size() + utf8.size() + 2);
    out.append('"');
    // Escaping works on UTF-8 bytes; bytes of 0x80 and above pass unchanged, so non-ASCII text
    // stays as raw UTF-8.
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '/':
                out.append("\\/");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (c < 0x20) {
                    static const char hex[] = "0123456789abcdef";
                    out.append("\\u00");
                    out.append(hex[c >> 4]);
                    out.append(hex[c & 0xF]);
                } else {
                    out.append(ch);
                }
        }
    }
    out.append('"');
}

}  // namespace

// JSON writer.

void JsonWriter::beforeValue() {
    // A value right after its key takes no comma: the key already took the member's place.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // A top-level value is in no container and needs no comma.
    if (first_.empty()) return;
    // E.g. {"a":1 followed by key("b") finds the flag cleared by "a" and writes the comma first.
    if (!first_.back()) out_.append(',');
    first_.back() = false;
}

JsonWriter& JsonWriter::beginObject() {
    beforeValue();
    out_.append('{');
    first_.push_back(true);
    return *this;
}

// The closing brace takes no comma; the outer container's flag was cleared when the object began.
JsonWriter& JsonWriter::endObject() {
    out_.append('}');
    first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    beforeValue();
    out_.append('[');
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    out_.append(']');
    first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(QStringView name) {
    beforeValue();
    appendEscaped(out_, name);
    out_.append(':');
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(QStringView value) {
    beforeValue();
    appendEscaped(out_, value);
    return *this;
}

JsonWriter& JsonWriter::number(double value) {
    beforeValue();
    // The text is still appended, but result() then gives nothing for the whole payload.
    if (!std::isfinite(value)) refused_ = true;
    out_.append(jsonNumber(value));
    return *this;
}

JsonWriter& JsonWriter::integer(qint64 value) {
    beforeValue();
    out_.append(QByteArray::number(value));
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    beforeValue();
    out_.append(value ? "true" : "false");
    return *this;
}

std::optional<QByteArray> JsonWriter::result() const {
    if (refused_) return std::nullopt;
    return out_;
}

// Responses.

Response Response::ok(const std::optional<QByteArray>& payload) {
    // A refused payload is answered as {} with the same status.
    return Response{200, "OK", payload.value_or("{}")};
}

Response Response::created(const std::optional<QByteArray>& payload) {
    return Response{201, "Created", payload.value_or("{}")};
}

Response Response::badRequest(QStringView message) {
    return error(400, "Bad Request", message);
}

Response Response::unauthorized(QStringView message) {
    return error(401, "Unauthorized", message);
}

Response Response::forbidden(QStringView message) {
    return error(403, "Forbidden", message);
}

Response Response::notFound(QStringView message) {
    return error(404, "Not Found", message);
}

Response Response::conflict(QStringView message) {
    return error(409, "Conflict", message);
}

Response Response::tooManyRequests(QStringView message) {
    return error(429, "Too Many Requests", message);
}

Response Response::serviceUnavailable(QStringView message) {
    return error(503, "Service Unavailable", message);
}

Response Response::error(int code, const QByteArray& phrase, QStringView message) {
    JsonWriter body;
    body.beginObject().key(u"error").string(message).endObject();
    // Only a string is written here, so the writer never refuses and the dereference has a value.
    return Response{code, phrase, *body.result()};
}

QByteArray Response::encoded() const {
    QByteArray out;
    out.reserve(120 + body.size());
    out.append("HTTP/1.1 ")
        .append(QByteArray::number(code))
        .append(' ')
        .append(phrase)
        .append("\r\nContent-Type: application/json\r\nContent-Length: ")
        .append(QByteArray::number(body.size()))
        .append("\r\nConnection: close\r\n\r\n")
        .append(body);
    return out;
}

// Parsing.

std::optional<Request> RequestReader::add(QByteArrayView bytes) {
    // The head stays in buf_, so bodyStart is an offset into these same bytes.
    buf_.append(bytes.data(), bytes.size());
    if (!headFound_) {
        // The end may straddle the previous chunk's last three bytes.
        const qsizetype end = buf_.indexOf(kHeadEnd, std::max<qsizetype>(0, searchedUpTo_ - 3));
        // The next search starts three bytes before the current end, e.g. a chunk ending in
        // "\r\n\r" and the next beginning with "\n" is still found.
        if (end < 0) {
            searchedUpTo_ = buf_.size();
            return std::nullopt;
        }
        // Set even when parsing fails, so a bad head is parsed only once; head_ then stays empty
        // and add never gives a request.
        headFound_ = true;
        head_ = parseHead(QByteArrayView(buf_).first(end));
        if (head_) head_->bodyStart = end + kHeadEnd.size();
    }
    if (!head_) return std::nullopt;
    // A negative Content-Length counts as zero, e.g. "-5" gives an empty body.
    const qint64 length = std::max<qint64>(head_->bodyLength, 0);
    const qint64 arrived = buf_.size() - head_->bodyStart;
    // E.g. bodyStart 100, length 10 and 105 bytes in buf_ give 5 arrived: still waiting.
    if (arrived < length) return std::nullopt;
    // Exactly length bytes are taken; anything after them is ignored.
    return Request{head_->method, head_->path, head_->headers, buf_.mid(head_->bodyStart, length),
                   head_->repeatedHeaders};
}

std::optional<RequestReader::Head> RequestReader::parseHead(QByteArrayView bytes) {
    // A stateless decoder reports invalid UTF-8 through hasError instead of carrying partial
    // sequences on.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString head = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;

    const QStringList lines = head.split(QStringLiteral("\r\n"));
    // With two splits, "GET  /x  HTTP/1.1" gives "GET", "/x" and the rest; only the first two
    // words are kept.
    const QStringList words = splitDroppingEmpty(lines.first(), u' ', 2);
    if (words.size() < 2) return std::nullopt;

    Head parsed;
    parsed.method = words[0];
    parsed.path = words[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // One split at the first colon after any leading ones: "Host: a:1" gives "Host" and "
        // a:1"; a line with no colon or with an empty value gives one piece and is skipped.
        const QStringList pieces = splitDroppingEmpty(lines[i], u':', 1);
        if (pieces.size() != 2) continue;
        const QString name = trimHorizontalSpace(pieces[0]).toLower();
        // Recorded before the insert overwrites the earlier value.
        if (parsed.headers.contains(name)) parsed.repeatedHeaders.insert(name);
        parsed.headers.insert(name, trimHorizontalSpace(pieces[1]));
    }
    // A missing or malformed value gives 0; the full qint64 range is accepted here and add clamps
    // negatives to zero.
    parsed.bodyLength =
        decimalInteger(parsed.headers.value(QStringLiteral("content-length")),
                       std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max())
            .value_or(0);
    return parsed;
}

std::optional<Request> parseRequest(QByteArrayView bytes) {
    RequestReader reader;
    return reader.add(bytes);
}

QStringList splitDroppingEmpty(QStringView text, QChar separator, int maxSplits) {
    QStringList pieces;
    // No splits: the whole text as one piece, or none when it is empty.
    if (maxSplits == 0) {
        if (!text.isEmpty()) pieces << text.toString();
        return pieces;
    }
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != separator) continue;
        const bool added = i > start;
        if (added) pieces << text.sliced(start, i - start).toString();
        start = i + 1;
        // The limit is checked only after a piece is added, so leading and doubled separators
        // don't count; a negative maxSplits never equals the count, so there is no limit.
        if (added && pieces.size() == maxSplits) break;
    }
    if (start < text.size()) pieces << text.sliced(start).toString();
    return pieces;
}

QString trimHorizontalSpace(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isHorizontalSpace(text[begin])) ++begin;
    while (end > begin && isHorizontalSpace(text[end - 1])) --end;
    return text.sliced(begin, end - begin).toString();
}

std::optional<qint64> decimalInteger(QStringView text, qint64 min, qint64 max) {
    // A non-Latin-1 character turns into '?', which fails the digit check or leaves end short of
    // last.
    const QByteArray ascii = text.toLatin1();  // other characters become '?'
    const char* first = ascii.constData();
    const char* last = first + ascii.size();
    const bool plus = first != last && *first == '+';
    if (plus) ++first;  // from_chars takes only "-"
    // "+-5" leaves digits on the '-', which fails the next check, so only one sign is taken.
    const char* digits = !plus && first != last && *first == '-' ? first + 1 : first;
    // At least one digit must follow the sign: "", "+" and " 5" give nothing.
    if (digits == last || *digits < '0' || *digits > '9') return std::nullopt;
    qint64 value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    // end != last rejects trailing text such as "12abc"; an overflowing value sets ec.
    if (ec != std::errc() || end != last || value < min || value > max) return std::nullopt;
    return value;
}

QString percentEncodedSegment(QStringView text) {
    // With no include or exclude sets, every byte but the unreserved ones is escaped.
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

std::optional<QString> percentDecodedSegment(QStringView segment) {
    const QByteArray bytes = segment.toUtf8();
    // Qt's decoding keeps a malformed escape as it stands; here it names nothing.
    for (qsizetype i = bytes.indexOf('%'); i >= 0; i = bytes.indexOf('%', i + 3)) {
        if (i + 2 >= bytes.size() || !std::isxdigit(uchar(bytes[i + 1])) ||
            !std::isxdigit(uchar(bytes[i + 2])))
            return std::nullopt;
    }
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // Well-formed escapes can still decode to bytes that are not UTF-8, e.g. "%FF", which the
    // decoder reports.
    QString text = decoder.decode(QByteArray::fromPercentEncoding(bytes));
    if (decoder.hasError()) return std::nullopt;
    return text;
}

}  // namespace orvane::http
