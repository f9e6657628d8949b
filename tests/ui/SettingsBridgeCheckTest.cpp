// The bridge connection test against the simulated bridge (DESKSIM_BRIDGE_URL and
// DESKSIM_BRIDGE_KEY, tests/support/with-desksim-bridge.sh, one desk held).
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "SettingsTestSupport.h"

using namespace testsupport;

namespace {

const QString kPrompt = QStringLiteral("Enter the bridge URL, e.g. http://desk-gw.local:8088");
// The success text from the simulated bridge holding one desk.
const QString kOK =
    QStringLiteral("OK: client Simulated client, bridge 0.9.0-desksim, 1 bridged device(s)");

QString bridgeURL() {
    return qEnvironmentVariable("DESKSIM_BRIDGE_URL");
}

// A request to the simulated bridge's control routes.
QByteArray control(QByteArray method, const QString& path, const QByteArray& body = {}) {
    // A fresh manager per call. The local event loop runs until the reply finishes, which makes
    // the request synchronous.
    QNetworkAccessManager session;
    QNetworkRequest request(QUrl(bridgeURL() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = session.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // deleteLater only queues deletion, so reading the reply on the next line is still valid.
    reply->deleteLater();
    return reply->readAll();
}

class BridgeCheckTest : public ::testing::Test {
protected:
    Settings settings;
    // Bound to the bridge settings of settings, which is declared first and so is built before
    // this reference.
    orvane::NetworkBridgeSettings& bridge = *settings.bridgeSettings;
};

TEST_F(BridgeCheckTest, OutcomeOfEachTestReplacesTheLast) {
    const QString key = qEnvironmentVariable("DESKSIM_BRIDGE_KEY");
    struct Case {
        const char* what;
        QString url;
        QString key;
        QString result;
        bool failed;
    };
    // In this order, so that every result follows one of the other kind.
    const Case cases[] = {
        {"no URL", "", key, kPrompt, true},
        {"bridge", bridgeURL(), key, kOK, false},
        {"wrong key", bridgeURL(), "wrong", "401 Unauthorized: missing or invalid API key", true},
        {"bridge with blanks", " " + bridgeURL() + "\t", key, kOK, false},
        {"no bridge there", "http://127.0.0.1:1", key,
         "GET http://127.0.0.1:1/api/v1/health: Connection refused", true},
        {"bridge again", bridgeURL(), key, kOK, false},
        {"not http", "ftp://127.0.0.1:1", key, kPrompt, true},
        {"no host", "http://", key, kPrompt, true},
        {"no scheme", "desk-gw.local:8088", key, kPrompt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bridge.setBridgeURL(c.url);
        bridge.setApiKey(c.key);
        // Taken before starting, to check that starting a test leaves the failure flag untouched.
        const bool failedBefore = bridge.testFailed();
        auto testing = bridge.test();
        // Only cases whose URL yields a value reach the network. The prompt cases have no running
        // phase to inspect.
        if (bridge.url()) {
            // While the test runs, the old result is gone and the flag stays.
            EXPECT_EQ(bridge.testResult(), std::nullopt);
            EXPECT_EQ(bridge.testFailed(), failedBefore);
        }
        await(std::move(testing));
        EXPECT_EQ(bridge.testResult(), c.result);
        EXPECT_EQ(bridge.testFailed(), c.failed);
    }
}

TEST_F(BridgeCheckTest, WithoutAKeyTheTestRunsWithoutTheKeyHeader) {
    // Clears the simulator's request log, so only this test's requests are checked.
    control("DELETE", "/_sim/requests");
    bridge.setBridgeURL(bridgeURL());
    bridge.setApiKey("");
    await(bridge.test());
    EXPECT_EQ(bridge.testResult(), "401 Unauthorized: missing or invalid API key");
    const QJsonArray requests = QJsonDocument::fromJson(control("GET", "/_sim/requests")).array();
    ASSERT_FALSE(requests.isEmpty());
    for (const QJsonValue& request : requests) {
        const QJsonObject headers = request.toObject().value("headers").toObject();
        // Prints the target of any request that carried the key header.
        EXPECT_FALSE(headers.contains("x-api-key"))
            << request.toObject()["target"].toString().toStdString();
    }
}

TEST_F(BridgeCheckTest, TheLastTestToFinishWins) {
    bridge.setBridgeURL(bridgeURL());
    bridge.setApiKey(qEnvironmentVariable("DESKSIM_BRIDGE_KEY"));
    // The first test's health request is answered late, and with a failure.
    control("POST", "/_sim/overrides",
            R"({"method": "GET", "path": "/api/v1/health", "status": 503, "times": 1,
                "delayMs": 1500, "contentType": "application/json",
                "body": "{\"title\": \"Busy\"}"})");
    // Records testResult at every change signal, in order, including the clears when each test
    // starts.
    QList<std::optional<QString>> shown;
    QObject::connect(&bridge, &orvane::NetworkBridgeSettings::testResultChanged,
                     [&] { shown.append(bridge.testResult()); });
    // Both tests start before either finishes. The override applies once, so only the first health
    // request, the first test's, is delayed and fails.
    auto first = bridge.test();
    auto second = bridge.test();
    await(std::move(second));
    await(std::move(first));
    // Each test cleared the result when it began; the fast one showed its result first.
    EXPECT_EQ(shown, (QList<std::optional<QString>>{std::nullopt, std::nullopt, kOK,
                                                    QStringLiteral("503 Busy")}));
    // The slow failure arrives last and stays shown, so the flag ends set although the
    // later-started test succeeded.
    EXPECT_TRUE(bridge.testFailed());
    // Removes the override so later tests get normal answers.
    control("DELETE", "/_sim/overrides");
}

}  // namespace
