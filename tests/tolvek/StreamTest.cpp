// The device stream against the simulated bridge (tests/support/with-desksim-bridge.sh), started
// with a held desk AA:BB:CC:DD:EE:01.
#include "SimBridge.h"
#include "tolvek/TolvekStream.h"

#include <QTcpServer>
#include <QTcpSocket>

using namespace tolvek;
using namespace testing_support;

namespace {

// The full form of FE62. The bridge receives characteristics in this form, and the simulated desk
// is slowed by it.
const QString fe62 = QStringLiteral("0000fe62-0000-1000-8000-00805f9b34fb");

class StreamTest : public ::testing::Test {
protected:
    // Starts each test from an empty request log. It finds the desk's id by its address and waits
    // up to ten seconds for it to connect, so each test begins with a connected device.
    void SetUp() override {
        bridge.clear();
        for (const auto& device : run(client.devices())) {
            if (device.address == "AA:BB:CC:DD:EE:01") id = device.id;
        }
        ASSERT_FALSE(id.isEmpty());
        run(client.waitConnected(id, 10s));
    }

    // Sends one raw text message from the bridge to the device's streams.
    void send(const QByteArray& text) {
        // The body goes out exactly as given, so malformed JSON can reach the stream too.
        bridge.control("POST", "/_sim/streams/" + id + "/send", text);
    }
    void send(const QJsonObject& message) { send(QJsonDocument(message).toJson()); }

    // The request messages the bridge received, as JSON objects.
    QList<QJsonObject> received() {
        QList<QJsonObject> list;
        for (const auto& entry : bridge.control("GET", "/_sim/messages").toArray()) {
            list.append(
                JSON::parseDocument(entry.toObject()["text"].toString().toUtf8()).toObject());
        }
        return list;
    }

    // Makes the simulated desk delay its answers for the characteristic by ms milliseconds, which
    // keeps a request waiting. Passing 0 undoes it.
    void setSlow(const QString& uuid, int ms) {
        bridge.control("POST", "/_sim/desks",
                       QJsonObject{{"address", "AA:BB:CC:DD:EE:01"},
                                   {"held", true},
                                   {"slowMs", QJsonObject{{uuid, ms}}}});
    }

    SimBridge bridge;
    TolvekClient client = bridge.client();
    QString id;
};

// Opening a stream waits for the bridge's hello, and that message's device becomes stream->device.
TEST_F(StreamTest, OpensWithTheHelloDevice) {
    auto stream = run(client.stream(id));
    EXPECT_EQ(stream->device.id, id);
    EXPECT_EQ(stream->device.state, DeviceState::connected);
    stream->close();

    // The base URL's path stays a prefix of the WebSocket path.
    const TolvekClient prefixed(QUrl(bridge.url().toString() + "/bridge/"), bridge.key(),
                                &bridge.session);
    run(prefixed.stream(id))->close();
}

TEST_F(StreamTest, NumbersRequestsAndWritesTheirMembers) {
    auto stream = run(client.stream(id));
    run(stream->subscribe("FE62"));
    // The UUID is rejected before anything is sent, so this read takes no request number. Only
    // four messages reach the bridge.
    const auto invalid = failure<TolvekError>(stream->read("nonsense"));
    ASSERT_TRUE(invalid);
    EXPECT_EQ(*invalid, TolvekError(0, "invalid UUID", "nonsense"));
    run(stream->unsubscribe("fe62"));
    // A write may be answered with "request failed". That is accepted here because only the
    // messages the bridge received are checked.
    for (const bool withoutResponse : {false, true}) {
        try {
            run(stream->write("FE61", QByteArray("\xF1\xF1\x01\x00\x01\x7E", 6), withoutResponse));
        } catch (const TolvekError& error) {
            EXPECT_EQ(error.title(), "request failed");
        }
    }
    stream->close();

    const auto messages = received();
    // Requests are numbered from 1, in the order sent. The characteristic is sent in full form. A
    // write's data is sent as base64. withoutResponse appears only when it is true.
    ASSERT_EQ(messages.size(), 4);
    QStringList ids;
    for (const auto& m : messages) ids.append(m["id"].toString());
    EXPECT_EQ(ids, QStringList({"1", "2", "3", "4"}));
    EXPECT_EQ(messages[0]["type"].toString(), "subscribe");
    EXPECT_EQ(messages[0]["characteristic"].toString(), fe62);
    EXPECT_FALSE(messages[0].contains("data"));
    EXPECT_EQ(messages[1]["type"].toString(), "unsubscribe");
    EXPECT_EQ(messages[2]["data"].toString(), "8fEBAAF+");
    EXPECT_FALSE(messages[2].contains("withoutResponse"));
    EXPECT_EQ(messages[3]["withoutResponse"], QJsonValue(true));
}

TEST_F(StreamTest, ReportsAFailedResult) {
    auto stream = run(client.stream(id));
    const auto error = failure<TolvekError>(stream->subscribe("2a19"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 0);
    EXPECT_EQ(error->title(), "request failed");
    EXPECT_FALSE(error->detail().value_or("").isEmpty());
}

TEST_F(StreamTest, TurnsBridgeMessagesIntoEvents) {
    auto stream = run(client.stream(id));
    // Neither an unknown state text nor a state message without a state produces an event, and
    // neither does a hello after the greeting. The first event is the connected state.
    send(QJsonObject{{"type", "state"}, {"state", "sleeping"}});
    send(QJsonObject{{"type", "state"}});
    send(QJsonObject{{"type", "state"}, {"state", "connected"}});
    send(QJsonObject{{"type", "notification"}, {"characteristic", fe62}});
    send(QJsonObject{{"type", "hello"}, {"device", JSON::write(stream->device)}});
    send(QJsonObject{{"type", "removed"}});
    // A notification without a characteristic gets an empty one, and its base64 data is decoded. A
    // notification without data gets empty bytes and no time.
    send(QJsonObject{
        {"type", "notification"}, {"data", "AQI="}, {"time", "2024-05-06T07:08:09.5Z"}});

    auto event = next(stream->events);
    ASSERT_TRUE(event);
    const auto* state = std::get_if<StreamEvent::State>(&event->value);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, DeviceState::connected);
    EXPECT_EQ(state->device, std::nullopt);

    event = next(stream->events);
    const auto* empty = std::get_if<StreamEvent::Notification>(&event->value);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->characteristic, fe62);
    EXPECT_TRUE(empty->data.isEmpty());
    EXPECT_EQ(empty->time, std::nullopt);

    event = next(stream->events);
    EXPECT_TRUE(std::holds_alternative<StreamEvent::Removed>(event->value));

    event = next(stream->events);
    const auto* data = std::get_if<StreamEvent::Notification>(&event->value);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->characteristic, "");
    EXPECT_EQ(data->data, QByteArray("\x01\x02"));
    EXPECT_EQ(data->time, JSON::parseDate(u"2024-05-06T07:08:09.5Z"));

    // A removed device's stream still accepts requests.
    run(stream->subscribe("FE62"));  // a removed device's stream stays open
    stream->close();
}

TEST_F(StreamTest, KeepsTheNewest1024UndeliveredEvents) {
    auto stream = run(client.stream(id));
    // Each value is the base64 of its decimal index. Of 1100 values, only the newest 1024 are
    // kept, so the first left is index 1100 − 1024 = 76, and the last is 1099.
    for (int i = 0; i < 1100; ++i) {
        send(QJsonObject{{"type", "notification"},
                         {"data", QString::fromLatin1(QByteArray::number(i).toBase64())}});
    }
    // Waiting for this answer makes sure every notification sent before it was handled before the
    // close.
    run(stream->unsubscribe("FE62"));  // answered after every notification was handled
    stream->close();

    QList<QByteArray> values;
    while (auto event = next(stream->events)) {
        values.append(std::get<StreamEvent::Notification>(event->value).data);
    }
    ASSERT_EQ(values.size(), 1024);
    EXPECT_EQ(values.first(), "76");
    EXPECT_EQ(values.last(), "1099");
}

TEST_F(StreamTest, CloseFailsWaitingAndLaterRequests) {
    // With a 3000 ms delay, the subscribe is still waiting when the close fires at 100 ms.
    setSlow(fe62, 3000);
    auto stream = run(client.stream(id));
    auto waiting = stream->subscribe("FE62");
    QTimer::singleShot(100ms, [&] { stream->close(); });
    EXPECT_TRUE(failure<CancelledError>(std::move(waiting)));
    // After a close, new requests fail with the same cancellation error. A second close changes
    // nothing.
    EXPECT_TRUE(failure<CancelledError>(stream->read("FE62")));
    stream->close();
    EXPECT_TRUE(failure<CancelledError>(stream->read("FE62")));
    // Events buffered before the close (a late "state" of the desk's link) are still
    // delivered; then the sequence ends.
    int buffered = 0;
    while (next(stream->events)) ASSERT_LT(++buffered, 8) << "events never end";
    // Removes the delay so later tests get prompt answers.
    setSlow(fe62, 0);
}

TEST_F(StreamTest, AnInvalidMessageEndsTheStream) {
    setSlow(fe62, 3000);
    auto stream = run(client.stream(id));
    auto waiting = stream->subscribe("FE62");
    // A message that is not JSON fails the waiting request with a DecodingError and ends the event
    // sequence at once.
    send(QByteArray("{not json"));
    EXPECT_TRUE(failure<DecodingError>(std::move(waiting)));
    EXPECT_TRUE(failure<DecodingError>(stream->read("FE62")));  // the first reason stays
    EXPECT_EQ(next(stream->events), std::nullopt);
    setSlow(fe62, 0);
}

TEST_F(StreamTest, AClosedConnectionEndsTheStream) {
    auto stream = run(client.stream(id));
    // The bridge closes the WebSocket with code 1008. The events then end, and later requests fail
    // as network errors.
    bridge.control("POST", "/_sim/streams/" + id + "/close",
                   QJsonObject{{"code", 1008}, {"reason", "policy"}});
    EXPECT_EQ(next(stream->events), std::nullopt);
    EXPECT_TRUE(failure<NetworkError>(stream->read("FE62")));
}

TEST_F(StreamTest, RefusesABadGreeting) {
    const TolvekClient wrongKey(bridge.url(), "wrong", &bridge.session);
    // A wrong key is refused during the upgrade with the HTTP status and reason.
    const auto refused = failure<TolvekError>(wrongKey.stream(id));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, TolvekError(401, "Unauthorized"));

    struct Case {
        QString hello;
        QString type;
    };
    // The simulated desk is told which first message to send. A notification first reports its
    // type, while a hello without a device is reported as "hello".
    for (const Case& c : {Case{"notification", "notification"}, Case{"nodevice", "hello"}}) {
        bridge.control(
            "POST", "/_sim/desks",
            QJsonObject{{"address", "AA:BB:CC:DD:EE:01"}, {"held", true}, {"hello", c.hello}});
        const auto error = failure<TolvekError>(client.stream(id));
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, TolvekError(0, "unexpected first message", c.type));
    }
    // Puts back the normal greeting for the tests that follow.
    bridge.control(
        "POST", "/_sim/desks",
        QJsonObject{{"address", "AA:BB:CC:DD:EE:01"}, {"held", true}, {"hello", "hello"}});
}

// A refused upgrade leaves a plain HTTP connection: the client closes it without writing a
// WebSocket close frame onto it.
TEST(RefusedUpgrade, ClosesTheConnectionWithoutAFrame) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QByteArray received;
    bool closed = false;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [&, peer] {
            // Replies only once, in the chunk that completes the request headers. Any later bytes
            // just pile up in received, so a stray close frame would show up in the final check.
            const bool answered = received.contains("\r\n\r\n");
            received += peer->readAll();
            if (answered || !received.contains("\r\n\r\n")) return;
            peer->write(
                "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                "Content-Length: 0\r\n\r\n");  // and the connection stays open
        });
        QObject::connect(peer, &QTcpSocket::disconnected, peer, [&] { closed = true; });
    });
    QNetworkAccessManager session;
    const TolvekClient client(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())),
                              "key", &session);

    const auto refused = failure<TolvekError>(client.stream("d1"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, TolvekError(401, "Unauthorized"));
    // Waits at most 100 × 100 ms = 10 s for the client to drop the connection.
    for (int waited = 0; !closed && waited < 100; ++waited) spin(100ms);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(received.contains("\r\n\r\n"));
    // Nothing may follow the request headers. The hex form shows any stray bytes in the failure
    // message.
    EXPECT_EQ(received.mid(received.indexOf("\r\n\r\n") + 4).toHex(), "");
}

TEST(Sequences, KeepTheNewestValuesAndEndAfterThem) {
    // With room for three values, the five yields all succeed and the oldest are dropped, leaving
    // 2, 3 and 4. After finish, yield returns false, and reading ends once the kept values are
    // taken.
    auto [sequence, continuation] = AsyncSequence<int>::make(3);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(continuation.yield(i));
    continuation.finish();
    EXPECT_FALSE(continuation.yield(9));
    QList<int> values;
    while (auto value = next(sequence)) values.append(*value);
    EXPECT_EQ(values, QList<int>({2, 3, 4}));
}

// The termination callback runs once, when the sequence and its continuation go out of scope, not
// when a value is read.
TEST(Sequences, RunTheirTerminationOnceWhenDropped) {
    int terminations = 0;
    {
        auto [sequence, continuation] = AsyncSequence<int>::make();
        sequence.onTermination([&] { ++terminations; });
        continuation.yield(1);
        EXPECT_EQ(next(sequence), 1);
        EXPECT_FALSE(continuation.isTerminated());
    }
    EXPECT_EQ(terminations, 1);
}

}  // namespace

TOLVEK_QT_TEST_MAIN
