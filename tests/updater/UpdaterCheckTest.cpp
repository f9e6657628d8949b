// Checks against a feed served over HTTPS on loopback.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include "TestSupport.h"
#include "UpdaterFixture.h"
#include "updater/UpdateWindow.h"

using namespace updater;
using namespace updatertest;
using testsupport::named;
using Kind = CheckResult::Kind;

namespace {

using MakeFeed = std::function<QByteArray(const FeedKeyPair&)>;

MakeFeed signedFeed(const QList<Release>& releases) {
    return [releases](const FeedKeyPair& key) {
        return signFeed(appcast(releases), key.privateKeyPem);
    };
}

// Answers the channels a test gives it.
class Channels : public UpdaterDelegate {
public:
    explicit Channels(QSet<QString> channels) : channels_(std::move(channels)) {}
    QSet<QString> allowedChannels(const Updater&) const override { return channels_; }

private:
    QSet<QString> channels_;
};

struct CheckCase {
    const char* name;
    const char* programVersion;
    QSet<QString> channels;
    MakeFeed feed;
    Kind kind;
    // The version offered, or the error text.
    const char* expected = "";
    int status = 200;
};

class Check : public UpdaterFixture {
protected:
    CheckResult check(const CheckCase& c) {
        server.serve(c.feed(key), c.status);
        Channels channels(c.channels);
        UpdaterConfig settings = config(QString::fromUtf8(c.programVersion));
        settings.delegate = &channels;
        Updater updater(settings);
        Results results(updater);
        updater.checkForUpdates();
        return results.next();
    }
};

TEST_F(Check, OffersTheNewestAllowedVersionOrFailsClearly) {
    const QString feedUrl = server.url().toString();
    const FeedKeyPair otherKey = generateFeedKeyPair();
    const CheckCase cases[] = {
        {"newer",
         "1.4.0",
         {},
         signedFeed({{"1.3.0", ""}, {"1.5.0", ""}}),
         Kind::newVersion,
         "1.5.0"},
        {"newest of several",
         "1.4.0",
         {},
         signedFeed({{"1.4.1", ""}, {"1.6.0", ""}, {"1.5.0", ""}}),
         Kind::newVersion,
         "1.6.0"},
        {"older", "1.4.0", {}, signedFeed({{"1.3.0", ""}}), Kind::upToDate},
        {"same", "1.4.0", {}, signedFeed({{"1.4.0", ""}}), Kind::upToDate},
        {"no items", "1.4.0", {}, signedFeed({}), Kind::upToDate},
        {"pre-release on dev, release program",
         "1.4.0",
         {},
         signedFeed({{"1.4.0", ""}, {"1.5.0-beta1", "dev"}}),
         Kind::upToDate},
        {"pre-release on dev, pre-release program",
         "1.4.0-beta2",
         {QStringLiteral("dev")},
         signedFeed({{"1.3.0", ""}, {"1.5.0-beta1", "dev"}}),
         Kind::newVersion,
         "1.5.0-beta1"},
        {"release of the program's pre-release",
         "1.4.0-beta2",
         {},
         signedFeed({{"1.4.0", ""}}),
         Kind::newVersion,
         "1.4.0"},
        {"pre-release of the program's release",
         "1.4.0",
         {},
         signedFeed({{"1.4.0-rc1", ""}}),
         Kind::upToDate},
        {"a channel not allowed",
         "1.4.0-beta2",
         {QStringLiteral("dev")},
         signedFeed({{"1.5.0", "nightly"}}),
         Kind::upToDate},
        {"tampered",
         "1.4.0",
         {},
         [](const FeedKeyPair& key) {
             return signFeed(appcast({{"1.5.0", ""}}), key.privateKeyPem)
                 .replace("download/1.5.0", "download/evil");
         },
         Kind::failed,
         "the feed's signature does not match: the feed was altered or signed with another key"},
        {"unsigned",
         "1.4.0",
         {},
         [](const FeedKeyPair&) {
             return appcast({{"1.5.0", ""}});
         },
         Kind::failed,
         "the feed is not signed"},
        {"signed with another key",
         "1.4.0",
         {},
         [&](const FeedKeyPair&) {
             return signFeed(appcast({{"1.5.0", ""}}), otherKey.privateKeyPem);
         },
         Kind::failed,
         "the feed's signature does not match: the feed was altered or signed with another key"},
        {"signed but faulty",
         "1.4.0",
         {},
         [](const FeedKeyPair& key) {
             return signFeed(appcast({{"1.5", ""}}).replace("<link>", "<link>ftp:"),
                             key.privateKeyPem);
         },
         Kind::failed,
         "feed item 1: download link \"ftp:https://example.org/download/1.5\" is not an https "
         "address"},
        {"signed but its release notes over plain http",
         "1.4.0",
         {},
         [](const FeedKeyPair& key) {
             return signFeed(appcast({{"1.5.0", ""}})
                                 .replace("https://example.org/notes", "http://example.org/notes"),
                             key.privateKeyPem);
         },
         Kind::failed,
         "feed item 1: release-notes link \"http://example.org/notes/1.5.0\" is not an https "
         "address"},
        {"HTTP error",
         "1.4.0",
         {},
         signedFeed({{"1.5.0", ""}}),
         Kind::failed,
         "could not fetch {feed}: the server answered 404 Not Found",
         404},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CheckResult result = check(c);
        EXPECT_EQ(result.kind, c.kind) << result.error.toStdString();
        const QString expected =
            QString::fromUtf8(c.expected).replace(QStringLiteral("{feed}"), feedUrl);
        if (c.kind == Kind::newVersion) {
            ASSERT_TRUE(result.item);
            EXPECT_EQ(result.item->version.text(), expected);
            EXPECT_EQ(result.item->downloadLink.toString(),
                      QStringLiteral("https://example.org/download/") + expected);
        }
        if (c.kind == Kind::failed) {
            EXPECT_EQ(result.error, expected);
        }
    }
    EXPECT_EQ(server.requestCount(), int(std::size(cases)));
}

TEST_F(Check, FailsWhenTheFeedCannotBeFetchedSafely) {
    const struct {
        const char* name;
        QUrl url;
        bool trustTestCertificate;
    } cases[] = {
        {"nothing listens", unreachableUrl(), true},
        // A certificate the system does not know: what an impostor would present.
        {"untrusted certificate", server.url(), false},
    };
    serveSigned({{"1.5.0", ""}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterConfig settings = config();
        settings.feedUrl = c.url;
        if (!c.trustTestCertificate) settings.certificateAuthorities.reset();
        Updater updater(settings);
        Results results(updater);
        updater.checkForUpdates();
        const CheckResult result = results.next();
        EXPECT_EQ(result.kind, Kind::failed);
        EXPECT_TRUE(
            result.error.startsWith(QStringLiteral("could not fetch %1: ").arg(c.url.toString())))
            << result.error.toStdString();
        EXPECT_TRUE(updater.canCheckForUpdates());
    }
}

// A signed feed is small: one that goes on past 1 MiB is not read to its end, whether or not
// its length was announced.
TEST_F(Check, AFeedLargerThanOneMebibyteIsCutOff) {
    constexpr qsizetype mebibyte = 1024 * 1024;
    // A signed feed of exactly the given size, padded with a comment.
    auto signedFeedOf = [&](qsizetype size) {
        const QByteArray signature = signFeed(appcast({{"1.5.0", ""}}), key.privateKeyPem);
        QByteArray feed = appcast({{"1.5.0", ""}});
        const qsizetype padding = size - signature.size() - qsizetype(qstrlen("<!--  -->\n"));
        feed += "<!-- " + QByteArray(padding, 'x') + " -->\n";
        return signFeed(feed, key.privateKeyPem);
    };
    const struct {
        const char* name;
        QByteArray feed;
        bool announced;
        Kind kind;
    } cases[] = {
        {"exactly 1 MiB", signedFeedOf(mebibyte), true, Kind::newVersion},
        {"exactly 1 MiB, length not announced", signedFeedOf(mebibyte), false, Kind::newVersion},
        {"one byte more", signedFeedOf(mebibyte + 1), true, Kind::failed},
        {"one byte more, length not announced", signedFeedOf(mebibyte + 1), false, Kind::failed},
        {"64 MiB", QByteArray(64 * mebibyte, ' '), true, Kind::failed},
        {"64 MiB, length not announced", QByteArray(64 * mebibyte, ' '), false, Kind::failed},
    };
    ASSERT_EQ(cases[0].feed.size(), mebibyte);
    Updater updater(config());
    Results results(updater);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.serve(c.feed, 200, c.announced);
        updater.checkForUpdates();
        const CheckResult result = results.next();
        EXPECT_EQ(result.kind, c.kind) << result.error.toStdString();
        if (c.kind == Kind::failed) {
            EXPECT_EQ(result.error,
                      QStringLiteral("could not fetch %1: the feed is larger than 1 MiB")
                          .arg(server.url().toString()));
            // The download ended: the rest of a large feed was never sent.
            ASSERT_TRUE(testsupport::spinUntil([&] { return server.openConnections() == 0; }));
            if (c.feed.size() > 16 * mebibyte) {
                EXPECT_LT(server.lastBodyBytesSent(), c.feed.size());
            }
        }
    }
    if (updater.window()) updater.window()->close();
}

TEST_F(Check, AConfigurationThatCannotWorkMakesChecksImpossible) {
    const struct {
        const char* name;
        std::function<void(UpdaterConfig&)> change;
        const char* line;
    } cases[] = {
        {"no feed", [](UpdaterConfig& c) { c.feedUrl.clear(); },
         "[Updater] update checks are off: no feed address"},
        {"plain http", [](UpdaterConfig& c) { c.feedUrl.setScheme(QStringLiteral("http")); },
         "[Updater] update checks are off: the feed address http://127.0.0.1:{port}/appcast.xml is "
         "not an https address"},
        {"no key", [](UpdaterConfig& c) { c.publicKey.clear(); },
         "[Updater] update checks are off: the feed's public key is missing or not an Ed25519 key"},
        {"no version", [](UpdaterConfig& c) { c.currentVersion.clear(); },
         "[Updater] update checks are off: the program's version \"\" is not a valid version"},
    };
    serveSigned({{"1.5.0", ""}});
    defaults->set(QLatin1String(kAutomaticChecksKey), true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::PrintedLines printed;
        UpdaterConfig settings = config();
        c.change(settings);
        Updater updater(settings);
        EXPECT_EQ(printed.all(),
                  QStringList{QString::fromUtf8(c.line).replace(
                      QStringLiteral("{port}"), QString::number(server.url().port()))});
        EXPECT_FALSE(updater.canCheckForUpdates());
        EXPECT_FALSE(updater.automaticallyChecksForUpdates());
        updater.checkForUpdates();
        updater.checkForUpdatesInBackground();
        EXPECT_FALSE(updater.sessionInProgress());
        testsupport::spinFor(std::chrono::milliseconds(100));
        EXPECT_EQ(updater.window(), nullptr);
    }
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(Check, NoSecondCheckStartsWhileOneIsUnderWay) {
    serveSigned({{"1.3.0", ""}});
    server.hold();
    Updater updater(config());
    Results results(updater);
    QSignalSpy canCheck(&updater, &Updater::canCheckForUpdatesChanged);
    QSignalSpy inProgress(&updater, &Updater::sessionInProgressChanged);
    ASSERT_TRUE(updater.canCheckForUpdates());

    updater.checkForUpdates();
    EXPECT_TRUE(updater.sessionInProgress());
    EXPECT_FALSE(updater.canCheckForUpdates());
    EXPECT_EQ(canCheck.count(), 1);
    ASSERT_TRUE(testsupport::spinUntil([&] { return server.requestCount() == 1; }));
    updater.checkForUpdates();
    updater.checkForUpdatesInBackground();

    server.release();
    EXPECT_EQ(results.next().kind, Kind::upToDate);
    EXPECT_FALSE(updater.sessionInProgress());
    EXPECT_TRUE(updater.canCheckForUpdates());
    EXPECT_EQ(canCheck.count(), 2);
    EXPECT_EQ(inProgress.count(), 2);
    testsupport::spinFor(std::chrono::milliseconds(200));
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_EQ(results.count(), 1);
}

TEST_F(Check, DestroyingTheUpdaterDuringACheckEndsIt) {
    serveSigned({{"1.5.0", ""}});
    server.hold();
    {
        Updater updater(config());
        updater.checkForUpdates();
        ASSERT_TRUE(testsupport::spinUntil([&] { return server.requestCount() == 1; }));
    }
    server.release();
    testsupport::spinFor(std::chrono::milliseconds(200));
}

TEST_F(Check, InteractiveChecksShowEveryResultInFront) {
    Updater updater(config());
    Results results(updater);

    serveSigned({{"1.3.0", ""}});
    updater.checkForUpdates();
    results.next();
    UpdateWindow* window = updater.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(named<QLabel>(*window, "heading")->text(), QStringLiteral("You're up to date"));
    EXPECT_TRUE(testsupport::spinUntil([&] { return QApplication::activeWindow() == window; }));

    window->close();
    server.serve("garbage");
    updater.checkForUpdates();
    const CheckResult failure = results.next();
    EXPECT_EQ(updater.window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(named<QLabel>(*window, "heading")->text(), QStringLiteral("Update error"));
    EXPECT_EQ(named<QLabel>(*window, "details")->text(), failure.error);
    window->close();
}

TEST_F(Check, BackgroundChecksShowOnlyANewerVersion) {
    Updater updater(config());
    Results results(updater);
    testsupport::PrintedLines printed;

    serveSigned({{"1.3.0", ""}});
    updater.checkForUpdatesInBackground();
    EXPECT_EQ(results.next().kind, Kind::upToDate);
    EXPECT_EQ(updater.window(), nullptr);

    server.serve(appcast({{"1.5.0", ""}}));
    updater.checkForUpdatesInBackground();
    EXPECT_EQ(results.next().kind, Kind::failed);
    EXPECT_EQ(updater.window(), nullptr);
    EXPECT_EQ(
        printed.all(),
        QStringList{QStringLiteral("[Updater] background check failed: the feed is not signed")});

    serveSigned({{"1.5.0", ""}});
    updater.checkForUpdatesInBackground();
    EXPECT_EQ(results.next().kind, Kind::newVersion);
    ASSERT_NE(updater.window(), nullptr);
    EXPECT_TRUE(updater.window()->isVisible());
    EXPECT_TRUE(named<QPushButton>(*updater.window(), "downloadButton")->isVisible());
    EXPECT_TRUE(updater.window()->testAttribute(Qt::WA_ShowWithoutActivating));
    updater.window()->close();
}

TEST_F(Check, AutomaticChecksAreOnUntilTurnedOffAndStayOff) {
    {
        Updater updater(config());
        EXPECT_TRUE(updater.automaticallyChecksForUpdates());
        QSignalSpy changed(&updater, &Updater::automaticallyChecksForUpdatesChanged);
        updater.setAutomaticallyChecksForUpdates(false);
        updater.setAutomaticallyChecksForUpdates(false);
        EXPECT_FALSE(updater.automaticallyChecksForUpdates());
        EXPECT_EQ(changed.count(), 1);
    }
    defaults->synchronize();
    defaults = std::make_unique<platform::UserDefaults>(defaults->filePath());
    Updater updater(config());
    EXPECT_FALSE(updater.automaticallyChecksForUpdates());
    EXPECT_TRUE(updater.canCheckForUpdates());
}

}  // namespace
