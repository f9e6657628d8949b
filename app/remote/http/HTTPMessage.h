#pragma once
// The messages of the local HTTP interface: the request and its parser, the
// response with its makers and its wire form, and the compact JSON writer of the
// replies. No sockets and no threads here: everything is a plain value.
//
// The parser follows the interface's own rules, which differ from a general
// HTTP parser on purpose: runs of spaces separate the words of the request line,
// a header line is split at its first colon after any leading ones, the body
// length is a signed decimal, and a head that can't be read (not UTF-8, a
// request line of fewer than two words) is never answered.

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>
#include <vector>

namespace orvane::http {

struct Request {
    QString method;  // exactly as sent
    QString path;    // the request target exactly as sent: no decoding, no query split
    QHash<QString, QString> headers;  // names lower-cased, values trimmed, last one wins
    QByteArray body;
    // Names that came on more than one header line: the value kept is only the
    // last, so a check of that value alone would not see the earlier ones.
    QSet<QString> repeatedHeaders;
};

// The JSON writer of the replies: compact, members in the order written, "/"
// written as "\/" inside strings. A number that is not finite makes it refuse
// the payload (result() gives nothing).
class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(QStringView name);
    JsonWriter& string(QStringView value);
    JsonWriter& number(double value);
    JsonWriter& integer(qint64 value);
    JsonWriter& boolean(bool value);

    std::optional<QByteArray> result() const;

private:
    void beforeValue();

    QByteArray out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool afterKey_ = false;
    bool refused_ = false;
};

struct Response {
    int code = 200;
    QByteArray phrase;
    QByteArray body;  // always JSON

    // A payload the writer refused is answered as {} with the same status.
    static Response ok(const std::optional<QByteArray>& payload);
    static Response created(const std::optional<QByteArray>& payload);
    static Response badRequest(QStringView message);
    static Response unauthorized(QStringView message);
    static Response forbidden(QStringView message);
    static Response notFound(QStringView message);
    static Response conflict(QStringView message);
    static Response tooManyRequests(QStringView message);
    static Response serviceUnavailable(QStringView message);
    // {"error": message}, the message escaped by the JSON rules.
    static Response error(int code, const QByteArray& phrase, QStringView message);

    // The four head lines, an empty line and the body.
    QByteArray encoded() const;
};

// Reads one request from the bytes of a connection as they arrive. The head is
// read once, when its end has arrived; after that only the body's bytes are
// counted, so feeding a large request in small pieces costs no more than
// feeding it at once.
class RequestReader {
public:
    // Appends bytes; gives the request once it is complete (and again on later
    // calls: bytes after the body are ignored).
    std::optional<Request> add(QByteArrayView bytes);
    qsizetype size() const { return buf_.size(); }

private:
    struct Head {
        QString method;
        QString path;
        QHash<QString, QString> headers;
        QSet<QString> repeatedHeaders;
        qint64 bodyLength = 0;
        qsizetype bodyStart = 0;
    };
    static std::optional<Head> parseHead(QByteArrayView head);

    QByteArray buf_;
    qsizetype searchedUpTo_ = 0;  // where the search for the head's end goes on
    bool headFound_ = false;
    std::optional<Head> head_;  // absent after headFound_: a head never answered
};

// The whole request in bytes, as if it had arrived in one piece.
std::optional<Request> parseRequest(QByteArrayView bytes);

// Splits at every separator, dropping empty pieces, into at most maxSplits + 1
// pieces (the last one keeps any further separators); maxSplits < 0: no limit.
QStringList splitDroppingEmpty(QStringView text, QChar separator, int maxSplits = -1);

// Trims horizontal white space (blanks, tabs and the other space separators,
// not line breaks) from both ends.
QString trimHorizontalSpace(QStringView text);

// A decimal integer with an optional "+" or "-" and at least one ASCII digit,
// within [min, max]; anything else gives nothing.
std::optional<qint64> decimalInteger(QStringView text, qint64 min, qint64 max);

// The text as one path segment: its UTF-8 bytes, every one outside RFC 3986's
// unreserved characters (letters, digits, "-", ".", "_", "~") written as %XX.
QString percentEncodedSegment(QStringView text);

// A path segment with its %XX escapes decoded; nothing when an escape is not "%"
// and two hexadecimal digits or the decoded bytes are not UTF-8.
std::optional<QString> percentDecodedSegment(QStringView segment);

}  // namespace orvane::http
