#pragma once
// The JSON form of the settings file, read and written with nlohmann/json. Unlike
// QJsonDocument it keeps integers and doubles apart in both directions: 110 reads as
// qint64 and 110.0 as double, and a double is always written with a fraction or an
// exponent. What remains here is the conversion to and from Qt's types.

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <variant>

namespace platform::settingsjson {

// The values of a settings document: bool, qint64, double, QString, QStringList
// and QVariantMap of these. Anything else (null, arrays that are not all text)
// is left out when reading.
using ParseResult = std::variant<QVariantMap, QString>;  // the document, or what is wrong

ParseResult parse(QByteArrayView text);

// Writes a document of the value types above (indented, UTF-8, final line break).
QByteArray serialize(const QVariantMap& document);

}  // namespace platform::settingsjson
