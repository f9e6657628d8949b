/*
 * Tests the JSON model rules. Date text is read only in one exact form ending in Z or a ±hh:mm
 * offset, and only within the 64-bit nanosecond range of Date. UUID text is trimmed, lowercased
 * and widened to the full hyphenated form, or rejected with the caller's own text. Decoded records
 * fail on the first bad or missing member, with a path naming it. Most tests loop over a table of
 * cases and print the failing case. The helpers build expected dates from UTC fields and change
 * one member of a sample device document.
 */
#include "tolvek/Models.h"

#include <gtest/gtest.h>
#include <QJsonDocument>
#include <limits>

using namespace tolvek;
using namespace std::chrono;

namespace {

// Builds the expected Date from UTC calendar fields plus an optional sub-second part, so cases can
// be written as wall-clock times instead of raw nanosecond counts.
Date at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds fraction = {}) {
    return Date(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
                fraction);
}

TEST(DateRule, ReadsTheBridgeDates) {
    struct Case {
        const char* text;
        std::optional<Date> expected;
    };
    // Offsets are subtracted to reach UTC. For example, 07:08:09-02:00 is 09:08:09 UTC and
    // 10:20:30+01:00 is 09:20:30 UTC. Malformed fractions, zones and calendar dates give nullopt.
    const Case cases[] = {
        {"2024-05-06T07:08:09Z", at(2024, 5, 6, 7, 8, 9)},
        {"2024-05-06T07:08:09.5Z", at(2024, 5, 6, 7, 8, 9, 500ms)},
        {"2024-05-06T07:08:09.123456789-02:00", at(2024, 5, 6, 9, 8, 9, 123456789ns)},
        {"2025-03-01T10:20:30.25+01:00", at(2025, 3, 1, 9, 20, 30, 250ms)},
        {"2024-05-06T07:08:09.x1Z", at(2024, 5, 6, 7, 8, 9)},  // unreadable fraction counts 0
        {"2024-05-06T07:08:09.5", std::nullopt},               // no zone
        {"2024-05-06T07:08:09.5z", std::nullopt},              // lower-case z
        {"2024-05-06T07:08:09z", std::nullopt},
        {"2024-05-06t07:08:09Z", std::nullopt},
        {"2024-05-06T07:08:09+0200", std::nullopt},  // offset without colon
        {"2024-02-30T07:08:09Z", std::nullopt},
        {"2024-05-06T24:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSON::parseDate(QString::fromUtf8(c.text)), c.expected) << c.text;
    }
}

// Date holds nanoseconds in 64 bits: the dates beyond either end must not read, not wrap around.
TEST(DateRule, ReadsOnlyDatesThatDateCanHold) {
    // These are the two ends of Date's range, built straight from the int64 limits. The text below
    // spells them out: 2262-04-11T23:47:16.854775807Z for the maximum and
    // 1677-09-21T00:12:43.145224192Z for the minimum.
    const Date earliest{nanoseconds(std::numeric_limits<std::int64_t>::min())};
    const Date latest{nanoseconds(std::numeric_limits<std::int64_t>::max())};
    struct Case {
        const char* text;
        std::optional<Date> expected;
    };
    // The range is checked after the offset is applied. 2262-04-12T01:00:00+02:00 is 23:00 UTC on
    // the 11th, inside the range. 1677-09-20T23:00:00-02:00 is 01:00 UTC on the 21st, after the
    // earliest instant.
    const Case cases[] = {
        {"2262-04-11T23:47:16.854775807Z", latest},
        {"2262-04-11T23:47:16.854775808Z", std::nullopt},
        {"2262-04-12T00:00:00Z", std::nullopt},
        {"2262-04-12T01:00:00+02:00", at(2262, 4, 11, 23, 0, 0)},
        {"4048-05-06T07:08:09Z", std::nullopt},
        {"9999-12-31T23:59:59.999999999Z", std::nullopt},
        {"1677-09-21T00:12:43.145224192Z", earliest},
        {"1677-09-21T00:12:43.145224191Z", std::nullopt},
        {"1677-09-21T00:12:43Z", std::nullopt},
        {"1677-09-20T23:00:00-02:00", at(1677, 9, 21, 1, 0, 0)},
        {"1600-01-01T00:00:00Z", std::nullopt},
        {"0000-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSON::parseDate(QString::fromUtf8(c.text)), c.expected) << c.text;
    }
    // Formatting keeps all nine fraction digits at both ends, so the extremes survive a round
    // trip.
    EXPECT_EQ(JSON::formatDate(latest), QStringLiteral("2262-04-11T23:47:16.854775807Z"));
    EXPECT_EQ(JSON::formatDate(earliest), QStringLiteral("1677-09-21T00:12:43.145224192Z"));
}

TEST(DateRule, WritesWhatItReads) {
    // Each text here uses the writer's own form: no fraction when it is zero, and otherwise the
    // fraction with trailing zeros dropped, as in .5 and .001. That is why reading and then
    // writing gives the same text back.
    for (const char* text : {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09.5Z",
                             "2024-05-06T07:08:09.123456789Z", "1999-12-31T23:59:59.001Z"}) {
        const auto date = JSON::parseDate(QString::fromLatin1(text));
        ASSERT_TRUE(date) << text;
        EXPECT_EQ(JSON::formatDate(*date), QString::fromLatin1(text));
    }
}

TEST(TolvekUUID, Normalizes) {
    // The fixed suffix that the short forms are widened with. Four hex digits are padded to eight
    // with leading zeros, and the suffix is appended.
    const QString base = QStringLiteral("-0000-1000-8000-00805f9b34fb");
    struct Case {
        QString text;
        QString expected;
    };
    // Leading and trailing tabs, spaces and Unicode space separators are trimmed, and a 0x or 0X
    // prefix is dropped. Letters are lowercased, full-width ones included. Thirty-two bare hex
    // digits get hyphens after 8, 12, 16 and 20 characters.
    const Case cases[] = {
        {QStringLiteral(" FE60\t"), QStringLiteral("0000fe60") + base},
        {QStringLiteral("0xFE60"), QStringLiteral("0000fe60") + base},
        {QStringLiteral("0XFE60"), QStringLiteral("0000fe60") + base},
        {QStringLiteral("2a19"), QStringLiteral("00002a19") + base},
        {QStringLiteral("00002A19"), QStringLiteral("00002a19") + base},
        {QStringLiteral("\u3000fe60\u00a0"), QStringLiteral("0000fe60") + base},  // Zs blanks
        {QStringLiteral("0123456789ABCDEF0123456789abcdef"),
         QStringLiteral("01234567-89ab-cdef-0123-456789abcdef")},
        // Full-width digits count as one character each and stay as they are.
        {QStringLiteral("\uFF26\uFF25\uFF16\uFF10"),
         QStringLiteral("0000\uFF46\uFF45\uFF16\uFF10") + base},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TolvekUUID::normalize(c.text), c.expected) << c.text.toStdString();
}

TEST(TolvekUUID, RejectsWithTheCallersText) {
    const QString valid = QStringLiteral("0000fe60-0000-1000-8000-00805f9b34fb");
    // Moves the first hyphen one place to the right, so the length stays right but the grouping is
    // wrong.
    QString moved = valid;
    moved.remove(8, 1).insert(9, u'-');
    // A trailing newline is not trimmed, unlike tabs and space separators. Five digits, a non-hex
    // letter and a leading NUL are rejected as well.
    const QString cases[] = {
        QStringLiteral("fe60\n"),           QString(), QStringLiteral("fe601"),
        QString(valid).replace(0, 1, u'g'), moved,     QStringLiteral("\u0000fe60"),
    };
    for (const auto& text : cases) {
        try {
            TolvekUUID::normalize(text);
            ADD_FAILURE() << "accepted " << text.toStdString();
        } catch (const TolvekError& error) {
            // The error has status 0, and its detail is the argument exactly as passed, not a
            // trimmed or lowercased form.
            EXPECT_EQ(error, TolvekError(0, QStringLiteral("invalid UUID"), text));
        }
    }
}

TEST(TolvekErrorText, AddsADetailOnlyWhenNotEmpty) {
    const QString title = QStringLiteral("device did not connect in time");
    // The description is the status, a space and the title, followed by ": detail" only when a
    // detail is present and non-empty.
    EXPECT_EQ(TolvekError(504, title).errorDescription(), "504 device did not connect in time");
    EXPECT_EQ(TolvekError(504, title, QString()).errorDescription(),
              "504 device did not connect in time");
    EXPECT_EQ(TolvekError(504, title, QStringLiteral("link lost")).errorDescription(),
              "504 device did not connect in time: link lost");
    // An empty title still keeps the space after the status.
    EXPECT_STREQ(TolvekError(0, QString()).what(), "0 ");
}

// "connectedSince" is absent and "lastError" is null, and both decode to nullopt. The unknown
// "extra" member is ignored.
const char* deviceJson = R"({"id":"d1","address":"AA:BB","name":"Desk","enabled":true,
    "state":"connected","lastError":null,"reconnects":3,"createdAt":"2024-05-06T07:08:09Z",
    "streamPath":"/api/v1/devices/d1/ws","extra":1})";

// Returns the sample device with one member replaced, or removed when value is null. The value is
// wrapped in an array before parsing because QJsonDocument::fromJson parses only an object or
// array at the top level, so bare scalars such as null or 7 are read this way.
QByteArray deviceWith(const char* key, const char* value) {
    auto object = QJsonDocument::fromJson(deviceJson).object();
    if (value) {
        object.insert(QString::fromLatin1(key),
                      QJsonDocument::fromJson(QByteArray("[") + value + "]").array().at(0));
    } else {
        object.remove(QString::fromLatin1(key));
    }
    return QJsonDocument(object).toJson();
}

TEST(StrictRecords, ReadADevice) {
    const auto device = JSON::decode<Device>(deviceJson);
    EXPECT_EQ(device.id, "d1");
    EXPECT_EQ(device.state, DeviceState::connected);
    EXPECT_EQ(device.lastError, std::nullopt);
    EXPECT_EQ(device.connectedSince, std::nullopt);
    EXPECT_EQ(device.reconnects, 3);
    EXPECT_EQ(device.createdAt, at(2024, 5, 6, 7, 8, 9));
}

TEST(StrictRecords, FailOnAnyBadMember) {
    struct Case {
        const char* key;
        const char* value;  // null: member left out
        const char* path;
    };
    // Each case names the member path the error must report. A wrong JSON type, such as a number
    // for a date, must fail the type check rather than report a date error. Enum texts match
    // case-sensitively, and integers must be whole and in range.
    const Case cases[] = {
        {"createdAt", nullptr, "createdAt"},
        {"createdAt", "null", "createdAt"},
        {"createdAt", "1714979289", "createdAt"},  // a number, not the date error
        {"state", "\"paused\"", "state"},
        {"state", "\"Connected\"", "state"},
        {"enabled", "\"true\"", "enabled"},
        {"reconnects", "1.5", "reconnects"},
        {"reconnects", "1e30", "reconnects"},
        {"id", "7", "id"},
        {"lastError", "false", "lastError"},
        {"Id", "\"case\"", "id"},  // a key in another case is no member
    };
    for (const auto& c : cases) {
        QByteArray json = deviceWith(c.key, c.value);
        // Replaces the real "id" member with "Id". Decoding must then report the missing "id",
        // which shows that member names match case-sensitively.
        if (QByteArray(c.key) == "Id")
            json = deviceWith("id", nullptr).replace("{", "{\"Id\":\"x\",");
        try {
            JSON::decode<Device>(json);
            ADD_FAILURE() << c.key << " " << (c.value ? c.value : "(absent)");
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.path(), QString::fromLatin1(c.path)) << c.key;
            EXPECT_FALSE(error.message().startsWith("invalid date")) << error.what();
        }
    }
}

TEST(StrictRecords, NameTheDateAsReceived) {
    // A date string that fails to parse gives the message "invalid date" followed by the text as
    // received, whether the zone is wrong or the year is beyond Date's range.
    for (const char* text :
         {"2024-05-06T07:08:09.5", "2024-05-06T07:08:09.5z", "4048-05-06T07:08:09Z"}) {
        try {
            JSON::decode<Device>(
                deviceWith("createdAt", (QByteArray("\"") + text + "\"").constData()));
            ADD_FAILURE() << text;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("invalid date ") + QString::fromLatin1(text));
        }
    }
}

TEST(StrictRecords, OneBadElementFailsTheList) {
    const QByteArray good = deviceWith("id", "\"d2\"");
    // The path begins with the element's index, so a bad second element reports "[1].streamPath".
    const QByteArray bad = deviceWith("streamPath", nullptr);
    EXPECT_EQ(JSON::decode<QList<Device>>("[" + good + "," + good + "]").size(), 2);
    try {
        JSON::decode<QList<Device>>("[" + good + "," + bad + "]");
        ADD_FAILURE();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.path(), "[1].streamPath");
    }
}

// The text lives in a static string so the returned pointer stays valid after return. Each call
// overwrites it, so each result must be used before the next call. The second service UUID is
// deliberately stored in short form.
const char* scanResultJson(int rssi) {
    static std::string json;
    json = R"({"address":"AA","rssi":)" + std::to_string(rssi) +
           R"(,"serviceUuids":["0000fe60-0000-1000-8000-00805f9b34fb","FE61"],"connected":false,)"
           R"("bridged":true,"lastSeen":"2024-05-06T07:08:09Z","manufacturerData":{"76":"0215"}})";
    return json.c_str();
}

TEST(StrictRecords, ScanResultRssiIsSixteenBits) {
    // rssi accepts exactly the int16 range, -32768 through 32767. One step past either end must
    // fail decoding.
    EXPECT_EQ(JSON::decode<ScanResult>(scanResultJson(-32768)).rssi, -32768);
    EXPECT_EQ(JSON::decode<ScanResult>(scanResultJson(32767)).rssi, 32767);
    EXPECT_THROW(JSON::decode<ScanResult>(scanResultJson(40000)), DecodingError);
    EXPECT_THROW(JSON::decode<ScanResult>(scanResultJson(-32769)), DecodingError);
}

TEST(StrictRecords, WriteBackAndReadTheSame) {
    auto device = JSON::decode<Device>(deviceJson);
    device.connectedSince = at(2024, 5, 6, 7, 8, 10, 250ms);
    // Absent optionals are left out when writing, not written as null. Here lastError disappears
    // from the output while connectedSince is written.
    const auto written = JSON::write(device).toObject();
    EXPECT_FALSE(written.contains("lastError"));
    EXPECT_EQ(JSON::read<Device>(written), device);

    const auto result = JSON::decode<ScanResult>(scanResultJson(-40));
    EXPECT_EQ(JSON::read<ScanResult>(JSON::write(result)), result);

    const Health health{"ok", "1.2.3", "ready", "on", std::nullopt, std::nullopt};
    const auto healthJson = JSON::write(health).toObject();
    EXPECT_FALSE(healthJson.contains("adapter"));
    EXPECT_EQ(JSON::read<Health>(healthJson), health);
    // A record with no members writes an empty object.
    EXPECT_EQ(JSON::write(Empty{}).toObject(), QJsonObject());
}

TEST(Lookups, HasServiceNormalizesOnlyTheArgument) {
    const auto withFull = JSON::decode<ScanResult>(scanResultJson(-40));
    // Only the argument is normalised, then compared with the stored strings exactly. " 0xfe60 "
    // widens to the stored full form, but stored short or uppercase forms never match.
    EXPECT_TRUE(withFull.hasService("FE60"));
    EXPECT_TRUE(withFull.hasService(" 0xfe60 "));
    EXPECT_FALSE(withFull.hasService("FE61"));  // the bridge's "FE61" is not normalised
    EXPECT_FALSE(withFull.hasService("no uuid"));

    ScanResult upper = withFull;
    upper.serviceUuids = {"0000FE60-0000-1000-8000-00805F9B34FB"};
    EXPECT_FALSE(upper.hasService("FE60"));
}

TEST(Lookups, CharacteristicFlagsMatchExactly) {
    // Property names are compared exactly and case-sensitively, with no normalisation.
    const Characteristic characteristic{"x", std::nullopt, {"notify", "write"}};
    EXPECT_TRUE(characteristic.has("notify"));
    EXPECT_FALSE(characteristic.has("Notify"));
    EXPECT_FALSE(characteristic.has("read"));
}

TEST(DeviceStates, RoundTripTheirTexts) {
    for (const auto state : {DeviceState::disabled, DeviceState::connecting, DeviceState::connected,
                             DeviceState::disconnected}) {
        EXPECT_EQ(deviceStateFromRawValue(rawValue(state)), state);
    }
    // Parsing a raw state value is case-sensitive.
    EXPECT_EQ(deviceStateFromRawValue(u"CONNECTED"), std::nullopt);
}

TEST(Encoding, KeepsMemberOrderAndEscapes) {
    // Members keep the order given, unlike QJsonObject, which sorts its keys. Quotes inside
    // strings are escaped, and an empty list writes {}.
    EXPECT_EQ(JSON::encodeOrdered({{"address", "a\"b"}, {"enabled", true}, {"n", 2}}),
              R"({"address":"a\"b","enabled":true,"n":2})");
    EXPECT_EQ(JSON::encodeOrdered({}), "{}");
}

}  // namespace
