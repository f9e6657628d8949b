/*
 * Parses text with nlohmann/json under a callback that stops at a nesting depth of 64. It then
 * converts the top-level object recursively into a QVariantMap and drops members that have no
 * settings form. Serializing maps the values back through toJson and dumps them with four-space
 * indentation. Maps recurse in both directions: through mapVariant and toVariant when reading, and
 * through toJson itself when writing.
 */
#include "platform/SettingsJson.h"

#include <QStringList>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace platform::settingsjson {
namespace {

using Json = nlohmann::json;

// Deeper documents are refused rather than risk the stack when converting a damaged file.
constexpr int maxDepth = 64;

// Thrown from the parse callback; because it is not a Json::exception, parse() catches it
// separately.
struct TooDeep {};

QString text(const Json& value) {
    return QString::fromStdString(value.get_ref<const std::string&>());
}

QVariant toVariant(const Json& value);

// Only lists of text are settings values; any other array reads as nothing.
QVariant listVariant(const Json& array) {
    QStringList texts;
    for (const Json& element : array) {
        // One non-text element spoils the whole list: ["a", 1] gives an invalid QVariant, so
        // mapVariant drops that member, while [] gives an empty QStringList.
        if (!element.is_string()) return {};
        texts.append(text(element));
    }
    return texts;
}

QVariantMap mapVariant(const Json& object) {
    QVariantMap map;
    for (const auto& [key, member] : object.items()) {
        const QVariant value = toVariant(member);
        if (value.isValid()) map.insert(QString::fromStdString(key), value);
    }
    return map;
}

// A value without a settings form (null, an array that is not all text) gives an invalid
// QVariant. An integer beyond qint64 reads as a double, as JSON readers commonly do.
QVariant toVariant(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return QVariant(qint64(value.get<std::int64_t>()));
        // nlohmann stores integers written without a minus sign as unsigned. So 110 arrives here
        // and becomes qint64 110, while 9223372036854775808 is larger than qint64's maximum and
        // becomes a double.
        case Json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number <= std::uint64_t(std::numeric_limits<qint64>::max()))
                return QVariant(qint64(number));
            return QVariant(double(number));
        }
        case Json::value_t::number_float:
            return value.get<double>();
        case Json::value_t::string:
            return text(value);
        case Json::value_t::array:
            return listVariant(value);
        case Json::value_t::object:
            return mapVariant(value);
        default:
            return {};
    }
}

Json toJson(const QVariant& value) {
    // Only the six settings types map across; any other type, such as a plain int, gives JSON
    // null, which parse() then leaves out.
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::LongLong:
            return std::int64_t(value.toLongLong());
        case QMetaType::Double:
            return value.toDouble();
        case QMetaType::QString:
            return value.toString().toStdString();
        case QMetaType::QStringList: {
            Json list = Json::array();
            for (const QString& element : value.toStringList())
                list.push_back(element.toStdString());
            return list;
        }
        case QMetaType::QVariantMap: {
            Json object = Json::object();
            const QVariantMap map = value.toMap();
            for (auto it = map.begin(); it != map.end(); ++it)
                object[it.key().toStdString()] = toJson(it.value());
            return object;
        }
        default:
            return nullptr;
    }
}

// The library's message without its "[json.exception.parse_error.101] " tag.
QString describe(const Json::exception& error) {
    std::string message = error.what();
    // Cuts through the closing bracket and the space after it; a message without that shape is
    // kept whole.
    if (const auto tagEnd = message.find("] "); message.starts_with("[") && tagEnd != message.npos)
        message.erase(0, tagEnd + 2);
    return QString::fromStdString(message);
}

}  // namespace

ParseResult parse(QByteArrayView text) {
    const Json::parser_callback_t limitDepth = [](int depth, Json::parse_event_t event, Json&) {
        // Only object and array starts make the document deeper, so only those events are checked;
        // returning true keeps every value.
        if (depth > maxDepth && (event == Json::parse_event_t::object_start ||
                                 event == Json::parse_event_t::array_start))
            throw TooDeep{};
        return true;
    };
    Json document;
    try {
        document = Json::parse(text.begin(), text.end(), limitDepth);
    } catch (const Json::exception& error) {
        return describe(error);
    } catch (const TooDeep&) {
        return QStringLiteral("nesting deeper than %1 levels").arg(maxDepth);
    }
    // A top-level array, number or string is valid JSON but not a settings document.
    if (!document.is_object()) return QStringLiteral("the document is not a JSON object");
    return mapVariant(document);
}

QByteArray serialize(const QVariantMap& document) {
    // Indentation is 4 spaces, non-ASCII text stays as UTF-8, and invalid UTF-8 in a string is
    // replaced instead of making dump throw.
    const std::string text = toJson(document).dump(4, ' ', false, Json::error_handler_t::replace);
    return QByteArray::fromStdString(text) + '\n';
}

}  // namespace platform::settingsjson
