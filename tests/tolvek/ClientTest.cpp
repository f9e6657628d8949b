// The REST client against the simulated bridge (tests/support/with-desksim-bridge.sh), started
// with a held desk AA:BB:CC:DD:EE:01 and a desk AA:BB:CC:DD:EE:02 that never connects.
#include "SimBridge.h"
#include "tolvek/TolvekStream.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <functional>

using namespace tolvek;
using namespace testing_support;

namespace {

class ClientTest : public ::testing::Test {
protected:
    // Each test starts with no reply overrides and an empty request log, so onlyRequest sees only
    // that test's calls.
    void SetUp() override {
        bridge.control("DELETE", "/_sim/overrides");
        bridge.clear();
    }

    // Records a failure unless exactly one request reached the bridge since the last clear, then
    // returns the last request or an empty object.
    QJsonObject onlyRequest() {
        const auto requests = bridge.requests();
        EXPECT_EQ(requests.size(), 1);
        return requests.isEmpty() ? QJsonObject() : requests.last().toObject();
    }

    // The device that stays "connecting" with a last error.
    QString neverConnectingId() {
        for (const auto& device : run(client.devices())) {
            if (device.address == "AA:BB:CC:DD:EE:02") return device.id;
        }
        // If the desk is missing, it is added back, with true as the third argument.
        return run(client.addDevice("AA:BB:CC:DD:EE:02", std::nullopt, true)).id;
    }

    QString heldId() {
        for (const auto& device : run(client.devices())) {
            if (device.address == "AA:BB:CC:DD:EE:01") return device.id;
        }
        ADD_FAILURE() << "no held device";
        return {};
    }

    // client is initialised from bridge, so bridge must be declared first.
    SimBridge bridge;
    TolvekClient client = bridge.client();
};

TEST_F(ClientTest, SendsTheBridgeHeaders) {
    const auto health = run(client.health());
    EXPECT_FALSE(health.version.isEmpty());
    auto headers = onlyRequest()["headers"].toObject();
    EXPECT_EQ(headers["x-api-key"].toString(), bridge.key());
    EXPECT_EQ(headers["accept"].toString(), "application/json");
    // A GET carries no body, so the client must not send a content-type header.
    EXPECT_FALSE(headers.contains("content-type"));

    bridge.clear();
    // An empty key gives a client that omits the header, and the bridge answers 401.
    const TolvekClient keyless(bridge.url(), QString(), &bridge.session);
    const auto error = failure<TolvekError>(keyless.whoami());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 401);
    EXPECT_FALSE(onlyRequest()["headers"].toObject().contains("x-api-key"));
}

// A line break in a pasted key would end the header line and smuggle lines of its own to the
// bridge; such a key goes out with neither a REST request nor the stream's upgrade.
TEST_F(ClientTest, RefusesAKeyThatCannotBeAHeaderValue) {
    // Status 0 marks an error raised by the client before anything is sent.
    const TolvekError refused(0, R"(invalid header field value for "X-API-Key")");
    for (const QString& key :
         {QStringLiteral("k\r\nX-Injected: 1"), QStringLiteral("k\nX-Injected"),
          QStringLiteral("k\rX"), QString(QStringLiteral("k") + QChar(0) + u'x')}) {
        const TolvekClient keyed(bridge.url(), key, &bridge.session);
        const auto restError = failure<TolvekError>(keyed.health());
        ASSERT_TRUE(restError);
        EXPECT_EQ(*restError, refused) << restError->what();
        const auto streamError = failure<TolvekError>(keyed.stream(heldId()));
        ASSERT_TRUE(streamError);
        EXPECT_EQ(*streamError, refused) << streamError->what();
    }
    // Only heldId's lookups reach the bridge, each with the proper key and none with the injected
    // header.
    for (const auto& request : bridge.requests()) {
        const auto headers = request.toObject()["headers"].toObject();
        EXPECT_EQ(headers["x-api-key"].toString(), bridge.key());
        EXPECT_FALSE(headers.contains("x-injected"));
    }
}

TEST_F(ClientTest, BuildsUrlsFromTheBase) {
    struct Case {
        QString base;
        QString path;
    };
    const QString host = bridge.url().toString();
    // Trailing slashes on the base are dropped and a path prefix is kept: host/bridge/ gives
    // /bridge/api/v1/health.
    const Case cases[] = {
        {host, "/api/v1/health"},
        {host + "/", "/api/v1/health"},
        {host + "///", "/api/v1/health"},
        {host + "/bridge/", "/bridge/api/v1/health"},
    };
    for (const auto& c : cases) {
        // Building a URL needs neither a key nor a session, so nullptr is passed.
        EXPECT_EQ(TolvekClient(QUrl(c.base), "", nullptr).url("/api/v1/health").path(), c.path)
            << c.base.toStdString();
    }
    // The simulated bridge serves the API under /bridge as well.
    const TolvekClient prefixed(QUrl(host + "/bridge/"), bridge.key(), &bridge.session);
    run(prefixed.health());
    EXPECT_EQ(onlyRequest()["target"].toString(), "/bridge/api/v1/health");
}

TEST_F(ClientTest, EscapesDeviceIdsForThePath) {
    struct Case {
        QString id;
        QString path;
    };
    // Reserved and non-ASCII characters are percent-encoded, the latter as UTF-8, while / and :
    // pass through, so gw/desk:1 keeps its slash.
    const Case cases[] = {
        {"a b", "/api/v1/devices/a%20b"},      {"a?b", "/api/v1/devices/a%3Fb"},
        {"50%", "/api/v1/devices/50%25"},      {"gw/desk:1", "/api/v1/devices/gw/desk:1"},
        {"café", "/api/v1/devices/caf%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TolvekClient::path(c.id), c.path);
        bridge.clear();
        // The failure itself is ignored; only the path the request used is checked.
        failure<TolvekError>(client.device(c.id));  // the bridge holds no such device
        EXPECT_EQ(onlyRequest()["target"].toString(), c.path);
    }
}

TEST_F(ClientTest, MapsFailedReplies) {
    struct Case {
        int status;
        QString contentType;
        QString body;
        TolvekError expected;
    };
    // The title comes from the JSON body when present, otherwise from the HTTP reason phrase;
    // detail comes from the body. The status is the reply's even when the body names another, as
    // the 409 case shows.
    const Case cases[] = {
        {404, "application/json", R"({"title":"no desk","detail":"id d9"})",
         TolvekError(404, "no desk", "id d9")},
        {500, "text/plain", "it broke", TolvekError(500, "Internal Server Error")},
        {401, "application/json", R"({"detail":"bad key"})",
         TolvekError(401, "Unauthorized", "bad key")},
        {409, "application/json", R"({"status":500,"title":"busy"})", TolvekError(409, "busy")},
        {302, "application/json", "", TolvekError(302, "Found")},
    };
    for (const auto& c : cases) {
        bridge.override("GET", "/api/v1/health", c.status, c.body, c.contentType);
        const auto error = failure<TolvekError>(client.health());
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.expected) << error->what();
    }
}

TEST_F(ClientTest, TreatsNoContentByResultType) {
    const QString id = heldId();
    // 204 counts as success for calls without a result, remove and write, but as an error for
    // device, which needs a body.
    bridge.override("DELETE", "/api/v1/devices/*", 204);
    run(client.removeDevice(id));
    bridge.override("PUT", "/api/v1/devices/*", 204);
    run(client.write(id, "FE61", QByteArray("\x01\x02"), false));

    bridge.override("GET", "/api/v1/devices/*", 204);
    const auto noContent = failure<TolvekError>(client.device(id));
    ASSERT_TRUE(noContent);
    EXPECT_EQ(*noContent, TolvekError(204, "No Content"));

    // An empty 200 body fails while decoding instead of as a status error.
    bridge.override("GET", "/api/v1/devices/*", 200, "");
    EXPECT_TRUE(failure<DecodingError>(client.device(id)));
}

TEST_F(ClientTest, WritesBodiesOnlyWhereThereAreSome) {
    const QString id = heldId();
    bridge.clear();
    struct Case {
        std::function<QCoro::Task<Device>()> call;
        QString body;
    };
    // Optional fields left empty still give the object {}, while connect sends no body at all and
    // therefore no content-type.
    const Case cases[] = {
        {[&] { return client.updateDevice(id, std::nullopt, std::nullopt); }, "{}"},
        {[&] { return client.updateDevice(id, "Desk", false); },
         R"({"name":"Desk","enabled":false})"},
        {[&] { return client.connectDevice(id); }, ""},
    };
    for (const auto& c : cases) {
        bridge.clear();
        run(c.call());
        const auto request = onlyRequest();
        EXPECT_EQ(request["body"].toString(), c.body);
        EXPECT_EQ(request["headers"].toObject().contains("content-type"), !c.body.isEmpty());
    }
}

TEST_F(ClientTest, CharacteristicOperationsNormalizeTheUuid) {
    const QString id = heldId();
    bridge.clear();
    try {
        run(client.read(id, "FE62"));
    } catch (const TolvekError&) {  // the desk's FE62 cannot be read; only the path counts
    }
    // The short 16-bit UUID is expanded to the full 128-bit Bluetooth base form in lower case.
    EXPECT_TRUE(onlyRequest()["target"].toString().endsWith(
        "/characteristics/0000fe62-0000-1000-8000-00805f9b34fb"));

    bridge.clear();
    const auto error = failure<TolvekError>(client.read(id, "not a uuid"));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TolvekError(0, "invalid UUID", "not a uuid"));
    // An invalid UUID is refused before any request is made.
    EXPECT_TRUE(bridge.requests().isEmpty());
}

TEST_F(ClientTest, CutsTheScanDurationToWholeSeconds) {
    using namespace std::chrono;
    struct Case {
        nanoseconds duration;
        QString body;
    };
    // Durations are cut to whole seconds with a floor of one: 1900 ms gives 1, 2500 ms gives 2,
    // and zero or negative values give 1.
    const Case cases[] = {
        {1900ms, R"({"duration":1})"}, {400ms, R"({"duration":1})"},  {0s, R"({"duration":1})"},
        {-3s, R"({"duration":1})"},    {2500ms, R"({"duration":2})"},
    };
    for (const auto& c : cases) {
        bridge.clear();
        run(client.startScan(c.duration));
        EXPECT_EQ(onlyRequest()["body"].toString(), c.body);
    }
    // Ends the scan the cases started.
    run(client.stopScan());
}

// section(u'/', 4) drops the leading parts: "/api/v1/devices/d1/connect" splits into "", api, v1,
// devices, d1 and connect, which leaves "d1/connect".
QStringList methodsAndTargets(const QJsonArray& requests) {
    QStringList list;
    for (const auto& r : requests) {
        const auto request = r.toObject();
        list.append(request["method"].toString() + u' ' +
                    request["target"].toString().section(u'/', 4));
    }
    return list;
}

TEST_F(ClientTest, WaitConnectedReturnsAConnectedDeviceAtOnce) {
    const QString id = heldId();
    run(client.waitConnected(id, 5s));  // an earlier case may have reconnected it
    bridge.clear();
    EXPECT_EQ(run(client.waitConnected(id, 5s)).state, DeviceState::connected);
    // A connected desk takes a single fetch and no connect request.
    EXPECT_EQ(methodsAndTargets(bridge.requests()), QStringList({"GET " + id}));
}

TEST_F(ClientTest, WaitConnectedConnectsADisabledDeviceThenPolls) {
    // Added with false as the third argument, so waitConnected has to connect it itself.
    const auto added = run(client.addDevice("AA:BB:CC:DD:EE:03", "Third", false));
    bridge.clear();
    EXPECT_EQ(run(client.waitConnected(added.id, 10s)).state, DeviceState::connected);
    const auto calls = methodsAndTargets(bridge.requests());
    ASSERT_GE(calls.size(), 3);  // fetch, connect, then polls until connected
    EXPECT_EQ(calls[0], "GET " + added.id);
    EXPECT_EQ(calls[1], "POST " + added.id + "/connect");
    EXPECT_EQ(calls.last(), "GET " + added.id);
}

TEST_F(ClientTest, WaitConnectedGivesUpAfterTheDeadline) {
    const auto added = run(client.device(neverConnectingId()));
    bridge.clear();
    QElapsedTimer elapsed;
    elapsed.start();
    const auto error = failure<TolvekError>(client.waitConnected(added.id, 600ms));
    ASSERT_TRUE(error);
    EXPECT_GE(elapsed.elapsed(), 600);
    EXPECT_EQ(error->status(), 504);
    EXPECT_EQ(error->title(), "device did not connect in time");
    EXPECT_TRUE(error->detail() && !error->detail()->isEmpty());  // the device's last error
    // One fetch, then one more per 250 ms: a few, not a busy loop.
    const auto fetches = bridge.requests().size();
    EXPECT_GE(fetches, 2);
    EXPECT_LE(fetches, 5);

    bridge.clear();
    // Even with a zero deadline the device is fetched once before the wait gives up.
    const auto immediate = failure<TolvekError>(client.waitConnected(added.id, 0s));
    ASSERT_TRUE(immediate);
    EXPECT_EQ(immediate->status(), 504);
    EXPECT_EQ(bridge.requests().size(), 1);
}

TEST_F(ClientTest, WaitConnectedStopsAtAFailedPoll) {
    const auto added = run(client.device(neverConnectingId()));
    // Device fetches now answer 500, and the wait must end with that error instead of polling
    // until the deadline.
    bridge.override("GET", "/api/v1/devices/*", 500, "", "application/json", -1);
    const auto error = failure<TolvekError>(client.waitConnected(added.id, 10s));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 500);
}

TEST_F(ClientTest, StopsOnRequest) {
    const auto added = run(client.device(neverConnectingId()));
    std::stop_source stop;
    // The first stop lands while polling; the second lands during a single request that the bridge
    // delays by 5 s.
    QTimer::singleShot(300ms, [&] { stop.request_stop(); });
    EXPECT_TRUE(failure<CancelledError>(client.waitConnected(added.id, 30s, stop.get_token())));

    bridge.control("POST", "/_sim/options", QJsonObject{{"replyDelayMs", 5000}});
    std::stop_source stopRequest;
    QTimer::singleShot(100ms, [&] { stopRequest.request_stop(); });
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(failure<CancelledError>(client.health(stopRequest.get_token())));
    // Well under the 5 s delay, so the request was abandoned rather than awaited.
    EXPECT_LT(elapsed.elapsed(), 4000);
    // Resets the delay, since SetUp clears only the overrides.
    bridge.control("POST", "/_sim/options", QJsonObject{{"replyDelayMs", 0}});
}

TEST_F(ClientTest, PassesNetworkFailuresOn) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort()));
    closed.close();
    EXPECT_TRUE(failure<NetworkError>(TolvekClient(url, "", &bridge.session).health()));
}

// A reply that breaks off after its status line failed on the network: it is neither a reply to
// read nor, for an operation without a result, a success.
TEST_F(ClientTest, ReportsABrokenOffReplyAsANetworkFailure) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    // Sends a header that promises 100 bytes, then only part of a body, and closes the connection.
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                // The property makes each socket answer once, however many reads the request
                // arrives in.
                if (socket->property("answered").toBool()) return;
                socket->setProperty("answered", true);
                socket->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Length: 100\r\n\r\n{\"status\":");
                socket->disconnectFromHost();
            });
        }
    });
    const TolvekClient broken(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())),
                              "", &bridge.session);
    EXPECT_TRUE(failure<NetworkError>(broken.health()));
    // removeDevice has no result, yet the broken reply must still count as a failure.
    EXPECT_TRUE(failure<NetworkError>(broken.removeDevice("d1")));
}

}  // namespace

TOLVEK_QT_TEST_MAIN
