// Discovery against a real avahi-daemon (run by tests/support/with-avahi-netns.sh) with
// services published by avahi-publish.
#include "QtTestSupport.h"
#include "tolvek/TolvekBrowser.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <functional>
#include <memory>

using namespace tolvek;
using namespace testing_support;

namespace {

// One service published by avahi-publish for as long as the object lives. Publishing takes
// the daemon about a second, so several are started before any is waited for.
class Published {
public:
    // Starts avahi-publish and returns without waiting; output channels are merged so
    // waitEstablished can search a single stream.
    Published(const QString& name, const QString& type, quint16 port, const QStringList& txt)
        : name_(name) {
        process_.setProgram(QStringLiteral("avahi-publish"));
        process_.setArguments(QStringList{"-s", name, type, QString::number(port)} + txt);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start();
    }
    // Killing the process withdraws the service, which the leave checks rely on; waitForFinished
    // reaps it before the object goes away.
    ~Published() {
        process_.kill();
        process_.waitForFinished();
    }

    // Reads until the output contains "Established", keeping earlier output in output_, so a
    // second call after success returns at once. Each read waits at most 10 s; on timeout the
    // failure is recorded and the method returns without aborting the test.
    void waitEstablished() {
        output_ += process_.readAll();
        while (!output_.contains("Established")) {
            if (!process_.waitForReadyRead(10000)) {
                ADD_FAILURE() << "avahi-publish did not establish " << name_.toStdString() << ": "
                              << output_.toStdString();
                return;
            }
            output_ += process_.readAll();
        }
    }

private:
    QString name_;
    QProcess process_;
    QByteArray output_;
};

// Waits one after another; because all were started already, the total is about the slowest one
// rather than the sum.
void waitEstablished(std::initializer_list<Published*> services) {
    for (auto* service : services) service->waitEstablished();
}

template <typename T>
QStringList ids(const QList<T>& list) {
    QStringList result;
    for (const auto& element : list) result.append(element.id);
    return result;
}

// Reads lists until one satisfies `wanted`; fails when the sequence ends first.
template <typename T>
QList<T> nextWhere(AsyncSequence<QList<T>>& sequence, std::function<bool(const QList<T>&)> wanted) {
    // next yields an empty optional when the sequence ends, which ends the loop.
    while (auto list = next(sequence)) {
        if (wanted(*list)) return *list;
    }
    ADD_FAILURE() << "the sequence ended";
    return {};
}

const QString api = QStringLiteral("api=/openapi.json");

TEST(Bridges, AreListedInIdentifierOrderAndLeave) {
    // The browse starts before anything is published, so the sequence sees the services arrive.
    auto bridges = TolvekBrowser::bridges();
    auto b = std::make_unique<Published>("tolvek on b", "_http._tcp", 8081, QStringList{api});
    auto a = std::make_unique<Published>("tolvek on a", "_http._tcp", 8082,
                                         QStringList{api, "version=1.2.3"});

    // Reads past any one-element list until both bridges are listed.
    auto list = nextWhere<DiscoveredBridge>(bridges, [](auto& l) { return l.size() == 2; });
    EXPECT_EQ(ids(list), QStringList({"tolvek on a", "tolvek on b"}));
    // The expected name is the id without its "tolvek on " prefix.
    EXPECT_EQ(list[0].name(), "a");
    EXPECT_EQ(list[0].version, "1.2.3");
    // Without a version TXT entry the version is empty.
    EXPECT_EQ(list[1].version, "");

    // Both must be established before removal; killing a publisher that never established would
    // show no change to wait for.
    waitEstablished({a.get(), b.get()});
    a.reset();
    // Uses != 2 rather than == 1, so a list of any other size still ends the read and then fails
    // the id check.
    list = nextWhere<DiscoveredBridge>(bridges, [](auto& l) { return l.size() != 2; });
    EXPECT_EQ(ids(list), QStringList({"tolvek on b"}));
    b.reset();
    list = nextWhere<DiscoveredBridge>(bridges, [](auto& l) { return l.size() != 1; });
    EXPECT_TRUE(list.isEmpty());
}

TEST(Bridges, LeaveOutOtherHttpServices) {
    auto bridges = TolvekBrowser::bridges();
    // The services to leave out are published first, so they are known when the good one is.
    Published capital("Tolvek on capital", "_http._tcp", 8083, {api});
    Published otherApi("tolvek on other", "_http._tcp", 8084, {"api=/swagger.json"});
    Published noApi("tolvek on none", "_http._tcp", 8085, {"version=1"});
    waitEstablished({&capital, &otherApi, &noApi});
    Published good("tolvek on desk-gw", "_http._tcp", 8086, {api});

    // Any service that should be left out is already known by now, so letting one through would
    // show up in this first non-empty list.
    const auto list = nextWhere<DiscoveredBridge>(bridges, [](auto& l) { return !l.isEmpty(); });
    ASSERT_EQ(ids(list), QStringList({"tolvek on desk-gw"}));
    EXPECT_EQ(list[0].name(), "desk-gw");
    EXPECT_EQ(list[0].version, "");
    EXPECT_EQ(list[0].endpoint.name, "tolvek on desk-gw");
    EXPECT_EQ(list[0].endpoint.type, "_http._tcp");
}

TEST(Devices, ReadTheirTxtRecords) {
    auto devices = TolvekBrowser::devices();
    Published noId("desk without id", "_tolvek._tcp", 8090, {"name=Nobody"});
    // Established first, so a device without id would already be listed when the first list of
    // three arrives.
    noId.waitEstablished();
    Published full(
        "desk one", "_tolvek._tcp", 8090,
        {"id=d1", "address=C0:FF:EE:00:00:01", "name=Yaasa Desk", "state=connected", "bridge=gw"});
    Published bare("desk two", "_tolvek._tcp", 8090, {"id=d2", "state=sleeping"});
    Published twin1("desk three", "_tolvek._tcp", 8090, {"id=d3"});
    // Two instances share id d3 and are expected to yield a single entry, giving exactly three
    // ids.
    Published twin2("desk three again", "_tolvek._tcp", 8090, {"id=d3"});

    // Uses >= 3, so a list that wrongly holds four entries still ends the wait and fails the id
    // check.
    const auto list = nextWhere<DiscoveredDevice>(devices, [](auto& l) { return l.size() >= 3; });
    ASSERT_EQ(ids(list), QStringList({"d1", "d2", "d3"}));
    EXPECT_EQ(list[0].address, "C0:FF:EE:00:00:01");
    EXPECT_EQ(list[0].name, "Yaasa Desk");
    EXPECT_EQ(list[0].state, DeviceState::connected);
    EXPECT_EQ(list[0].bridge, "gw");
    EXPECT_EQ(list[0].instance, "desk one");
    // A desk with only id and state gets an empty address, name and bridge, and the state
    // "sleeping" maps to no state.
    EXPECT_EQ(list[1].address, "");
    EXPECT_EQ(list[1].name, "");
    EXPECT_EQ(list[1].bridge, "");
    EXPECT_EQ(list[1].state, std::nullopt);
}

// Runs in a process of its own without a daemon: libdbus reads the bus address only once.
TEST(NoDaemon, BrowsingEndsQuietly) {
    auto bridges = TolvekBrowser::bridges();
    // With no daemon, the sequence ends without producing any list.
    EXPECT_EQ(next(bridges), std::nullopt);
}

TEST(Browsing, StopsOnRequest) {
    auto bridges = TolvekBrowser::bridges();
    std::stop_source stop;
    // The timer fires from the event loop after 100 ms, while next is waiting.
    QTimer::singleShot(100ms, [&] { stop.request_stop(); });
    EXPECT_EQ(next(bridges, stop.get_token()), std::nullopt);
    EXPECT_EQ(next(bridges), std::nullopt);  // a stopped browse stays ended
}

// Browses afresh and returns the bridge with the given id, or a default bridge if the sequence
// ends first.
DiscoveredBridge published(const QString& id) {
    auto bridges = TolvekBrowser::bridges();
    const auto list =
        nextWhere<DiscoveredBridge>(bridges, [&](auto& l) { return ids(l).contains(id); });
    for (const auto& bridge : list) {
        if (bridge.id == id) return bridge;
    }
    return {};
}

TEST(Resolution, ConnectsToThePublishedBridge) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    // Published on the port of a listening local server, so resolution has something to connect
    // to.
    Published bridge("tolvek on resolvable", "_http._tcp", server.serverPort(), {api});
    bridge.waitEstablished();
    const auto found = published("tolvek on resolvable");

    const auto url = run(found.resolveURL(5s));
    // The resolved URL uses the IPv4 loopback address and the server's port.
    EXPECT_EQ(url.toString(), QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()));
}

TEST(Resolution, FailsWhenNothingListens) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const quint16 port = server.serverPort();
    // Listening first reserves a free port; closing the server leaves nothing answering there.
    server.close();
    Published bridge("tolvek on closed", "_http._tcp", port, {api});
    bridge.waitEstablished();
    const auto found = published("tolvek on closed");
    const auto error = failure<NetworkError>(found.resolveURL(5s));
    ASSERT_TRUE(error);
    // Only the start of the message is fixed; the rest comes from the failed connection.
    EXPECT_TRUE(QString::fromUtf8(error->what())
                    .startsWith(QStringLiteral("connecting to 127.0.0.1 port %1: ").arg(port)))
        << error->what();
}

// Names a service that is never published, so resolving it can only time out or be cancelled.
const ServiceEndpoint missing{"tolvek on nowhere", "_http._tcp", "local", -1};

TEST(Resolution, TimesOut) {
    const auto error = failure<TolvekError>(TolvekBrowser::resolve(missing, 300ms));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 0);
    EXPECT_EQ(error->title(), "resolving bridge timed out");
    // The detail carries the endpoint's description.
    EXPECT_EQ(error->detail(), missing.description());
}

TEST(Resolution, EndsPromptlyWhenCancelled) {
    std::stop_source stop;
    QTimer::singleShot(100ms, [&] { stop.request_stop(); });
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(failure<CancelledError>(TolvekBrowser::resolve(missing, 30s, stop.get_token())));
    // Anything under 10 s shows that the resolve ended on the stop rather than on its time-out.
    EXPECT_LT(elapsed.elapsed(), 10000);  // far below the 30 s time-out
}

TEST(BridgeURL, FollowsTheHostKind) {
    QHostAddress scoped(QStringLiteral("fe80::1"));
    // The scope id must appear in the URL, with its % written as %25.
    scoped.setScopeId(QStringLiteral("en0"));
    struct Case {
        Host host;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {QHostAddress(QStringLiteral("192.168.1.20")), "http://192.168.1.20:8088"},
        {scoped, "http://[fe80::1%25en0]:8088"},
        {QHostAddress(QStringLiteral("::1")), "http://[::1]:8088"},
        {HostName{"desk-gw.local"}, "http://desk-gw.local:8088"},
        {QHostAddress(), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = TolvekBrowser::bridgeURL(c.host, 8088);
        EXPECT_EQ(url ? std::optional(url->toString()) : std::nullopt, c.expected);
    }
}

}  // namespace

TOLVEK_QT_TEST_MAIN
