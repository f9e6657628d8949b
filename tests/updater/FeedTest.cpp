// Reading the feed and its signature, without a network.

#include <gtest/gtest.h>

#include "FeedServer.h"
#include "updater/Appcast.h"
#include "updater/FeedSignature.h"
#include "updater/UpdateError.h"

using namespace updater;
using updatertest::appcast;

namespace {

QString failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const UpdateError& error) {
        return error.text();
    }
    return QStringLiteral("(no error)");
}

TEST(Appcast, ReadsItemsInOrderAndSkipsWhatItDoesNotKnow) {
    QByteArray feed = appcast({{"1.5.0", ""}, {"1.6.0-beta1", "dev"}});
    feed.replace("<title>Orvane 1.5.0</title>",
                 "<title>Orvane 1.5.0</title><description><p>new</p></description>"
                 "<enclosure url=\"https://example.org/x\"/>");
    const QList<AppcastItem> items = parseAppcast(feed);
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].version.text(), QStringLiteral("1.5.0"));
    EXPECT_TRUE(items[0].channel.isEmpty());
    EXPECT_EQ(items[0].releaseNotesLink, QUrl(QStringLiteral("https://example.org/notes/1.5.0")));
    EXPECT_EQ(items[0].downloadLink, QUrl(QStringLiteral("https://example.org/download/1.5.0")));
    EXPECT_EQ(items[1].version.text(), QStringLiteral("1.6.0-beta1"));
    EXPECT_EQ(items[1].channel, QStringLiteral("dev"));
    EXPECT_TRUE(parseAppcast(appcast({})).isEmpty());
}

TEST(Appcast, RefusesFaultyFeedsNamingTheFault) {
    const QByteArray good = appcast({{"1.5.0", ""}, {"1.6.0", ""}});
    auto second = [&](const char* from, const char* to) {
        QByteArray feed = good;
        const qsizetype at = feed.indexOf(from, feed.indexOf("1.6.0"));
        return feed.replace(at, qsizetype(qstrlen(from)), to);
    };
    const struct {
        const char* name;
        QByteArray feed;
        const char* error;
    } cases[] = {
        {"not XML", "this is not a feed", "feed is not well-formed XML"},
        {"cut short", good.first(good.size() - 12), "feed is not well-formed XML"},
        {"not RSS", "<feed xmlns=\"http://www.w3.org/2005/Atom\"/>",
         "feed is not an RSS 2.0 document"},
        {"RSS 0.91", QByteArray(good).replace("version=\"2.0\"", "version=\"0.91\""),
         "feed is not an RSS 2.0 document"},
        {"no version", second("<update:version>1.6.0</update:version>", ""),
         "feed item 2: no version"},
        {"bad version", second("<update:version>1.6.0", "<update:version>1.6.x"),
         "feed item 2: version \"1.6.x\" is not a valid version"},
        {"version in another namespace",
         second("<update:version>1.6.0</update:version>", "<version>1.6.0</version>"),
         "feed item 2: no version"},
        {"no download link", second("<link>https://example.org/download/1.6.0</link>", ""),
         "feed item 2: no download link"},
        {"download link not on the web",
         second("<link>https://example.org/download/1.6.0", "<link>file:///bin/sh"),
         "feed item 2: download link \"file:///bin/sh\" is not an https address"},
        {"download link over plain http",
         second("<link>https://example.org/download/1.6.0",
                "<link>http://example.org/download/1.6.0"),
         "feed item 2: download link \"http://example.org/download/1.6.0\" is not an https "
         "address"},
        {"release notes over plain http",
         second("<update:releaseNotesLink>https:", "<update:releaseNotesLink>http:"),
         "feed item 2: release-notes link \"http://example.org/notes/1.6.0\" is not an https "
         "address"},
        {"no release notes",
         second(
             "<update:releaseNotesLink>https://example.org/notes/1.6.0</update:releaseNotesLink>",
             ""),
         "feed item 2: no release-notes link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(failureOf([&] { parseAppcast(c.feed); }).startsWith(QString::fromUtf8(c.error)))
            << failureOf([&] { parseAppcast(c.feed); }).toStdString();
    }
}

class Signature : public ::testing::Test {
protected:
    FeedKeyPair key = generateFeedKeyPair();
    QByteArray feed = appcast({{"1.5.0", ""}});
};

TEST_F(Signature, SignedFeedReadsBackAsItWasAndStaysAnAppcast) {
    const QByteArray signedFeed = signFeed(feed, key.privateKeyPem);
    EXPECT_EQ(verifiedFeedContent(signedFeed, key.publicKeyBase64), feed);
    EXPECT_EQ(parseAppcast(signedFeed).size(), 1);
}

TEST_F(Signature, SigningAgainReplacesTheSignature) {
    const FeedKeyPair other = generateFeedKeyPair();
    const QByteArray twice = signFeed(signFeed(feed, other.privateKeyPem), key.privateKeyPem);
    EXPECT_EQ(twice.count("ed25519-signature"), 1);
    EXPECT_EQ(verifiedFeedContent(twice, key.publicKeyBase64), feed);
}

TEST_F(Signature, RefusesFeedsWhoseSignatureLineIsMissingOrBroken) {
    const QByteArray signedFeed = signFeed(feed, key.privateKeyPem);
    const qsizetype line = signedFeed.indexOf("<!-- ed25519-signature: ");
    const struct {
        const char* name;
        QByteArray feed;
        const char* error;
    } cases[] = {
        {"no line", feed, "the feed is not signed"},
        {"shorter than a signature line", "<rss/>", "the feed is not signed"},
        {"content after the line", signedFeed + "<!-- more -->\n", "the feed is not signed"},
        {"line not at a line start", QByteArray(signedFeed).remove(line - 1, 1),
         "the feed is not signed"},
        {"not base64", QByteArray(signedFeed).replace(line + 24, 4, "!!!!"),
         "the feed's signature line is malformed"},
        {"short", QByteArray(signedFeed).remove(line + 24, 8),
         "the feed's signature line is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { verifiedFeedContent(c.feed, key.publicKeyBase64); }),
                  QString::fromUtf8(c.error));
    }
}

TEST_F(Signature, KeysThatAreNotEd25519AreRefused) {
    EXPECT_FALSE(isValidPublicKey(""));
    EXPECT_FALSE(isValidPublicKey("AAAA"));
    EXPECT_TRUE(isValidPublicKey(key.publicKeyBase64));
    EXPECT_EQ(failureOf([&] { signFeed(feed, "-----BEGIN PRIVATE KEY-----\nAAAA\n"); }),
              QStringLiteral("the private key is not an Ed25519 key in PEM form"));
}

}  // namespace
