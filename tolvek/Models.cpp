/*
 * Defines the error types, the records' wire texts and hashes, and their JSON reading and writing.
 * Incoming bodies go through parseDocument, then a read<T> specialization that builds an
 * ObjectReader, whose typed accessors throw a DecodingError carrying the dotted path of the member
 * that failed. The write<T> specializations go back the other way, leaving out absent optional
 * members, and encodeOrdered writes an object whose keys keep the caller's order. Dates travel as
 * UTC text with up to nine fraction digits, parsed into and formatted from a nanosecond Date, and
 * TolvekUUID::normalize turns short or undashed UUID texts into the dashed 36-character form.
 */
#include "tolvek/Models.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <charconv>
#include <cmath>
#include <limits>

namespace tolvek {

// ---- Errors ----------------------------------------------------------------------------------

TolvekError::TolvekError(std::int64_t status, QString title, std::optional<QString> detail)
    : status_(status), title_(std::move(title)), detail_(std::move(detail)) {
    // The fields are already set when this runs, so the description is built once from them and
    // kept as UTF-8 bytes.
    what_ = errorDescription().toUtf8();
}

// For status 404, title "Not Found" and detail "no device" this gives "404 Not Found: no device";
// an absent or empty detail leaves off the colon and all after it.
QString TolvekError::errorDescription() const {
    QString text = QString::number(status_) + u' ' + title_;
    if (detail_ && !detail_->isEmpty()) text += QStringLiteral(": ") + *detail_;
    return text;
}

namespace {
// An empty path means the failure is at the top level, so the message stands alone; otherwise it
// reads like "adapter.name: expected a text".
std::string decodingText(const QString& path, const QString& message) {
    return (path.isEmpty() ? message : path + QStringLiteral(": ") + message).toStdString();
}
}  // namespace

DecodingError::DecodingError(QString path, QString message)
    : std::runtime_error(decodingText(path, message)),
      path_(std::move(path)),
      message_(std::move(message)) {}

NetworkError::NetworkError(const QString& text) : std::runtime_error(text.toStdString()) {}

CancelledError::CancelledError() : std::runtime_error("cancelled") {}

QString describe(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

// ---- Records ---------------------------------------------------------------------------------

namespace {
// One table serves both directions, so reading and writing a state use the same text.
constexpr std::pair<DeviceState, const char16_t*> deviceStateTexts[] = {
    {DeviceState::disabled, u"disabled"},
    {DeviceState::connecting, u"connecting"},
    {DeviceState::connected, u"connected"},
    {DeviceState::disconnected, u"disconnected"},
};
}  // namespace

// Matches the whole text exactly, case included; anything else gives no state, which read<Device>
// turns into a DecodingError.
std::optional<DeviceState> deviceStateFromRawValue(QStringView text) {
    for (const auto& [state, raw] : deviceStateTexts) {
        if (text == QStringView(raw)) return state;
    }
    return std::nullopt;
}

// Gives an empty text for a value missing from the table.
QString rawValue(DeviceState state) {
    for (const auto& [candidate, raw] : deviceStateTexts) {
        if (candidate == state) return QString::fromUtf16(raw);
    }
    return {};
}

bool Characteristic::has(const QString& flag) const {
    return flags.contains(flag);
}

// Only the argument is normalized, and an argument that normalize refuses counts as absent rather
// than as an error; the stored list is searched as it stands.
bool ScanResult::hasService(const QString& uuid) const {
    try {
        return serviceUuids.contains(TolvekUUID::normalize(uuid));
    } catch (const TolvekError&) {
        return false;
    }
}

// Hashing folds every member in declaration order.
namespace {
// Shifting the seed into the sum makes each step depend on everything folded before, so the same
// members in another order hash differently.
size_t mix(size_t seed, size_t hash) {
    return seed ^ (hash + 0x9e3779b9 + (seed << 6) + (seed >> 2));
}

// QMap iterates in key order, so maps with equal contents give equal hashes whatever order their
// entries were inserted in.
size_t hashOf(const QMap<QString, QString>& map, size_t seed) {
    for (auto it = map.begin(); it != map.end(); ++it) {
        seed = mix(seed, ::qHash(it.key(), seed));
        seed = mix(seed, ::qHash(it.value(), seed));
    }
    return seed;
}

// Date hashes its tick count and enums their int value; everything else finds qHash among Qt's
// overloads or tolvek's own, which lets nested records such as a Service's characteristics hash
// through this same code.
template <typename T>
size_t hashOf(const T& value, size_t seed) {
    if constexpr (std::is_same_v<T, Date>) {
        return ::qHash(value.time_since_epoch().count(), seed);
    } else if constexpr (std::is_enum_v<T>) {
        return ::qHash(static_cast<int>(value), seed);
    } else {
        using ::qHash;
        using tolvek::qHash;
        return qHash(value, seed);
    }
}

template <typename T>
size_t hashOf(const std::optional<T>& value, size_t seed) {
    // An absent value mixes 0 rather than being skipped, so absence still changes the result.
    return value ? mix(seed, hashOf(*value, seed)) : mix(seed, 0);
}

template <typename T>
size_t hashOf(const QList<T>& list, size_t seed) {
    // Each element is hashed with the running seed, so list order counts.
    for (const auto& element : list) seed = mix(seed, hashOf(element, seed));
    return seed;
}

template <typename... Members>
size_t hashAll(size_t seed, const Members&... members) {
    ((seed = mix(seed, hashOf(members, seed))), ...);
    return seed;
}
}  // namespace

size_t qHash(const Device& v, size_t seed) {
    return hashAll(seed, v.id, v.address, v.name, v.enabled, v.state, v.lastError, v.connectedSince,
                   v.reconnects, v.createdAt, v.streamPath);
}
size_t qHash(const Characteristic& v, size_t seed) {
    return hashAll(seed, v.uuid, v.name, v.flags);
}
size_t qHash(const Service& v, size_t seed) {
    return hashAll(seed, v.uuid, v.name, v.primary, v.characteristics);
}
size_t qHash(const ScanResult& v, size_t seed) {
    return hashAll(seed, v.address, v.name, v.rssi, v.serviceUuids, v.manufacturerData, v.connected,
                   v.bridged, v.lastSeen);
}

// ---- Dates -----------------------------------------------------------------------------------

namespace JSON {
namespace {

// Reads the given number of ASCII digits starting at the given index, with no bounds check, since
// parseInternetDateTime has fixed the length first; any other character, full-width digits
// included, gives no value.
std::optional<int> digits(QStringView text, qsizetype from, qsizetype count) {
    int value = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c - u'0');
    }
    return value;
}

// Indexes without a bounds check; callers only pass positions inside the length already tested.
bool hasAt(QStringView text, qsizetype index, char16_t c) {
    return text[index].unicode() == c;
}

// "YYYY-MM-DDTHH:MM:SS" then "Z" or "+hh:mm"/"-hh:mm", as seconds since the epoch.
std::optional<std::int64_t> parseInternetDateTime(QStringView text) {
    // Length 20 is the form ending in Z, length 25 the one ending in a signed hh:mm offset; any
    // other length, including one with a fraction still in it, fails here.
    if (text.size() != 20 && text.size() != 25) return std::nullopt;
    if (!hasAt(text, 4, u'-') || !hasAt(text, 7, u'-') || !hasAt(text, 10, u'T') ||
        !hasAt(text, 13, u':') || !hasAt(text, 16, u':')) {
        return std::nullopt;
    }
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2),
               second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Sixty seconds, as in a leap second, is refused as well.
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(unsigned(*month)),
                                           std::chrono::day(unsigned(*day))};
    // ok() refuses a day its month does not have, such as the 31st of a 30-day month, and months 0
    // or 13.
    if (!date.ok()) return std::nullopt;

    std::int64_t offset = 0;
    if (text.size() == 20) {
        if (!hasAt(text, 19, u'Z')) return std::nullopt;
    } else {
        const bool plus = hasAt(text, 19, u'+');
        if ((!plus && !hasAt(text, 19, u'-')) || !hasAt(text, 22, u':')) return std::nullopt;
        const auto offsetHours = digits(text, 20, 2), offsetMinutes = digits(text, 23, 2);
        if (!offsetHours || !offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) {
            return std::nullopt;
        }
        // For "+01:30" the offset is 5400 seconds; it is subtracted below, so 10:00+01:30 becomes
        // 08:30 UTC, while a '-' offset ends up added instead.
        offset = (*offsetHours * 3600 + *offsetMinutes * 60) * (plus ? 1 : -1);
    }
    // Days since the epoch, negative before it; with a four-digit year the total below stays far
    // inside 64 bits.
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

// The value of "0" followed by the piece, in nanoseconds; 0 when it is no decimal number.
std::optional<std::int64_t> fractionNanoseconds(QStringView piece) {
    for (const QChar c : piece) {
        // A non-ASCII character drops the fraction, returning 0 as for any other text that is no
        // decimal number.
        if (c.unicode() > 0x7f) return 0;
    }
    // The piece starts with its dot, so ".5" becomes "0.5" and gives 500000000 nanoseconds.
    const QByteArray number = "0" + piece.toLatin1();
    double value = 0;
    const auto [end, error] =
        std::from_chars(number.constData(), number.constData() + number.size(), value);
    if (error != std::errc() || end != number.constData() + number.size()) return 0;
    // from_chars also reads an exponent, so the piece can name whole seconds; below 9e9 seconds,
    // the product with 1e9 stays under the int64 limit of about 9.22e18.
    if (!std::isfinite(value) || value >= 9.0e9) return std::nullopt;  // beyond what Date holds
    return std::llround(value * 1e9);
}

}  // namespace

std::optional<Date> parseDate(QStringView input) {
    QString text = input.toString();
    std::int64_t fraction = 0;
    // Only the first dot is looked at; the fraction runs from it to the first Z, '+' or '-' after
    // it.
    const qsizetype dot = text.indexOf(u'.');
    if (dot >= 0) {
        qsizetype end = -1;
        for (qsizetype i = dot; i < text.size() && end < 0; ++i) {
            const char16_t c = text[i].unicode();
            if (c == u'Z' || c == u'+' || c == u'-') end = i;
        }
        // Without such an end the fraction stays in the text, and the length check in
        // parseInternetDateTime refuses it.
        if (end >= 0) {
            const auto value = fractionNanoseconds(QStringView(text).mid(dot, end - dot));
            if (!value) return std::nullopt;
            fraction = *value;
            // Removing the fraction returns the text to its 20- or 25-character form.
            text.remove(dot, end - dot);
        }
    }
    const auto seconds = parseInternetDateTime(text);
    if (!seconds) return std::nullopt;
    // Date counts nanoseconds in 64 bits, from 1677 to 2262; outside, a date does not read. The
    // sum is taken wider first: the earliest second of the range holds only part of its fractions.
    const __int128 nanoseconds = static_cast<__int128>(*seconds) * 1'000'000'000 + fraction;
    // Outside the signed 64-bit nanosecond range there is no Date for the value, so the text is
    // refused rather than wrapped.
    if (nanoseconds < std::numeric_limits<std::int64_t>::min() ||
        nanoseconds > std::numeric_limits<std::int64_t>::max()) {
        return std::nullopt;
    }
    return Date(std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)));
}

QString formatDate(Date date) {
    // Split in whole numbers: the earliest Date's second lies before what a
    // nanosecond count can hold, so subtracting the time points would overflow.
    constexpr std::int64_t kPerSecond = 1'000'000'000;
    // Division truncates toward zero, so a count of -1 gives 0 seconds and -1 nanoseconds; the
    // step below turns that into -1 seconds and 999999999, the last nanosecond before the epoch.
    std::int64_t wholeSeconds = date.time_since_epoch().count() / kPerSecond;
    std::int64_t nanoseconds = date.time_since_epoch().count() % kPerSecond;
    if (nanoseconds < 0) {
        nanoseconds += kPerSecond;
        --wholeSeconds;
    }
    const std::chrono::sys_seconds seconds{std::chrono::seconds(wholeSeconds)};
    // floor rather than truncation puts a negative second on the day before the epoch, so hh_mm_ss
    // gets a value from 0 to under 24 hours.
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss time{seconds - day};
    QString text =
        QString::asprintf("%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                          unsigned(ymd.day()), int(time.hours().count()),
                          int(time.minutes().count()), int(time.seconds().count()));
    if (nanoseconds > 0) {
        // Zero-padded to nine digits and then stripped of trailing zeros: 500000000 writes ".5"
        // and 1 writes ".000000001"; a whole second writes no fraction.
        QString fraction = QString::asprintf("%09lld", static_cast<long long>(nanoseconds));
        while (fraction.endsWith(u'0')) fraction.chop(1);
        text += u'.' + fraction;
    }
    // The output is always UTC with a Z, one of the two forms parseDate reads.
    return text + u'Z';
}

// ---- Reading ---------------------------------------------------------------------------------

QJsonValue parseDocument(const QByteArray& json) {
    // Wrapping the body in an array lets any JSON value stand at the top.
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson("[" + json + "]", &error);
    if (error.error != QJsonParseError::NoError) {
        throw DecodingError({}, QStringLiteral("invalid JSON: ") + error.errorString());
    }
    // Wrapping would let a body of "1,2" parse as two values and an empty body as none, so both
    // are refused here.
    if (document.array().size() != 1) {
        throw DecodingError({}, QStringLiteral("invalid JSON: expected one value"));
    }
    return document.array().at(0);
}

namespace {
// The default also covers an undefined value.
QString typeName(QJsonValue::Type type) {
    switch (type) {
        case QJsonValue::Bool:
            return QStringLiteral("a boolean");
        case QJsonValue::Double:
            return QStringLiteral("a number");
        case QJsonValue::String:
            return QStringLiteral("a text");
        case QJsonValue::Array:
            return QStringLiteral("an array");
        case QJsonValue::Object:
            return QStringLiteral("an object");
        default:
            return QStringLiteral("null");
    }
}

QByteArray readBase64(const QJsonValue& value, const QString& path) {
    // Characters outside Latin-1 become '?' in toLatin1, which is no Base64 letter, so they fail
    // the decode as well.
    auto result = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                 QByteArray::AbortOnBase64DecodingErrors);
    if (!result) throw DecodingError(path, QStringLiteral("invalid Base64 text"));
    return *result;
}
}  // namespace

ObjectReader::ObjectReader(const QJsonValue& value, QString path) : path_(std::move(path)) {
    // Anything but an object fails with the path it was found at.
    if (!value.isObject()) throw DecodingError(path_, QStringLiteral("expected an object"));
    object_ = value.toObject();
}

QString ObjectReader::memberPath(const QString& key) const {
    // At the top level the path is the key alone; under "adapter" the key "name" gives
    // "adapter.name".
    return path_.isEmpty() ? key : path_ + u'.' + key;
}

std::optional<QJsonValue> ObjectReader::optional(const QString& key, QJsonValue::Type type) const {
    const auto value = object_.value(key);
    // Null counts as absent, but a present value of the wrong type throws rather than reading as
    // absent.
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    if (value.type() != type) {
        throw DecodingError(memberPath(key), QStringLiteral("expected ") + typeName(type));
    }
    return value;
}

QJsonValue ObjectReader::required(const QString& key, QJsonValue::Type type) const {
    auto value = optional(key, type);
    // A null member also ends up here, since optional treats it as missing.
    if (!value) throw DecodingError(memberPath(key), QStringLiteral("required member is missing"));
    return *value;
}

QString ObjectReader::text(const QString& key) const {
    return required(key, QJsonValue::String).toString();
}

std::optional<QString> ObjectReader::optionalText(const QString& key) const {
    auto value = optional(key, QJsonValue::String);
    if (!value) return std::nullopt;
    return value->toString();
}

bool ObjectReader::boolean(const QString& key) const {
    return required(key, QJsonValue::Bool).toBool();
}

std::int64_t ObjectReader::integer(const QString& key, std::int64_t min, std::int64_t max) const {
    const auto value = required(key, QJsonValue::Double);
    // toInteger gives its fallback for a number that is not whole or does not fit 64 bits.
    const auto number = value.toInteger(0);
    // The two fallbacks differ only when a fallback was used, so 2.5 gives 0 and 1 and is refused,
    // while a real 0 gives 0 both times.
    if (number != value.toInteger(1) || number < min || number > max) {
        throw DecodingError(
            memberPath(key),
            QStringLiteral("expected a whole number from %1 to %2").arg(min).arg(max));
    }
    return number;
}

Date ObjectReader::date(const QString& key) const {
    const auto text = required(key, QJsonValue::String).toString();
    const auto date = parseDate(text);
    if (!date) throw DecodingError(memberPath(key), QStringLiteral("invalid date ") + text);
    return *date;
}

std::optional<Date> ObjectReader::optionalDate(const QString& key) const {
    // The presence check only decides absence; date then reads the member again and reports text
    // that is no date.
    if (!optional(key, QJsonValue::String)) return std::nullopt;
    return date(key);
}

QByteArray ObjectReader::bytes(const QString& key) const {
    return readBase64(required(key, QJsonValue::String), memberPath(key));
}

std::optional<QByteArray> ObjectReader::optionalBytes(const QString& key) const {
    auto value = optional(key, QJsonValue::String);
    if (!value) return std::nullopt;
    return readBase64(*value, memberPath(key));
}

QList<QString> ObjectReader::texts(const QString& key) const {
    const auto array = required(key, QJsonValue::Array).toArray();
    QList<QString> list;
    for (qsizetype i = 0; i < array.size(); ++i) {
        if (!array.at(i).isString()) {
            // The element's path adds its index, as in "flags[2]".
            throw DecodingError(memberPath(key) + QStringLiteral("[%1]").arg(i),
                                QStringLiteral("expected a text"));
        }
        list.append(array.at(i).toString());
    }
    return list;
}

template <>
Device read<Device>(const QJsonValue& value, const QString& path) {
    const ObjectReader r(value, path);
    // The state is read first, so a body wrong in several members reports the state problem before
    // any other.
    const auto stateText = r.text(QStringLiteral("state"));
    const auto state = deviceStateFromRawValue(stateText);
    if (!state) {
        throw DecodingError(r.memberPath(QStringLiteral("state")),
                            QStringLiteral("unknown device state ") + stateText);
    }
    // Designated initializers run in order, so the remaining members are checked and reported in
    // the order listed.
    return Device{
        .id = r.text(QStringLiteral("id")),
        .address = r.text(QStringLiteral("address")),
        .name = r.text(QStringLiteral("name")),
        .enabled = r.boolean(QStringLiteral("enabled")),
        .state = *state,
        .lastError = r.optionalText(QStringLiteral("lastError")),
        .connectedSince = r.optionalDate(QStringLiteral("connectedSince")),
        .reconnects = r.integer(QStringLiteral("reconnects"), INT64_MIN, INT64_MAX),
        .createdAt = r.date(QStringLiteral("createdAt")),
        .streamPath = r.text(QStringLiteral("streamPath")),
    };
}

template <>
Characteristic read<Characteristic>(const QJsonValue& value, const QString& path) {
    const ObjectReader r(value, path);
    return Characteristic{
        .uuid = r.text(QStringLiteral("uuid")),
        .name = r.optionalText(QStringLiteral("name")),
        .flags = r.texts(QStringLiteral("flags")),
    };
}

template <>
Service read<Service>(const QJsonValue& value, const QString& path) {
    const ObjectReader r(value, path);
    return Service{
        .uuid = r.text(QStringLiteral("uuid")),
        .name = r.optionalText(QStringLiteral("name")),
        .primary = r.boolean(QStringLiteral("primary")),
        .characteristics = r.records<Characteristic>(QStringLiteral("characteristics")),
    };
}

template <>
ScanResult read<ScanResult>(const QJsonValue& value, const QString& path) {
    const ObjectReader r(value, path);
    // The map stays absent when the member is missing or null, and becomes an empty map for an
    // empty object.
    std::optional<QMap<QString, QString>> manufacturerData;
    const auto key = QStringLiteral("manufacturerData");
    if (const auto object = r.optional(key, QJsonValue::Object)) {
        const ObjectReader data(*object, r.memberPath(key));
        manufacturerData.emplace();
        for (const auto& name : object->toObject().keys()) {
            // Each value must be text; a wrong one is reported under the path of its own key
            // inside manufacturerData.
            manufacturerData->insert(name, data.text(name));
        }
    }
    // rssi is bounded to the int16 range before the cast, so the narrowing cannot change its
    // value.
    return ScanResult{
        .address = r.text(QStringLiteral("address")),
        .name = r.optionalText(QStringLiteral("name")),
        .rssi = static_cast<std::int16_t>(r.integer(QStringLiteral("rssi"), INT16_MIN, INT16_MAX)),
        .serviceUuids = r.texts(QStringLiteral("serviceUuids")),
        .manufacturerData = std::move(manufacturerData),
        .connected = r.boolean(QStringLiteral("connected")),
        .bridged = r.boolean(QStringLiteral("bridged")),
        .lastSeen = r.date(QStringLiteral("lastSeen")),
    };
}

template <>
ScanStatus read<ScanStatus>(const QJsonValue& value, const QString& path) {
    const ObjectReader r(value, path);
    return ScanStatus{
        .scanning = r.boolean(QStringLiteral("scanning")),
        .startedAt = r.optionalDate(QStringLiteral("startedAt")),
        .endsAt = r.optionalDate(QStringLiteral("endsAt")),
        .error = r.optionalText(QStringLiteral("error")),
        .results = r.records<ScanResult>(QStringLiteral("results")),
    };
}

template <>
AdapterInfo read<AdapterInfo>(const QJsonValue& value, const QString& path) {
    const ObjectReader r(value, path);
    return AdapterInfo{
        .name = r.text(QStringLiteral("name")),
        .address = r.text(QStringLiteral("address")),
        .powered = r.boolean(QStringLiteral("powered")),
    };
}

template <>
Health read<Health>(const QJsonValue& value, const QString& path) {
    const ObjectReader r(value, path);
    return Health{
        .status = r.text(QStringLiteral("status")),
        .version = r.text(QStringLiteral("version")),
        .ble = r.text(QStringLiteral("ble")),
        .mdns = r.text(QStringLiteral("mdns")),
        .adapter = r.optionalRecord<AdapterInfo>(QStringLiteral("adapter")),
        .adapterError = r.optionalText(QStringLiteral("adapterError")),
    };
}

template <>
SessionInfo read<SessionInfo>(const QJsonValue& value, const QString& path) {
    const ObjectReader r(value, path);
    return SessionInfo{
        .kind = r.text(QStringLiteral("kind")),
        .clientId = r.optionalText(QStringLiteral("clientId")),
        .clientName = r.optionalText(QStringLiteral("clientName")),
    };
}

template <>
Problem read<Problem>(const QJsonValue& value, const QString& path) {
    const ObjectReader r(value, path);
    return Problem{
        .title = r.optionalText(QStringLiteral("title")),
        .detail = r.optionalText(QStringLiteral("detail")),
    };
}

template <>
Empty read<Empty>(const QJsonValue&, const QString&) {
    return {};
}

template <>
QList<Device> read<QList<Device>>(const QJsonValue& value, const QString& path) {
    return ObjectReader::readList<Device>(value, path);
}

template <>
QList<Service> read<QList<Service>>(const QJsonValue& value, const QString& path) {
    return ObjectReader::readList<Service>(value, path);
}

// ---- Writing ---------------------------------------------------------------------------------

namespace {
template <typename T>
void put(QJsonObject& object, const QString& key, const std::optional<T>& value) {
    // An absent optional is left out rather than written as null; reading treats both alike.
    if (value) object.insert(key, write<T>(*value));
}

template <typename T>
QJsonArray array(const QList<T>& list) {
    QJsonArray result;
    for (const auto& element : list) result.append(write<T>(element));
    return result;
}
}  // namespace

template <>
QJsonValue write<QString>(const QString& value) {
    return value;
}

template <>
QJsonValue write<Date>(const Date& value) {
    return formatDate(value);
}

template <>
QJsonValue write<QList<QString>>(const QList<QString>& value) {
    return QJsonArray::fromStringList(value);
}

template <>
QJsonValue write<QMap<QString, QString>>(const QMap<QString, QString>& value) {
    QJsonObject object;
    for (auto it = value.begin(); it != value.end(); ++it) object.insert(it.key(), it.value());
    return object;
}

template <>
QJsonValue write<Device>(const Device& v) {
    QJsonObject o{{"id", v.id},
                  {"address", v.address},
                  {"name", v.name},
                  {"enabled", v.enabled},
                  {"state", rawValue(v.state)},
                  {"reconnects", qint64(v.reconnects)},
                  {"createdAt", formatDate(v.createdAt)},
                  {"streamPath", v.streamPath}};
    // Optional members are added after the required ones; QJsonObject sorts keys anyway, so this
    // order does not reach the output.
    put(o, "lastError", v.lastError);
    put(o, "connectedSince", v.connectedSince);
    return o;
}

template <>
QJsonValue write<Characteristic>(const Characteristic& v) {
    QJsonObject o{{"uuid", v.uuid}, {"flags", QJsonArray::fromStringList(v.flags)}};
    put(o, "name", v.name);
    return o;
}

template <>
QJsonValue write<Service>(const Service& v) {
    QJsonObject o{
        {"uuid", v.uuid}, {"primary", v.primary}, {"characteristics", array(v.characteristics)}};
    put(o, "name", v.name);
    return o;
}

template <>
QJsonValue write<ScanResult>(const ScanResult& v) {
    QJsonObject o{{"address", v.address},
                  {"rssi", v.rssi},
                  {"serviceUuids", QJsonArray::fromStringList(v.serviceUuids)},
                  {"connected", v.connected},
                  {"bridged", v.bridged},
                  {"lastSeen", formatDate(v.lastSeen)}};
    put(o, "name", v.name);
    put(o, "manufacturerData", v.manufacturerData);
    return o;
}

template <>
QJsonValue write<ScanStatus>(const ScanStatus& v) {
    QJsonObject o{{"scanning", v.scanning}, {"results", array(v.results)}};
    put(o, "startedAt", v.startedAt);
    put(o, "endsAt", v.endsAt);
    put(o, "error", v.error);
    return o;
}

template <>
QJsonValue write<AdapterInfo>(const AdapterInfo& v) {
    return QJsonObject{{"name", v.name}, {"address", v.address}, {"powered", v.powered}};
}

template <>
QJsonValue write<Health>(const Health& v) {
    QJsonObject o{{"status", v.status}, {"version", v.version}, {"ble", v.ble}, {"mdns", v.mdns}};
    put(o, "adapter", v.adapter);
    put(o, "adapterError", v.adapterError);
    return o;
}

template <>
QJsonValue write<SessionInfo>(const SessionInfo& v) {
    QJsonObject o{{"kind", v.kind}};
    put(o, "clientId", v.clientId);
    put(o, "clientName", v.clientName);
    return o;
}

template <>
QJsonValue write<Empty>(const Empty&) {
    return QJsonObject{};
}

QByteArray encodeOrdered(const QList<std::pair<QString, QJsonValue>>& members) {
    // QJsonObject sorts its keys; a one-element array writes each piece in place instead.
    const auto piece = [](const QJsonValue& value) {
        // Compact output of a one-element array is the value between brackets, so mid drops the
        // first and last bytes: "a" becomes ["a"] and then "a", quoted and escaped as JSON.
        const auto text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        return text.mid(1, text.size() - 2);
    };
    QByteArray json = "{";
    for (const auto& [key, value] : members) {
        // A comma goes before every member but the first; with no members the result is "{}", and
        // a repeated key is written twice.
        if (json.size() > 1) json += ',';
        json += piece(key) + ':' + piece(value);
    }
    return json + '}';
}

}  // namespace JSON

// ---- UUIDs -----------------------------------------------------------------------------------

QString trimBlanks(const QString& text) {
    // Every space separator lies in the Basic Multilingual Plane, so UTF-16 units will do.
    const auto blank = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    // Trims tabs and Unicode space separators from both ends, so a leading no-break space goes
    // too, while a newline, being a control character, stays.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

namespace TolvekUUID {
namespace {
// Appended to a four- or eight-digit short form to make the full 36-character text.
const QString baseSuffix = QStringLiteral("-0000-1000-8000-00805f9b34fb");

bool isHexDigit(uint c) {
    // Lower-case letters only, since normalize lowers the text first; full-width digits and
    // full-width a to f count as hex digits too.
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') ||
           (c >= U'\uFF10' && c <= U'\uFF19') || (c >= U'\uFF41' && c <= U'\uFF46');
}

// Characters are counted as code points so that full-width digits count once.
QList<uint> characters(const QString& text) {
    return text.toUcs4();
}
QString fromCharacters(const QList<uint>& characters) {
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()),
                             characters.size());
}

bool isCanonical(const QList<uint>& uuid) {
    // Besides the length, dashes must sit at positions 8, 13, 18 and 23 and every other character
    // must be a hex digit.
    if (uuid.size() != 36) return false;
    for (qsizetype i = 0; i < uuid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? uuid[i] != U'-' : !isHexDigit(uuid[i])) return false;
    }
    return true;
}
}  // namespace

QString normalize(const QString& text) {
    QString lower = trimBlanks(text).toLower();
    // The 0x prefix is dropped before the length is measured, so "0x180d" counts as four
    // characters.
    if (lower.startsWith(QStringLiteral("0x"))) lower.remove(0, 2);
    auto chars = characters(lower);

    if (chars.size() == 32) {
        // Inserting from the back keeps the earlier positions unchanged, giving dashes at 8, 13,
        // 18 and 23.
        for (const qsizetype at : {20, 16, 12, 8}) chars.insert(at, U'-');
    } else if (chars.size() == 8) {
        chars = characters(fromCharacters(chars) + baseSuffix);
    } else if (chars.size() == 4) {
        // "180d" becomes "0000180d" followed by the suffix.
        chars = characters(QStringLiteral("0000") + fromCharacters(chars) + baseSuffix);
    }
    // Any other length, or a character that is no hex digit, ends here with status 0 and the
    // caller's original text as the detail.
    if (!isCanonical(chars)) throw TolvekError(0, QStringLiteral("invalid UUID"), text);
    return fromCharacters(chars);
}
}  // namespace TolvekUUID

}  // namespace tolvek
