/*
 * Checks the JSON-file settings store. A value keeps its exact settings type across set, read and
 * a reload from the file: qint64 and double stay apart, and string lists and maps nest. Other
 * value forms are either converted to a settings type or refused, and typed getters answer absent,
 * false or zero for a different type. The file tests cover folder creation, 0600 permissions,
 * damaged or unreadable files moved aside as "defaults.json.damaged-…" with one diagnostic line,
 * and coalesced changes held in memory until a delay, synchronize, an ordinary set or the end of
 * the process writes them. An inotify counter counts those writes. Each test gets a fresh
 * temporary directory, and the store file lives in its "Orvane" subfolder.
 */
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

using platform::UserDefaults;
using namespace std::chrono_literals;

namespace {

// QVariant's == calls 110 and 110.0 equal; settings must keep them apart.
bool sameTyped(const QVariant& a, const QVariant& b) {
    // Comparing type ids first keeps qint64 110 and double 110.0 apart, although QVariant's ==
    // would call them equal.
    if (a.typeId() != b.typeId()) return false;
    // The sign bit is compared too, because -0.0 == 0.0 holds and the negativeZero case must keep
    // its sign.
    if (a.typeId() == QMetaType::Double)
        return std::signbit(a.toDouble()) == std::signbit(b.toDouble()) &&
               a.toDouble() == b.toDouble();
    // Maps are compared recursively, so a nested integer that came back as a double still counts
    // as a difference. Other types, string lists among them, use QVariant's own ==.
    if (a.typeId() != QMetaType::QVariantMap) return a == b;
    const QVariantMap left = a.toMap(), right = b.toMap();
    // QMap keeps its keys sorted, so equal key lists mean the same key set in the same order.
    if (left.keys() != right.keys()) return false;
    for (auto it = left.begin(); it != left.end(); ++it)
        if (!sameTyped(it.value(), right.value(it.key()))) return false;
    return true;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    // A missing or unopenable file reads as empty, so contains() checks simply fail instead of
    // erroring.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // An ASSERT inside a void helper only returns from the helper; the calling test carries on.
    // The QFile closes when it goes out of scope, so the bytes are on disk before a store opens
    // the path.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class UserDefaultsTest : public ::testing::Test {
protected:
    // The "Orvane" folder is not created by the fixture, so a store that writes must create it
    // itself.
    QString path() const { return dir.filePath("Orvane/defaults.json"); }
    // Hidden is included so that temporary or backup files starting with a dot would show up in
    // the listing.
    QStringList entries(const QString& folder = "Orvane") const {
        return QDir(dir.filePath(folder))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    QTemporaryDir dir;
};

struct RoundTripCase {
    const char* name;
    QVariant value;
};

class UserDefaultsRoundTrip : public UserDefaultsTest,
                              public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(UserDefaultsRoundTrip, ValueReadsBackWithItsTypeInTheSameAndInANewStore) {
    const QVariant value = GetParam().value;
    {
        // The first store lives in its own block, so it is destroyed and writes before the second
        // store reads. The second check therefore proves the type survives the file, not just
        // memory.
        UserDefaults first(path());
        first.set("key", value);
        EXPECT_TRUE(sameTyped(first.object("key"), value))
            << first.object("key").toString().toStdString();
    }
    UserDefaults second(path());
    EXPECT_TRUE(sameTyped(second.object("key"), value))
        << second.object("key").typeName() << " " << readAll(path()).toStdString();
}

// The cases sit at the edges. The qint64 extremes cannot pass through a double. 110.0 must not
// turn into an integer, and -0.0 must keep its sign. 72.7 - 72.5 is not exactly 0.2, so the file
// needs enough digits to read back the same double. The text needs escaping for quotes, a
// backslash and a control character. In the empty list and empty map no element shows the type,
// yet the type must still survive.
INSTANTIATE_TEST_SUITE_P(
    Values, UserDefaultsRoundTrip,
    ::testing::Values(
        RoundTripCase{"true", true}, RoundTripCase{"false", false},
        RoundTripCase{"zero", QVariant(qint64(0))},
        RoundTripCase{"int64Max", QVariant(std::numeric_limits<qint64>::max())},
        RoundTripCase{"int64Min", QVariant(std::numeric_limits<qint64>::min())},
        RoundTripCase{"wholeDouble", 110.0}, RoundTripCase{"fraction", 72.5},
        RoundTripCase{"negativeZero", -0.0}, RoundTripCase{"tiny", 1e-7},
        RoundTripCase{"huge", 1.7976931348623157e308}, RoundTripCase{"shortestForm", 72.7 - 72.5},
        RoundTripCase{"emptyText", QString("")},
        RoundTripCase{"text", QString("Grüße – \"quoted\" \\ back\nslash\t\u0001 🔑")},
        RoundTripCase{"emptyList", QStringList{}}, RoundTripCase{"list", QStringList{"a", "", "ü"}},
        RoundTripCase{"emptyDictionary", QVariantMap{}},
        RoundTripCase{"presetHeights", QVariantMap{{"1", 110.0}, {"2", 72.5}}},
        RoundTripCase{"nested", QVariantMap{{"flag", true},
                                            {"count", qint64(3)},
                                            {"names", QStringList{"x"}},
                                            {"inner", QVariantMap{{"d", 2.0}, {"s", "t"}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserDefaultsTest, OtherValueFormsAreStoredInTheirSettingsType) {
    UserDefaults store(path());
    // Each given form is stored as the settings type shown beside it: narrower or unsigned
    // integers become qint64, float becomes double, a list of strings becomes QStringList, and a
    // hash becomes a map whose values are converted too.
    const struct {
        QVariant given;
        QVariant stored;
    } cases[] = {
        {QVariant(int(-5)), QVariant(qint64(-5))},
        {QVariant(uint(7)), QVariant(qint64(7))},
        {QVariant(qulonglong(9)), QVariant(qint64(9))},
        {QVariant(1.5f), QVariant(1.5)},
        {QVariantList{"a", "b"}, QStringList{"a", "b"}},
        {QVariantHash{{"k", int(1)}}, QVariantMap{{"k", qint64(1)}}},
    };
    for (const auto& c : cases) {
        store.set("key", c.given);
        EXPECT_TRUE(sameTyped(store.object("key"), c.stored)) << c.given.typeName();
    }
}

TEST_F(UserDefaultsTest, ValuesWithoutASettingsFormAreRefusedAndKeepThePreviousValue) {
    UserDefaults store(path());
    store.set("key", QString("kept"));
    // Each of these values lacks a settings form. NaN and infinity have no JSON number, the
    // largest qulonglong is above the qint64 range, raw bytes are not text, the list mixes types,
    // and the map hides bytes one level down.
    const QVariant refused[] = {
        QVariant(std::numeric_limits<double>::quiet_NaN()),
        QVariant(std::numeric_limits<double>::infinity()),
        QVariant(std::numeric_limits<qulonglong>::max()),
        QVariant(QByteArray("bytes")),
        QVariant(QVariantList{"a", qint64(1)}),
        QVariant(QVariantMap{{"bad", QVariant(QByteArray("x"))}}),
    };
    for (const QVariant& value : refused) {
        testing::internal::CaptureStdout();
        store.set("key", value);
        const std::string out = testing::internal::GetCapturedStdout();
        // Each refusal prints one line that starts with this prefix and names the key.
        EXPECT_EQ(out.rfind("[UserDefaults] set \"key\": ", 0), 0u) << out;
        EXPECT_EQ(store.string("key"), "kept") << value.typeName();
    }
    // A store opened afterwards still reads "kept", so no refused value reached the file either.
    store.synchronize();
    EXPECT_EQ(UserDefaults(path()).string("key"), "kept");
}

TEST_F(UserDefaultsTest, RemoveAndInvalidValueDeleteTheKeyInTheFile) {
    {
        UserDefaults store(path());
        store.set("a", qint64(1));
        store.set("b", qint64(2));
        store.remove("a");
        // Setting an invalid QVariant removes the key just as remove does. Removing a key that
        // never existed must be harmless.
        store.set("b", QVariant());
        store.remove("never-there");
    }
    UserDefaults reread(path());
    EXPECT_FALSE(reread.object("a").isValid());
    EXPECT_FALSE(reread.object("b").isValid());
}

TEST_F(UserDefaultsTest, TypedReadsAnswerAbsentForAnotherType) {
    UserDefaults store(path());
    store.set("bool", true);
    store.set("int", qint64(110));
    store.set("double", 72.5);
    store.set("text", QString("12"));
    store.set("list", QStringList{"a"});
    store.set("dict", QVariantMap{{"1", 72.5}});

    // Getters that return an optional answer nullopt on a type mismatch. The string "12" is never
    // parsed as a number.
    EXPECT_EQ(store.string("int"), std::nullopt);
    EXPECT_EQ(store.string("list"), std::nullopt);
    EXPECT_EQ(store.stringList("text"), std::nullopt);
    EXPECT_EQ(store.dictionary("list"), std::nullopt);
    EXPECT_EQ(store.dictionary("absent"), std::nullopt);
    EXPECT_FALSE(store.boolValue("int"));
    EXPECT_FALSE(store.boolValue("text"));
    EXPECT_FALSE(store.boolValue("absent"));
    EXPECT_TRUE(store.boolValue("bool"));
    // integer gives 0 for a double, so there is no narrowing. doubleValue gives 110.0 for the
    // integer 110, so widening is allowed.
    EXPECT_EQ(store.integer("double"), 0);
    EXPECT_EQ(store.integer("bool"), 0);
    EXPECT_EQ(store.integer("text"), 0);
    EXPECT_EQ(store.integer("absent"), 0);
    EXPECT_EQ(store.integer("int"), 110);
    EXPECT_EQ(store.doubleValue("int"), 110.0);
    EXPECT_EQ(store.doubleValue("bool"), 0.0);
    EXPECT_EQ(store.doubleValue("absent"), 0.0);
    EXPECT_EQ(store.doubleValue("double"), 72.5);
    EXPECT_EQ(store.string("text"), "12");
    EXPECT_EQ(store.stringList("list"), QStringList{"a"});
}

TEST_F(UserDefaultsTest, OneTypeDictionariesAreAbsentUnlessEveryValueHasTheType) {
    UserDefaults store(path());
    // "heights" mixes doubles with the integer 80, which numberDictionary reads as 80.0. A bool is
    // not a number, and "mixed" fails on its single string value.
    store.set("heights", QVariantMap{{"1", 72.5}, {"2", 110.0}, {"x", 90.0}, {"3", qint64(80)}});
    store.set("mixed", QVariantMap{{"1", 72.5}, {"2", "high"}});
    store.set("flags", QVariantMap{{"1", true}});
    store.set("names", QVariantMap{{"1", "Sit"}, {"2", ""}});
    store.set("empty", QVariantMap{});
    store.set("text", QString("x"));

    const QMap<QString, double> heights{{"1", 72.5}, {"2", 110.0}, {"x", 90.0}, {"3", 80.0}};
    EXPECT_EQ(store.numberDictionary("heights"), heights);
    EXPECT_EQ(store.numberDictionary("mixed"), std::nullopt);
    EXPECT_EQ(store.numberDictionary("flags"), std::nullopt);
    EXPECT_EQ(store.numberDictionary("names"), std::nullopt);
    EXPECT_EQ(store.numberDictionary("text"), std::nullopt);
    EXPECT_EQ(store.numberDictionary("absent"), std::nullopt);
    // An empty map answers an empty map rather than nullopt, because no value breaks the type
    // rule.
    EXPECT_EQ(store.numberDictionary("empty"), (QMap<QString, double>{}));

    const QMap<QString, QString> names{{"1", "Sit"}, {"2", ""}};
    EXPECT_EQ(store.stringDictionary("names"), names);
    EXPECT_EQ(store.stringDictionary("mixed"), std::nullopt);
    EXPECT_EQ(store.stringDictionary("heights"), std::nullopt);
    EXPECT_EQ(store.stringDictionary("empty"), (QMap<QString, QString>{}));
}

TEST_F(UserDefaultsTest, NumbersInTheFileReadAsIntegerOnlyWithoutFractionOrExponent) {
    // writeAll creates no folders, so the folder is made here.
    QDir().mkpath(dir.filePath("Orvane"));
    writeAll(path(), R"({"i": 110, "neg": -3, "d": 110.0, "e": 1e2, "big": 9223372036854775808,
        "nul": null, "numbers": [1, 2], "mixed": ["a", 1], "texts": ["a", "\u00fc\ud83d\udd11"],
        "dict": {"1": 110.0, "2": null}, "esc": "a\"\\\/\b\f\n\r\t"})");
    UserDefaults store(path());
    EXPECT_TRUE(sameTyped(store.object("i"), QVariant(qint64(110))));
    EXPECT_TRUE(sameTyped(store.object("neg"), QVariant(qint64(-3))));
    EXPECT_TRUE(sameTyped(store.object("d"), QVariant(110.0)));
    EXPECT_TRUE(sameTyped(store.object("e"), QVariant(100.0)));
    // 9223372036854775808 is 2^63, one past the qint64 maximum, so it reads as a double despite
    // having no fraction.
    EXPECT_TRUE(sameTyped(store.object("big"), QVariant(9223372036854775808.0)));
    // A null inside a dictionary drops only that entry. A null at the top level leaves its key
    // absent.
    EXPECT_TRUE(sameTyped(store.object("dict"), QVariantMap{{"1", 110.0}}));
    EXPECT_EQ(store.stringList("texts"), (QStringList{"a", "ü🔑"}));
    EXPECT_EQ(store.string("esc"), QString("a\"\\/\b\f\n\r\t"));
    // No settings form: read as absent rather than as something else.
    EXPECT_FALSE(store.object("nul").isValid());
    EXPECT_FALSE(store.object("numbers").isValid());
    EXPECT_FALSE(store.object("mixed").isValid());
}

TEST_F(UserDefaultsTest, WritesCreateTheFolderAndLeaveNoTemporaryFiles) {
    UserDefaults store(path());
    for (int i = 0; i < 20; ++i) store.set(QString("k%1").arg(i), qint64(i));
    store.synchronize();
    // After twenty sets and a synchronize, the folder holds only the settings file, with no
    // leftover temporary file.
    EXPECT_EQ(entries(), QStringList{"defaults.json"});
    EXPECT_EQ(UserDefaults(path()).integer("k19"), 19);
}

// The file's permission bits, as ls shows them (0644).
mode_t modeOf(const QString& path) {
    struct stat info = {};
    // 07777 cannot come out of a 0777 mask, so a failed stat can never equal an expected mode.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 07777;
    return info.st_mode & 0777;
}

// The file holds the approved client IDs: only its owner may read it, however it
// came to be, and whatever the umask.
TEST_F(UserDefaultsTest, TheFileAndItsKeptAsideCopiesAreTheOwnersAlone) {
    // With umask 022 a newly created file would normally get mode 0644, so 0600 shows the store
    // sets the mode itself.
    const mode_t umaskBefore = ::umask(022);
    {
        UserDefaults store(path());
        store.set("allowedClientIDs", QStringList{"secret-id"});
        store.synchronize();
        EXPECT_EQ(modeOf(path()), 0600u);
    }
    // A file that an earlier version left readable is narrowed by the next write.
    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0644), 0);
    {
        UserDefaults store(path());
        EXPECT_EQ(store.stringList("allowedClientIDs"), QStringList{"secret-id"});
        store.set("k", true);
        store.synchronize();
        EXPECT_EQ(modeOf(path()), 0600u);
    }
    // A damaged file is kept aside for the owner only: it may hold the same IDs.
    writeAll(path(), R"({"allowedClientIDs": ["secret-id"], )");
    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0644), 0);
    // The diagnostic printed for the damaged file is captured only to keep it out of the test
    // output.
    testing::internal::CaptureStdout();
    UserDefaults store(path());
    testing::internal::GetCapturedStdout();
    // The damaged file is moved aside, and the aside copy must also be 0600.
    const QStringList aside = entries().filter("defaults.json.damaged-");
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(modeOf(dir.filePath("Orvane/" + aside[0])), 0600u);
    ::umask(umaskBefore);
}

TEST_F(UserDefaultsTest, MissingFileReadsEmptyWithoutDiagnostic) {
    testing::internal::CaptureStdout();
    UserDefaults store(path());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(store.object("anything").isValid());
    // Unlike an empty or damaged file, a missing file is normal: it brings no diagnostic and no
    // file is written.
    EXPECT_FALSE(QFile::exists(path()));  // nothing written until a change
}

TEST_F(UserDefaultsTest, ConcurrentWritersAllReachTheFile) {
    UserDefaults store(path());
    // Four threads each set ten keys through the same store. Checking each thread's last key in a
    // fresh store shows that no thread's changes were lost.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&store, t] {
            for (int i = 0; i < 10; ++i) store.set(QString("t%1-%2").arg(t).arg(i), qint64(i));
        });
    for (auto& writer : writers) writer.join();
    store.synchronize();
    UserDefaults reread(path());
    for (int t = 0; t < 4; ++t) EXPECT_EQ(reread.integer(QString("t%1-9").arg(t)), 9);
}

TEST_F(UserDefaultsTest, StandardStoreLivesUnderTheXdgConfigFolder) {
    // The variable is set before standard() is first used in this test binary, and the expected
    // path is built from it.
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    EXPECT_EQ(UserDefaults::standard().filePath(), dir.filePath("Orvane/defaults.json"));
    UserDefaults::standard().set("standard", true);
    UserDefaults::standard().synchronize();
    EXPECT_TRUE(UserDefaults(dir.filePath("Orvane/defaults.json")).boolValue("standard"));
}

TEST_F(UserDefaultsTest, FileKeepsIntegersAndDoublesApart) {
    UserDefaults store(path());
    store.set("double", 110.0);
    store.set("integer", qint64(110));
    store.synchronize();
    const QByteArray text = readAll(path());
    // Keys are written sorted, so "integer" is the last entry, and its value is followed directly
    // by a newline. That shows 110 is written with no fraction, while the double keeps ".0" so
    // that reading the file can tell the two apart.
    EXPECT_TRUE(text.contains("\"double\": 110.0")) << text.toStdString();
    EXPECT_TRUE(text.contains("\"integer\": 110\n")) << text.toStdString();
}

// Every file write of the settings directory's file, counted by the kernel.
class FileWrites {
public:
    // The descriptor is non-blocking, so count() drains the queued events and then returns instead
    // of waiting. A file renamed into the folder raises IN_MOVED_TO, and one created there raises
    // IN_CREATE.
    explicit FileWrites(const QString& folder) : fd_(inotify_init1(IN_NONBLOCK)) {
        inotify_add_watch(fd_, QFile::encodeName(folder).constData(), IN_MOVED_TO | IN_CREATE);
    }
    ~FileWrites() { close(fd_); }
    // Files that appeared under `name` (a write replaces the file).
    int count(const char* name) {
        alignas(inotify_event) char buffer[4096];
        ssize_t size;
        // Each record is an inotify_event header followed by len bytes of padded name, so the
        // cursor advances by both parts.
        while ((size = read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + size;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // Only events for exactly `name` count; a temporary file created under another
                // name is ignored.
                if (event->len > 0 && std::strcmp(event->name, name) == 0) ++count_;
                at += sizeof(inotify_event) + event->len;
            }
        }
        // The total accumulates over all calls, so the tests compare running totals: 1, 1, 1, 2.
        return count_;
    }

private:
    int fd_;
    int count_ = 0;
};

// Heights arrive several times a second while the desk moves: they are in memory at
// once, and the file is written once for all of them, later.
TEST_F(UserDefaultsTest, CoalescedChangesShareOneWrite) {
    // The folder must exist before the watch is added, and the store's first write happens after
    // that.
    QDir().mkpath(dir.filePath("Orvane"));
    FileWrites writes(dir.filePath("Orvane"));
    // An hour's delay means no timer write can happen during the test; only synchronize writes.
    UserDefaults store(path(), 1h);
    // There are 201 sets; the last one, i = 200, gives 70 + 200 / 8 = 95.0. The file is still
    // absent afterwards, so every change was held in memory.
    for (int i = 0; i <= 200; ++i)
        store.set("lastHeight", 70.0 + i / 8.0, UserDefaults::Persist::coalesced);
    EXPECT_EQ(store.doubleValue("lastHeight"), 95.0);
    EXPECT_FALSE(QFile::exists(path()));

    store.synchronize();
    EXPECT_EQ(writes.count("defaults.json"), 1);
    EXPECT_EQ(UserDefaults(path()).doubleValue("lastHeight"), 95.0);
    // A synchronize with nothing pending must not write.
    store.synchronize();  // nothing new: no write
    EXPECT_EQ(writes.count("defaults.json"), 1);
    // The same value again is no change either; the same number as an integer is.
    store.set("lastHeight", 95.0, UserDefaults::Persist::coalesced);
    store.synchronize();
    EXPECT_EQ(writes.count("defaults.json"), 1);
    // The int 95 is stored as qint64, which differs in type from the stored 95.0. It therefore
    // counts as a change and causes the second write.
    store.set("lastHeight", 95, UserDefaults::Persist::coalesced);
    store.synchronize();
    EXPECT_EQ(writes.count("defaults.json"), 2);
    EXPECT_EQ(UserDefaults(path()).integer("lastHeight"), 95);
}

bool eventuallyInFile(const QString& path, const QByteArray& text) {
    // The file is polled up to 200 times, 50 ms apart: about 10 s in all.
    for (int waited = 0; waited < 200; ++waited) {
        if (readAll(path).contains(text)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST_F(UserDefaultsTest, CoalescedChangesReachTheFileByThemselves) {
    // No synchronize is called here; with a 100 ms delay, the held change must reach the file by
    // itself.
    UserDefaults store(path(), 100ms);
    store.set("lastHeight", 72.5, UserDefaults::Persist::coalesced);
    EXPECT_TRUE(eventuallyInFile(path(), "\"lastHeight\": 72.5"));
}

// A setting the user made does not wait for the measurements held back before it, and
// takes them along.
TEST_F(UserDefaultsTest, ASettingIsWrittenPromptlyWithTheHeldChanges) {
    // Despite the hour's delay, the ordinary set of "unitSystem" makes the store write soon, and
    // the held lastHeight goes into the file with it.
    UserDefaults store(path(), 1h);
    store.set("lastHeight", 72.5, UserDefaults::Persist::coalesced);
    store.set("unitSystem", QString("Imperial (in)"));
    EXPECT_TRUE(eventuallyInFile(path(), "\"unitSystem\": \"Imperial (in)\""));
    EXPECT_EQ(UserDefaults(path()).doubleValue("lastHeight"), 72.5);
}

// A process that changes a setting and ends at once still leaves it in the file, however it
// ends normally (tests/platform/UserDefaultsExitProbe.cpp).
TEST_F(UserDefaultsTest, EveryNormalEndOfTheProcessWritesTheChanges) {
    for (const char* ending : {"return", "exit", "quit"}) {
        // The file is removed each time so that a file left by the previous ending cannot make
        // this one pass.
        QFile::remove(path());
        QProcess probe;
        probe.start(QStringLiteral(USERDEFAULTS_EXIT_PROBE), {path(), QString::fromLatin1(ending)});
        ASSERT_TRUE(probe.waitForFinished(30000)) << ending;
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << ending;
        // Exit code 0 also rules out the probe's usage error, which returns 2.
        EXPECT_EQ(probe.exitCode(), 0) << ending << probe.readAllStandardError().toStdString();
        UserDefaults reread(path());
        EXPECT_EQ(reread.doubleValue("lastHeight"), 72.5) << ending;
        EXPECT_EQ(reread.string("unitSystem"), "Imperial (in)") << ending;
    }
}

struct DamagedCase {
    const char* name;
    QByteArray content;
};

class UserDefaultsDamaged : public UserDefaultsTest,
                            public ::testing::WithParamInterface<DamagedCase> {};

// The damaged file is kept byte for byte beside the new one, and neither a later
// write nor a second damaged file overwrites it.
TEST_P(UserDefaultsDamaged, FileIsMovedAsideAndTheStoreStartsEmptyAndUsable) {
    // The damaged content is written by hand; the store must report it and set it aside when it
    // opens.
    const QByteArray content = GetParam().content;
    QDir().mkpath(dir.filePath("Orvane"));
    writeAll(path(), content);

    testing::internal::CaptureStdout();
    UserDefaults store(path());
    const std::string out = testing::internal::GetCapturedStdout();

    // The store prints exactly one line, which starts with the file's path and names the aside
    // file.
    EXPECT_EQ(out.rfind("[UserDefaults] " + path().toStdString() + ": ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_FALSE(store.object("a").isValid());
    const QStringList aside = entries().filter("defaults.json.damaged-");
    ASSERT_EQ(aside.size(), 1) << entries().join(' ').toStdString();
    EXPECT_NE(out.find(aside[0].toStdString()), std::string::npos) << out;

    // The store starts empty, but a set and synchronize must still produce a readable file at the
    // original path.
    store.set("a", qint64(1));
    store.synchronize();
    EXPECT_EQ(UserDefaults(path()).integer("a"), 1);

    writeAll(path(), content);  // damaged again within the same second
    testing::internal::CaptureStdout();
    UserDefaults again(path());
    testing::internal::GetCapturedStdout();
    // The second damaged file needs an aside name of its own. Both aside files must then hold the
    // damaged bytes unchanged.
    again.set("b", qint64(2));

    const QStringList asides = entries().filter("defaults.json.damaged-");
    ASSERT_EQ(asides.size(), 2) << entries().join(' ').toStdString();
    for (const QString& name : asides)
        EXPECT_EQ(readAll(dir.filePath("Orvane/" + name)), content) << name.toStdString();
}

// An empty file counts as damaged, unlike a missing one. The other cases cover a cut-off file, an
// array instead of an object, text after the object, bytes that are not valid text, an unknown
// escape, an unpaired surrogate, a number beyond the double range, and 100000 levels of nesting.
// The deep-nesting case must also end in the damaged-file path, with one line and one aside file,
// and must not end the test process.
INSTANTIATE_TEST_SUITE_P(
    Files, UserDefaultsDamaged,
    ::testing::Values(DamagedCase{"empty", ""}, DamagedCase{"truncated", R"({"a": 1, "b)"},
                      DamagedCase{"endsAfterName", "{\"a\":\n"},
                      DamagedCase{"notAnObject", "[1, 2]"},
                      DamagedCase{"trailingText", R"({"a": 1} x)"},
                      DamagedCase{"binary", QByteArray("\xff\xfe\0\x01", 4)},
                      DamagedCase{"badEscape", R"({"a": "\x"})"},
                      DamagedCase{"loneSurrogate", R"({"a": "\ud800"})"},
                      DamagedCase{"numberOutOfRange", R"({"a": 1e999})"},
                      DamagedCase{"tooDeep", "{\"a\": " + QByteArray(100000, '[') +
                                                 QByteArray(100000, ']') + "}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserDefaultsTest, UnreadablePathIsMovedAsideToo) {
    // A folder stands where the file should be, so the path cannot be read as a file. It is still
    // moved aside, and a real file is written in its place.
    QDir().mkpath(path());  // a folder where the file should be
    testing::internal::CaptureStdout();
    UserDefaults store(path());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[UserDefaults] ", 0), 0u) << out;
    store.set("a", true);
    store.synchronize();
    EXPECT_TRUE(UserDefaults(path()).boolValue("a"));
    EXPECT_EQ(entries().filter("defaults.json.damaged-").size(), 1);
}

}  // namespace
