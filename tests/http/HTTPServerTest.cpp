// The local HTTP interface over real loopback sockets: the server on its own
// thread with a desk controller over the scripted stand-in of libhelmor and a
// client registry whose alerts are answered through the real QMessageBox.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "AlertAnswerer.h"
#include "FakeEnvironment.h"
#include "RawClient.h"
#include "core/DeskController.h"
#include "core/YaasaDeskBridge.h"
#include "remote/http/ClientRegistry.h"
#include "remote/http/HTTPServer.h"

using namespace testsupport;
using orvane::ClientRegistry;
using orvane::ClientStatus;
using orvane::ConnectionState;
using orvane::DeskController;
using orvane::HTTPServer;

namespace {

// Builds one Authorization header line from the credential exactly as given, with no colon or
// password added; for example, basic("good") gives "Authorization: Basic Z29vZA==\r\n", the same
// value the hand-written headers in the route tests vary by one character.
QByteArray basic(const QByteArray& credential) {
    return "Authorization: Basic " + credential.toBase64() + "\r\n";
}

// Fixture shared by the server tests: one fake environment, a registry whose alerts open at once,
// an alert answerer fed ahead of time, an optional controller and a server that is not started
// until a test calls startServer. request() and send() always talk to `port`, so each test must
// set it first.
class HTTPServerTest : public ::testing::Test {
protected:
    // The controller, connected to a desk at 72.0 cm or with no desk remembered.
    DeskController& makeController(bool connected) {
        // Remembering the scripted desk's address makes the new controller connect to it on
        // construction; with no address it stays disconnected, and every desk route then answers
        // 503 "not connected".
        if (connected) env.defaults->set("lastConnectedDeviceUUID", QStringLiteral("AA:00"));
        controller = std::make_unique<DeskController>(*env.defaults, *env.bridgeSettings);
        if (connected) {
            // Waits for the stand time as well as the connection, so that routes reporting
            // stand_secs see the desk's 100 rather than the 0 of a desk not yet read.
            EXPECT_TRUE(spinUntil([&] {
                return controller->connectionState() == ConnectionState::connected &&
                       controller->standSecs() == 100;
            }));
        }
        return *controller;
    }

    quint16 startServer() {
        // Tests that need no particular desk get a disconnected controller, because the server
        // cannot start without one.
        if (!controller) makeController(false);
        server.start(*controller);
        // start() returns before the listener exists; port() stays 0 until the listener has its
        // port. The server was built with port 0, so the system picks a free one.
        EXPECT_TRUE(spinUntil([&] { return server.port() != 0; }));
        return server.port();
    }

    // A client with this ID that the user has allowed (or denied).
    void decide(const QString& id, const char* answer) {
        // The queued answer is pressed when the registration's alert opens, so the client ends up
        // allowed or denied before the test sends anything.
        alerts.thenPress(answer);
        testsupport::registerClient(registry, id, id + QStringLiteral(" app"));
    }

    Reply request(const QByteArray& method, const QByteArray& path, const QByteArray& headers = {},
                  const QByteArray& body = {}) {
        // Builds the raw request by hand so that no header is added unless the test asks for it.
        QByteArray bytes = method + " " + path + " HTTP/1.1\r\n" + headers;
        // A defaulted body is a null QByteArray and sends no Content-Length; a literal "" is empty
        // but not null, so it sends "Content-Length: 0".
        if (!body.isNull()) bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        bytes += "\r\n" + body;
        return send({{bytes}});
    }

    // Sends raw pieces; every reply must have exactly the four head lines.
    Reply send(const QList<Piece>& pieces, bool endSide = false) {
        // Each call is one exchange over a connection of its own; the pieces and endSide go to the
        // raw client unchanged.
        Reply reply = exchange(port, pieces, endSide);
        // A connection the server cut without replying has no head to check, so only real replies
        // must pass the four-line check.
        if (!reply.none()) expectFourHeadLines(reply);
        return reply;
    }

    static void expectFourHeadLines(const Reply& reply) {
        // The ASSERT returns from this helper only, not from the calling test; printing the raw
        // reply shows which extra or missing line broke the count.
        ASSERT_EQ(reply.headLines.size(), 4) << reply.raw.toStdString();
        EXPECT_TRUE(reply.headLines[0].startsWith("HTTP/1.1 "));
        EXPECT_EQ(reply.headLines[1], "Content-Type: application/json");
        // The declared length must equal the body bytes actually received; this catches a reply
        // whose header and body disagree.
        EXPECT_EQ(reply.headLines[2], "Content-Length: " + QByteArray::number(reply.body.size()));
        EXPECT_EQ(reply.headLines[3], "Connection: close");
    }

    // Supplies the settings store, the bridge settings and the scripted library that the tests
    // read back through env.library.
    Environment env;
    // Alerts take answers at once (the delay is the registry's test).
    ClientRegistry registry{*env.defaults, std::chrono::milliseconds(0)};
    // Holds the queued answers (thenPress and then) that are used up in order as the registry's
    // alerts appear.
    AlertAnswerer alerts;
    std::unique_ptr<DeskController> controller;
    HTTPServer server{registry, 0};  // destroyed first
    // Set by each test from startServer or startCapped; request() and send() connect to whatever
    // it holds.
    quint16 port = 0;
};

// One row of the parsing table: the pieces are sent in order with their delays; a status of 0
// means the server must close without a reply, and in that case the body is not compared.
struct Exchange {
    const char* what;
    QList<Piece> pieces;
    bool endSide;
    int status;  // 0: no reply
    QByteArray body = {};
};

// Each case is its own exchange on a fresh connection with a disconnected desk, so every route
// that reaches the desk answers with the fixed info body or an error.
TEST_F(HTTPServerTest, ParsesRequestsByItsOwnRules) {
    port = startServer();
    using namespace std::chrono_literals;
    // The info body of a disconnected desk has only these five members, with no device and no
    // preset.
    const QByteArray info = R"({"connected":false,"height_cm":0,"stand_secs":0,"sit_secs":0,)"
                            R"("command_running":false})";
    const QByteArray registerBody = R"({"error":"body must be {\"id\": \"<string>\", )"
                                    R"(\"name\": \"<string>\"}"})";
    const QByteArray notFound = R"({"error":"not found"})";
    // The cases show that parsing is done by the server's own rules. A later Content-Length line
    // replaces an earlier one, so "{}" is read as the body and only the register route rejects it.
    // "+1" is accepted as a length of 1, so "z" is the body and the unknown path gives 404. Bytes
    // past the declared body, even a whole second request, are dropped. A head that never ends, or
    // a body that stays shorter than its length, gets no reply once the client ends its side.
    const Exchange cases[] = {
        {"plain", {{"GET /v1/info HTTP/1.1\r\n\r\n"}}, false, 200, info},
        {"head split in two, body after the head",
         {{"POST /v1/regi", 100ms},
          {"ster HTTP/1.1\r\nContent-Length: 2\r\n\r", 100ms},
          {"\n{", 100ms},
          {"}"}},
         false,
         400,
         registerBody},
        {"no content-length: empty body, answered at once",
         {{"POST /v1/register HTTP/1.1\r\n\r\n{\"id\""}},
         false,
         400,
         registerBody},
        {"content-length not a number",
         {{"POST /v1/register HTTP/1.1\r\nContent-Length: 2x\r\n\r\n{}"}},
         false,
         400,
         registerBody},
        {"negative content-length",
         {{"POST /v1/register HTTP/1.1\r\nContent-Length: -5\r\n\r\n"}},
         false,
         400,
         registerBody},
        {"content-length beyond 64 bits",
         {{"POST /v1/register HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"}},
         false,
         400,
         registerBody},
        {"header name in any case, value trimmed, later line wins",
         {{"POST /v1/register HTTP/1.1\r\ncOnTeNt-LeNgTh: 1\r\nCONTENT-LENGTH: \t 2 \t\r\n\r\n"
           "{}"}},
         false,
         400,
         registerBody},
        {"signed content-length",
         {{"POST /v1/x HTTP/1.1\r\nContent-Length: +1\r\n\r\nz"}},
         false,
         404,
         notFound},
        {"runs of spaces", {{"  GET    /v1/info     HTTP/1.1  \r\n\r\n"}}, false, 200, info},
        {"no version", {{"GET /v1/info\r\n\r\n"}}, false, 200, info},
        {"one-word request line", {{"GET\r\n\r\n"}}, true, 0},
        {"bare line feeds", {{"GET /v1/info HTTP/1.1\n\n"}}, true, 0},
        {"head not UTF-8", {{"GET /v1/\xff\xfe HTTP/1.1\r\n\r\n"}}, true, 0},
        {"body shorter than its length",
         {{"POST /v1/register HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}"}},
         true,
         0},
        {"stream ends inside the head", {{"GET /v1/info HTTP/1.1\r\n"}}, true, 0},
        {"bytes after the body and a second request are ignored",
         {{"GET /v1/nothing HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET /v1/info HTTP/1.1\r\n\r\n"}},
         false,
         404,
         notFound},
        {"doubled and trailing slashes", {{"GET //v1///info/ HTTP/1.1\r\n\r\n"}}, false, 200, info},
        {"version in another case", {{"GET /V1/info HTTP/1.1\r\n\r\n"}}, false, 404, notFound},
        {"another version", {{"GET /v2/info HTTP/1.1\r\n\r\n"}}, false, 404, notFound},
        {"no version segment", {{"GET /info HTTP/1.1\r\n\r\n"}}, false, 404, notFound},
        {"root", {{"GET / HTTP/1.1\r\n\r\n"}}, false, 404, notFound},
        {"query is part of the segment",
         {{"GET /v1/info?x=1 HTTP/1.1\r\n\r\n"}},
         false,
         404,
         notFound},
        {"percent-escapes are decoded",
         {{"GET /v1/inf%6F HTTP/1.1\r\n\r\n"}},
         false,
         200,
         R"({"connected":false,"height_cm":0,"stand_secs":0,"sit_secs":0,"command_running":false})"},
        {"a cut escape names no path", {{"GET /v1/inf%6 HTTP/1.1\r\n\r\n"}}, false, 404, notFound},
    };
    // SCOPED_TRACE names the case in any failure, because every case runs in the same loop.
    for (const Exchange& c : cases) {
        SCOPED_TRACE(c.what);
        // send() also checks the four head lines of every reply, so each parsing case tests the
        // reply format as well.
        const Reply reply = send(c.pieces, c.endSide);
        EXPECT_EQ(reply.status, c.status) << reply.raw.toStdString();
        // A case that expects no reply has no body to compare.
        if (c.status != 0) {
            EXPECT_EQ(reply.body, c.body);
        }
    }
}

// "good" is allowed and the desk is disconnected, so 503 "not connected" shows that the header was
// parsed and the credential accepted. 401 shows that no usable Authorization header was found.
TEST_F(HTTPServerTest, HeaderLinesAreSplitAtTheirFirstColonAfterLeadingOnes) {
    decide("good", "Allow");
    port = startServer();
    // The password part is never checked; only the user name before the colon names the client.
    const QByteArray credential = "Basic " + QByteArray("good:pw").toBase64();
    struct Case {
        const char* what;
        QByteArray line;
        int status;
    };
    // With two colons, the split at the first one leaves ": Basic …" as the value, which does not
    // start with the scheme, so it gives 401.
    const Case cases[] = {
        {"plain", "Authorization: " + credential, 503},
        {"no blank after the colon", "Authorization:" + credential, 503},
        {"leading colons are dropped", "::Authorization: " + credential, 503},
        {"nothing after the colon", "Authorization:", 401},
        {"only blanks after the colon", "Authorization:   ", 401},
        {"no colon", "Authorization " + credential, 401},
        {"a second colon stays in the value", "Authorization:: " + credential, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Ends the header line here; request() adds the blank line that closes the head.
        EXPECT_EQ(request("POST", "/v1/move/up", c.line + "\r\n").status, c.status);
    }
}

// Each case must print the same five lines, whether the request arrives at once or over several
// wake-ups of its socket.
TEST_F(HTTPServerTest, LogsEveryStepOfAConnectionInOrder) {
    port = startServer();
    struct Case {
        const char* what;
        QList<Piece> pieces;
    };
    // Written without the blank line, so the "in pieces" case can hold back the end of the head
    // for 300 ms twice.
    const QByteArray head = "GET /v1/presets HTTP/1.1\r\n";
    // A connection that waits for its socket prints its lines over several steps.
    for (const Case& c :
         {Case{"answered at once", {{head + "\r\n"}}},
          Case{"in pieces", {{head, 300ms}, {"Host: 127.0.0.1\r\n", 300ms}, {"\r\n"}}}}) {
        SCOPED_TRACE(c.what);
        // Created inside the loop so that each case counts only its own connection's lines.
        PrintedLines lines;
        const Reply reply = send(c.pieces);
        ASSERT_EQ(reply.status, 200);
        // The cancelled line can come after the client already has its reply, so the test waits
        // for it before counting; without the wait, the count could come up short.
        ASSERT_TRUE(
            spinUntil([&] { return lines.contains("[HTTPConnection] state → cancelled"); }));
        const QStringList printed = lines.all();
        // Exactly five lines means that waiting for more bytes adds no line, even over two delayed
        // pieces.
        ASSERT_EQ(printed.size(), 5) << printed.join('\n').toStdString();
        EXPECT_TRUE(printed[0].startsWith("[HTTPServer] new connection from 127.0.0.1:"));
        // "(14B)" is the length of the reply body {"presets":[]}: 11 characters of braces, quotes
        // and brackets plus "presets"… counted in full, it is 14 bytes.
        EXPECT_EQ(printed.mid(1),
                  QStringList(
                      {"[HTTPConnection] state → ready", "[HTTPConnection] GET /v1/presets body=0B",
                       "[HTTPConnection] → 200 (14B)", "[HTTPConnection] state → cancelled"}));
    }
}

// The path carries a line feed, a tab, an escape sequence, DEL and U+0085 (sent as its two UTF-8
// bytes). The log must show each one escaped within a single line, so the path cannot start a line
// that looks like another component's.
TEST_F(HTTPServerTest, ARequestLineIsLoggedAsOneLineWhateverItHolds) {
    port = startServer();
    PrintedLines lines;
    const Reply reply =
        request("GET", "/v1/x\n[ClientRegistry]\tallowed\x1b[2K\x7f\xc2\x85'x'(id=y)");
    // An unknown path still goes through the full log sequence before its 404.
    EXPECT_EQ(reply.status, 404);
    ASSERT_TRUE(spinUntil([&] { return lines.contains("[HTTPConnection] state → cancelled"); }));
    // U+0085 is logged as \x85, one escape for the decoded character, not one escape per UTF-8
    // byte.
    EXPECT_TRUE(lines.contains(
        R"([HTTPConnection] GET /v1/x\n[ClientRegistry]\tallowed\x1b[2K\x7f\x85'x'(id=y) body=0B)"))
        << lines.all().join('\n').toStdString();
    // No printed line may start with the registry's tag, which shows the line feed in the path
    // began no line of its own.
    EXPECT_TRUE(lines.starting("[ClientRegistry]").isEmpty());
}

// Open, with nothing received: the server neither replied nor closed it.
bool stillOpen(int fd) {
    // A non-blocking read of one byte tells the three outcomes apart: a reply byte gives 1, a
    // close gives 0, and a connection still waiting fails with EAGAIN.
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

TEST_F(HTTPServerTest, IncompleteRequestsAreClosedAtTheTimeLimitEachByItsOwnClock) {
    makeController(false);
    // A shortened limit; the gap between the connections leaves a wide margin.
    constexpr auto kLimit = 3000ms;
    // With a 3000 ms limit and a 1500 ms gap, the first two connections end at about 3000 ms and
    // the later one at about 4500 ms, leaving 1500 ms of margin in between.
    constexpr auto kGap = 1500ms;
    // A server of its own, built with a shorter request time limit; the fixture's server is never
    // started in this test.
    HTTPServer limited{registry, 0, kLimit};
    limited.start(*controller);
    ASSERT_TRUE(spinUntil([&] { return limited.port() != 0; }));
    const QByteArray partial = "GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n";

    QElapsedTimer clock;
    clock.start();
    // One connection sends nothing and the other sends part of a head; both must be ended by the
    // same limit.
    const int silent = connectTo(limited.port());
    const int early = connectTo(limited.port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(early, 0);
    ASSERT_EQ(::send(early, partial.constData(), size_t(partial.size()), MSG_NOSIGNAL),
              partial.size());
    spinFor(kGap);
    const qint64 laterOpened = clock.elapsed();
    const int later = connectTo(limited.port());
    ASSERT_GE(later, 0);
    ASSERT_EQ(::send(later, partial.constData(), size_t(partial.size()), MSG_NOSIGNAL),
              partial.size());
    // Meanwhile a complete request is answered at once.
    EXPECT_EQ(exchange(limited.port(), {{"GET /v1/ready HTTP/1.1\r\n\r\n"}}).status, 503);

    // The first two end at their limit without a byte of reply ...
    EXPECT_TRUE(readToEnd(silent).isEmpty());
    // readToEnd returns once the server closes the connection; an empty result means the server
    // closed it without sending a byte.
    EXPECT_TRUE(readToEnd(early).isEmpty());
    // Both ends came no earlier than 3000 ms after the clock started.
    EXPECT_GE(clock.elapsed(), kLimit.count());
    // ... while the later one still waits: its own limit has not passed.
    EXPECT_TRUE(stillOpen(later));
    EXPECT_TRUE(readToEnd(later).isEmpty());
    // Its end must come no earlier than its own open time plus the limit.
    EXPECT_GE(clock.elapsed(), laterOpened + kLimit.count());
    for (const int fd : {silent, early, later}) ::close(fd);
}

// Runs on the fixture's server, with its default limit and cap.
TEST_F(HTTPServerTest, ManyWaitingConnectionsHoldUpNoOtherClient) {
    port = startServer();
    // Half of the 300 stay silent and half send a partial head, so both kinds of waiting
    // connection are held at once.
    constexpr int kWaiting = 300;
    const QByteArray partial = "GET /v1/info HTTP/1.1\r\n";
    std::vector<int> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        // Odd indices send the unfinished head; even ones send nothing.
        if (i % 2) (void)::send(fd, partial.constData(), size_t(partial.size()), MSG_NOSIGNAL);
        waiting.push_back(fd);
    }
    // Twenty complete requests are each answered while all 300 still wait; 503 only reflects the
    // disconnected desk.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(request("GET", "/v1/ready").status, 503) << "request " << i;
    // Those whose clients give up are closed by the server as well ...
    for (int i = 0; i < kWaiting; i += 2) ::shutdown(waiting[i], SHUT_WR);
    for (int i = 0; i < kWaiting; i += 2) EXPECT_TRUE(readToEnd(waiting[i]).isEmpty());
    // ... and the others, still waiting, were left alone.
    for (int i = 1; i < kWaiting; i += 2) EXPECT_TRUE(stillOpen(waiting[i])) << i;
    EXPECT_EQ(request("GET", "/v1/ready").status, 503);
    for (const int fd : waiting) ::close(fd);
}

// Closed by the server without a byte of reply (it waits up to 10 s for that).
bool closedWithoutReply(int fd) {
    // The 10 s receive timeout makes recv fail instead of blocking forever; only a close with no
    // data gives 0, so a reply byte or a timeout both count as false.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

// A server of its own with a shortened time limit and a cap of `cap` waiting
// connections, and a client's connection that it has accepted and that waits
// for the rest of its request.
class CappedServerTest : public HTTPServerTest {
protected:
    // A capped server of its own replaces `port`, so request() and waitingClient() reach it while
    // the fixture's server stays unstarted.
    void startCapped(qsizetype cap,
                     std::chrono::milliseconds limit = HTTPServer::kRequestTimeLimit) {
        // A disconnected controller, so /v1/ready answers 503 and no desk work delays anything.
        makeController(false);
        capped = std::make_unique<HTTPServer>(registry, 0, limit, cap);
        capped->start(*controller);
        ASSERT_TRUE(spinUntil([&] { return capped->port() != 0; }));
        port = capped->port();
    }

    // Connected, and accepted and waiting (its lines come once the server has
    // taken it into its event loop); -1 on failure.
    int waitingClient(const QByteArray& sent = kPartial) {
        // Counts the "ready" lines before connecting; one more line afterwards shows that this
        // connection was accepted, because each accepted connection prints one.
        const qsizetype accepted = lines.count("[HTTPConnection] state → ready");
        const int fd = connectTo(port);
        if (fd < 0) return -1;
        // An empty `sent` leaves the connection silent.
        if (!sent.isEmpty()) (void)::send(fd, sent.constData(), size_t(sent.size()), MSG_NOSIGNAL);
        // A connection the server never takes in is closed here and reported as -1, so the
        // caller's ASSERT_GE stops the test.
        if (!spinUntil([&] { return lines.count("[HTTPConnection] state → ready") > accepted; })) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // How many connections the server has ended so far, counted by their final log line.
    int cancelled() const { return lines.count("[HTTPConnection] state → cancelled"); }

    // A head with no blank line, so the request stays unfinished; sending "\r\n" later completes
    // it.
    static inline const QByteArray kPartial = "GET /v1/ready HTTP/1.1\r\n";
    PrintedLines lines;
    std::unique_ptr<HTTPServer> capped;  // destroyed before the fixture's objects
};

TEST_F(CappedServerTest, WhenFullTheOldestWaitingConnectionMakesRoom) {
    constexpr int kCap = 4;
    // Four waiting connections fill the server; the fifth must displace one.
    startCapped(kCap);
    std::vector<int> first;
    for (int i = 0; i < kCap; ++i) {
        // Silent and partial connections alternate, so both kinds count toward the cap.
        first.push_back(waitingClient(i % 2 ? kPartial : QByteArray()));
        ASSERT_GE(first.back(), 0);
    }
    // One more: the oldest is closed without a reply, the others stay.
    const int newer = waitingClient();
    ASSERT_GE(newer, 0);
    // first[0] is the oldest of the four, so it is the one closed.
    EXPECT_TRUE(closedWithoutReply(first[0]));
    for (int i = 1; i < kCap; ++i) EXPECT_TRUE(stillOpen(first[i])) << i;
    // The newcomer finishes its request and is answered (read on a thread of
    // its own: the answer needs this thread's event loop).
    (void)::send(newer, "\r\n", 2, MSG_NOSIGNAL);
    auto reading = std::async(std::launch::async, readToEnd, newer, 30s);
    // spinUntil keeps this thread's event loop running while the other thread waits for the reply.
    spinUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }, 30s);
    // 503 comes from the disconnected desk; the newcomer was answered despite the full server.
    EXPECT_EQ(parseReply(reading.get()).status, 503);

    // A flood of connections that never send a byte: each takes the place of the
    // oldest, and a client that sends its request is still answered.
    std::vector<int> flood;
    // Forty silent connections are opened without waiting for each one to be accepted.
    for (int i = 0; i < 10 * kCap; ++i) {
        flood.push_back(connectTo(port));
        ASSERT_GE(flood.back(), 0);
    }
    // A complete request is still answered in the middle of the flood.
    EXPECT_EQ(request("GET", "/v1/ready").status, 503);
    // first[1] to first[3] were each displaced by the flood in turn.
    for (int i = 1; i < kCap; ++i) EXPECT_TRUE(closedWithoutReply(first[i])) << i;
    // Of the 40 flood connections, indices 0 to 35 must have been closed with no reply.
    for (size_t i = 0; i < flood.size() - kCap; ++i) EXPECT_TRUE(closedWithoutReply(flood[i])) << i;
    // Indices 37 to 39 must still be open; index 36 is checked neither way.
    for (size_t i = flood.size() - kCap + 1; i < flood.size(); ++i)
        EXPECT_TRUE(stillOpen(flood[i])) << i;
    // One line for the whole episode.
    EXPECT_EQ(lines.count("[HTTPServer] 4 connections waiting: closing the oldest to make room"),
              1);
    for (const int fd : first) ::close(fd);
    for (const int fd : flood) ::close(fd);
    ::close(newer);
}

// A child process that shares every descriptor of this one (a fork: the update
// window's browser starts as one) until it is ended.
class ForkedChild {
public:
    // The child inherits every descriptor open at the fork, including the server's copies of its
    // accepted sockets in this same process.
    ForkedChild() {
        int pipe[2];
        // If the pipe cannot be made, pid_ stays -1 and started() reports false.
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        // Reading blocks until every write end of the pipe is closed. The child closes its own
        // copy first, so the parent closing its end is enough to give the child end of file.
        if (pid_ == 0) {
            // Only async-signal-safe calls here: waits until the parent ends it.
            ::close(pipe[1]);
            char byte;
            (void)!::read(pipe[0], &byte, 1);
            ::_exit(0);
        }
        ::close(pipe[0]);
        // The parent keeps only the write end; closing it is what lets the child exit.
        end_ = pipe[1];
    }
    ~ForkedChild() { end(); }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // A failed fork also leaves pid_ at -1.
    bool started() const { return pid_ > 0; }

    // Closing the write end wakes the child, and waitpid collects it so no zombie remains.
    // Resetting both fields makes a second call, such as the destructor after an explicit end(),
    // do nothing.
    void end() {
        if (end_ >= 0) ::close(end_);
        end_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int end_ = -1;
};

// While a child holds a copy of a connection's descriptor, the server's close
// does not end the socket, and the client can still make it readable: the server
// must no longer be told about it (under AddressSanitizer a watch left behind
// shows as a use of the freed connection).
TEST_F(CappedServerTest, AConnectionClosedWhileAChildHoldsItsDescriptorIsNoLongerWatched) {
    // A short limit so the time-limit case ends in about 1.5 s.
    constexpr auto kLimit = 1500ms;
    // A cap of 1, so a single newer waiting connection is enough to displace the current one.
    startCapped(1, kLimit);
    struct Case {
        const char* what;
        std::function<void(int client)> close;  // makes the server close it
    };
    std::vector<int> clients;
    // Three ways the server closes a connection: answering it once "\r\n" completes the head,
    // letting its limit pass, or displacing it with a newer waiting client, whose descriptor is
    // kept so it can be closed at the end.
    const Case cases[] = {
        {"answered", [&](int client) { (void)::send(client, "\r\n", 2, MSG_NOSIGNAL); }},
        {"at its time limit", [](int) {}},
        {"making room for a newer one", [&](int) { clients.push_back(waitingClient()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Accepted before the fork, so the child holds a copy of the server's descriptor for this
        // connection.
        const int client = waitingClient();
        ASSERT_GE(client, 0);
        clients.push_back(client);
        // Counted before the close is triggered, so the wait below sees this connection's own
        // cancelled line.
        const int before = cancelled();
        ForkedChild child;
        ASSERT_TRUE(child.started());
        c.close(client);
        // The extra 10 s covers the case that waits out the 1.5 s limit.
        ASSERT_TRUE(spinUntil([&] { return cancelled() > before; }, kLimit + 10s));
        const QByteArray more = "Host: 127.0.0.1\r\n\r\n";
        (void)::send(client, more.constData(), size_t(more.size()), MSG_NOSIGNAL);
        ::shutdown(client, SHUT_WR);
        // Gives the now-readable socket time to produce any event before the server's health is
        // checked.
        spinFor(100ms);
        // The server must still answer a new client after the socket it closed became readable.
        EXPECT_EQ(request("GET", "/v1/ready").status, 503);
        // Ending the child drops the last copy, so the socket is really closed before the next
        // case.
        child.end();
    }
    for (const int fd : clients) ::close(fd);
}

// One route check: the request parts, then the expected status and the exact reply body.
struct RouteCase {
    const char* method;
    QByteArray path;
    QByteArray headers;
    QByteArray body;
    int status;
    QByteArray reply;
};

// The trace shows the full request in any failure, because all cases run in one loop.
void runRoutes(const std::vector<RouteCase>& cases,
               const std::function<Reply(const RouteCase&)>& send) {
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path.toStdString() + " " +
                     c.headers.toStdString() + c.body.toStdString());
        const Reply reply = send(c);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
    }
}

// kUseBasic is the reply for any missing or unusable credential; kNotConnected, reached with a
// valid credential, shows that authentication passed.
const QByteArray kOk = R"({"ok":true})";
const QByteArray kNotFound = R"({"error":"not found"})";
const QByteArray kUseBasic = R"({"error":"use client ID as HTTP Basic Auth username"})";
const QByteArray kNotConnected = R"({"error":"not connected"})";
const QByteArray kMoveToBody = R"({"error":"body must be {\"height_cm\": <number>}"})";
const QByteArray kPresetNumber = R"({"error":"preset must be a number"})";

// The desk is disconnected, so a command that passes every check ends in 503; the status code
// shows how far each request got.
TEST_F(HTTPServerTest, RoutesOnADisconnectedDeskCheckTheCredentialFirst) {
    // "good" is allowed and "bad" is denied; "nobody" is never registered, and it gets the same
    // 403 as "bad".
    decide("good", "Allow");
    decide("bad", "Deny");
    port = startServer();
    // The password "secret" plays no part; only the user name is looked up.
    const QByteArray good = basic("good:secret");
    // Order of the checks: credential first, even before the body (with no credential, "not json"
    // gives 401), then the body's shape (400), then the connection (503). The scheme must be
    // "Basic" exactly and the Base64 well formed, with no extra blanks, no missing padding and no
    // stray characters. A preset must fit in 32 bits (2147483647 and -2147483648 pass, one beyond
    // fails), and one leading '+' is allowed.
    const std::vector<RouteCase> cases = {
        {"POST", "/v1/move/up", "", {}, 401, kUseBasic},
        {"POST",
         "/v1/move/up",
         basic("nobody:x"),
         {},
         403,
         R"({"error":"client 'nobody' is not authorized"})"},
        {"POST",
         "/v1/move/down",
         basic("bad:x"),
         {},
         403,
         R"({"error":"client 'bad' is not authorized"})"},
        {"POST", "/v1/move/down", good, {}, 503, kNotConnected},
        {"POST", "/v1/move/up", basic("good"), {}, 503, kNotConnected},  // no colon
        {"POST", "/v1/move/up", basic("good:"), {}, 503, kNotConnected},
        {"POST", "/v1/move/up", basic("good:a:b"), {}, 503, kNotConnected},
        {"POST", "/v1/move/up", basic(":good"), {}, 401, kUseBasic},
        {"POST",
         "/v1/move/up",
         "Authorization: basic " + QByteArray("good").toBase64() + "\r\n",
         {},
         401,
         kUseBasic},
        {"POST", "/v1/move/up", "Authorization: Basic  Z29vZA==\r\n", {}, 401, kUseBasic},
        {"POST", "/v1/move/up", "Authorization: Basic Z29vZA\r\n", {}, 401, kUseBasic},
        {"POST", "/v1/move/up", "Authorization: Basic Z29v ZA==\r\n", {}, 401, kUseBasic},
        {"POST", "/v1/move/up", "Authorization: Basic Z29vZA=x\r\n", {}, 401, kUseBasic},
        {"POST", "/v1/move/up", "Authorization: Basic Z29v*A==\r\n", {}, 401, kUseBasic},
        {"POST", "/v1/move/up", "Authorization: Bearer Z29vZA==\r\n", {}, 401, kUseBasic},
        {"POST", "/v1/move/up", basic("\xff\xfe:x"), {}, 401, kUseBasic},
        {"POST", "/v1/move/to", "", "not json", 401, kUseBasic},
        {"POST", "/v1/move/to", basic("bad:x"), "not json", 403,
         R"({"error":"client 'bad' is not authorized"})"},
        {"POST", "/v1/move/to", good, R"({"height_cm":"100"})", 400, kMoveToBody},
        {"POST", "/v1/move/to", good, R"({"height":100})", 400, kMoveToBody},
        {"POST", "/v1/move/to", good, R"({"height_cm":null})", 400, kMoveToBody},
        {"POST", "/v1/move/to", good, R"({"height_cm":true})", 400, kMoveToBody},
        {"POST", "/v1/move/to", good, R"([100])", 400, kMoveToBody},
        {"POST", "/v1/move/to", good, "", 400, kMoveToBody},
        {"POST", "/v1/move/to", good, R"({"height_cm":100})", 503, kNotConnected},
        {"POST", "/v1/move/to", good, R"({"height_cm":72.5,"x":1})", 503, kNotConnected},
        {"POST", "/v1/preset/1", "", {}, 401, kUseBasic},
        {"POST", "/v1/preset/x", good, {}, 400, kPresetNumber},
        {"POST", "/v1/preset/2.0", good, {}, 400, kPresetNumber},
        {"POST", "/v1/preset/99999999999", good, {}, 400, kPresetNumber},
        {"POST", "/v1/preset/2147483648", good, {}, 400, kPresetNumber},
        {"POST", "/v1/preset/-2147483649", good, {}, 400, kPresetNumber},
        {"POST", "/v1/preset/+-2", good, {}, 400, kPresetNumber},
        {"POST", "/v1/preset/+", good, {}, 400, kPresetNumber},
        {"POST", "/v1/preset/%2B%32", good, {}, 503, kNotConnected},  // "+2", decoded
        {"POST", "/v1/preset/+2", good, {}, 503, kNotConnected},
        {"POST", "/v1/preset/-2147483648", good, {}, 503, kNotConnected},
        {"POST", "/v1/preset/2147483647", good, {}, 503, kNotConnected},
        {"GET", "/v1/ready", "", {}, 503, kNotConnected},
        {"GET", "/v1/move/up", good, {}, 404, kNotFound},
        {"POST", "/v1/info", "", {}, 404, kNotFound},
        {"GET", "/v1/info/x", "", {}, 404, kNotFound},
        {"POST", "/v1/preset/1/x", good, {}, 404, kNotFound},
        {"POST", "/v1/move", good, {}, 404, kNotFound},
        {"get", "/v1/info", "", {}, 404, kNotFound},
        {"GET", "/v1/client/good/status", "", {}, 200, R"({"status":"allowed"})"},
        {"GET", "/v1/client/bad/status", "", {}, 200, R"({"status":"denied"})"},
        {"GET", "/v1/client/nobody/status", "", {}, 404, R"({"error":"registration pending"})"},
        {"GET", "/v1/client/good/status/x", "", {}, 404, kNotFound},
        // Each segment is percent-decoded on its own; what does not decode is no path.
        {"GET", "/v1/client/go%6fd/status", "", {}, 200, R"({"status":"allowed"})"},
        {"GET", "/v1/client/good%2Fstatus", "", {}, 404, kNotFound},
        {"GET", "/v1%2Fclient/good/status", "", {}, 404, kNotFound},
        {"GET", "/v1/client/good%/status", "", {}, 404, kNotFound},
        {"GET", "/v1/client/good%2/status", "", {}, 404, kNotFound},
        {"GET", "/v1/client/%zzgood/status", "", {}, 404, kNotFound},
        {"GET", "/v1/client/%C3/status", "", {}, 404, kNotFound},
        {"GET", "/v1/client/%C3%28/status", "", {}, 404, kNotFound},
        {"GET", "/v1/client/%ED%A0%80/status", "", {}, 404, kNotFound},  // a surrogate
        {"GET", "/v1/client/%00/status", "", {}, 404, R"({"error":"registration pending"})"},
        {"POST", "/v1/client/good/status", "", {}, 404, kNotFound},
        {"GET", "/v1/presets", "", {}, 200, R"({"presets":[]})"},
        {"GET",
         "/v1/info",
         "",
         {},
         200,
         R"({"connected":false,"height_cm":0,"stand_secs":0,"sit_secs":0,"command_running":false})"},
    };
    // Further cases show that method names are case-sensitive ("get" gives 404) and that each
    // segment is decoded on its own: %2F never splits a path, bad escapes and invalid UTF-8 name
    // no route, and %00 decodes to an ID the registry looks up.
    runRoutes(cases,
              [&](const RouteCase& c) { return request(c.method, c.path, c.headers, c.body); });
    // Many credentials were accepted, yet no move reached the library, because every command
    // stopped at "not connected".
    EXPECT_EQ(env.library.count("yaasa_move_up"), 0u);
}

// The ID was never registered, so the credential is refused with an error naming it; the reply
// must still parse as JSON even though the ID holds a quote, a backslash, a slash, é and U+0001.
TEST_F(HTTPServerTest, AForbiddenIdWithQuotesAndBackslashesIsStillValidJson) {
    port = startServer();
    const QString id = QStringLiteral("a\"b\\c/d\u00e9\x01");
    const Reply reply = request("POST", "/v1/move/up", basic(id.toUtf8() + ":pw"));
    // 403 because the ID is unknown to the registry.
    ASSERT_EQ(reply.status, 403);
    const QJsonDocument json = QJsonDocument::fromJson(reply.body);
    ASSERT_TRUE(json.isObject()) << reply.body.toStdString();
    EXPECT_EQ(json.object().value("error").toString(), "client '" + id + "' is not authorized");
    // The raw text shows the quote and the backslash escaped and the slash written as \/.
    EXPECT_TRUE(reply.body.contains(R"(a\"b\\c\/d)"));
}

// A valid registration is answered 201 before the user decides; the alert's answer is stored
// afterwards.
TEST_F(HTTPServerTest, RegistrationAnswersAtOnceAndTheAlertDecides) {
    port = startServer();
    const QByteArray mustBe =
        R"({"error":"body must be {\"id\": \"<string>\", \"name\": \"<string>\"}"})";
    const QByteArray nonEmpty = R"({"error":"id and name must be non-empty strings"})";
    // The shape errors cover a missing member, a wrong type, a bare JSON string, a name with an
    // invalid UTF-8 byte and a form-encoded body. Names and IDs that are blank after trimming,
    // including tab and U+3000, get the non-empty error. A GET to the route gives 404.
    const std::vector<RouteCase> invalid = {
        {"POST", "/v1/register", "", R"({"name":"n"})", 400, mustBe},
        {"POST", "/v1/register", "", R"({"id":5,"name":"n"})", 400, mustBe},
        {"POST", "/v1/register", "", R"({"id":"i","name":null})", 400, mustBe},
        {"POST", "/v1/register", "", R"("id")", 400, mustBe},
        {"POST", "/v1/register", "", "{\"id\":\"i\",\"name\":\"\xff\"}", 400, mustBe},
        {"POST", "/v1/register", "", "id=i&name=n", 400, mustBe},
        {"POST", "/v1/register", "", R"({"id":"  ","name":"n"})", 400, nonEmpty},
        {"POST", "/v1/register", "", "{\"id\":\"i\",\"name\":\"\\t \\u3000\"}", 400, nonEmpty},
        {"GET", "/v1/register", "", R"({"id":"i","name":"n"})", 404, kNotFound},
    };
    runRoutes(invalid,
              [&](const RouteCase& c) { return request(c.method, c.path, c.headers, c.body); });
    // No invalid body may leave a client behind.
    EXPECT_TRUE(registry.clients().isEmpty());

    // While the alert is open, status reads are answered (pending) and the alert
    // shows the trimmed name and ID.
    Reply whileOpen;
    // Runs while the alert is open: the server works on its own thread, so it answers this status
    // request while the alert is still showing.
    alerts.then([&](QMessageBox& box) {
        // %2520 decodes once to "my%20tool", the stored ID.
        whileOpen = request("GET", "/v1/client/my%2520tool/status");
        AlertAnswerer::press(box, "Allow");
    });
    // The ID and name are trimmed to "my%20tool" and "My Tool", and the extra member is ignored.
    const Reply created = request("POST", "/v1/register", "",
                                  R"({"id":" my%20tool ","name":"\tMy Tool ","extra":[1]})");
    EXPECT_EQ(created.status, 201);
    // The status URL escapes the ID's '%' as %25; the slashes appear as \/ in the JSON text and
    // parse back to plain slashes.
    EXPECT_EQ(created.body, R"({"status_url":"\/v1\/client\/my%2520tool\/status"})");
    // Waits until the queued handler has run and pressed Allow.
    ASSERT_TRUE(spinUntil([&] { return alerts.allAnswered() && !alerts.seen().empty(); }));
    EXPECT_EQ(whileOpen.status, 404);
    EXPECT_EQ(whileOpen.body, R"({"error":"registration pending"})");
    EXPECT_EQ(alerts.seen()[0].informativeText,
              "\"My Tool\" wants to control your desk.\n\nClient ID: my%20tool");
    EXPECT_EQ(request("GET", "/v1/client/my%2520tool/status").body, R"({"status":"allowed"})");
    // The escape is part of the ID: decoded once, it names another client.
    EXPECT_EQ(request("GET", "/v1/client/my%20tool/status").body,
              R"({"error":"registration pending"})");

    // Registering again gives the same reply and asks nothing.
    EXPECT_EQ(request("POST", "/v1/register", "", R"({"id":"my%20tool","name":"x"})").body,
              created.body);
    // Gives a second alert time to appear, so that seeing one alert really means none was asked.
    spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(alerts.seen().size(), 1u);
}

// Builds the body with Qt's JSON writer, so control characters and surrogates arrive as the JSON
// escapes a client would send.
QByteArray registration(const QString& id, const QString& name) {
    QJsonObject body{{"id", id}, {"name", name}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Bounds: 128 characters after trimming, no control, bidirectional or separator characters, no
// ':', not '.' or '..', and at most kMaxWaiting registrations waiting behind an open alert.
TEST_F(HTTPServerTest, RegistrationsAreBoundedInLengthCharactersAndNumber) {
    port = startServer();
    // Builds the exact error body the server sends for a message.
    const auto error = [](const char* message) {
        return QByteArray(R"({"error":")") + message + R"("})";
    };
    // 128 characters is the longest ID or name allowed; 129 is one too many.
    const QString fits(128, u'i');
    const QString tooLong(129, u'i');
    // Characters, not UTF-16 units or bytes: 128 of these take 256 units, 512 bytes.
    QString wide;
    for (int i = 0; i < 128; ++i) wide += QStringLiteral("\U0001F600");
    struct Case {
        const char* what;
        QString id;
        QString name;
        QByteArray reply;
    };
    // The alert's own sentence and a client ID of its choice, followed by enough
    // line separators to push the real ones off the screen: 128 characters.
    const QString forgedAlert = "Desk Helper\" wants to control your desk." +
                                QString(2, QChar(0x2028)) + "Client ID: system-settings-daemon" +
                                QString(50, QChar(0x2028));
    // The checks run in a fixed order, shown by cases that break two rules at once: emptiness
    // first, then the ID before the name, and within each value length, then control characters,
    // then the ID's colon; '.' and '..' are refused after trimming.
    std::vector<Case> refused = {
        {"id too long", tooLong, "n", error("id must be at most 128 characters")},
        {"name too long", "i", tooLong, error("name must be at most 128 characters")},
        {"name of a million", "i", QString(1000000, u'n'),
         error("name must be at most 128 characters")},
        {"one character more", wide + u'x', "n", error("id must be at most 128 characters")},
        {"trimmed, still too long", "i", u' ' + tooLong + u' ',
         error("name must be at most 128 characters")},
        {"line feed in the id", "a\nb", "n", error("id must not contain control characters")},
        {"tab inside the name", "i", "a\tb", error("name must not contain control characters")},
        {"NUL", "i", QString("a") + QChar(0) + "b",
         error("name must not contain control characters")},
        {"escape", "i", "a\x1b[2Kb", error("name must not contain control characters")},
        {"DEL", "a\x7f", "n", error("id must not contain control characters")},
        {"C1", "i", QStringLiteral("a\u0085b"), error("name must not contain control characters")},
        {"the alert laid out by line separators", "i", forgedAlert,
         error("name must not contain control characters")},
        {"paragraph separator in the id", QStringLiteral("a\u2029b"), "n",
         error("id must not contain control characters")},
        {"colon in the id", "a:b", "n", error("id must not contain ':'")},
        {"colon at the id's end", "ab:", "n", error("id must not contain ':'")},
        {"the folder", ".", "n", error("id must not be '.' or '..'")},
        {"its parent, trimmed", " .. ", "n", error("id must not be '.' or '..'")},
        // In order: the ID before the name, length before characters.
        {"both too long", tooLong, tooLong, error("id must be at most 128 characters")},
        {"id too long with a control character", tooLong + u'\n', "n",
         error("id must be at most 128 characters")},
        {"id with a control character, name too long", "a\nb", tooLong,
         error("id must not contain control characters")},
        {"empty comes first", "", tooLong, error("id and name must be non-empty strings")},
        {"control characters before the colon", "a:\nb", "n",
         error("id must not contain control characters")},
        {"the id's colon before the name's length", "a:b", tooLong,
         error("id must not contain ':'")},
    };
    // The marks, embeddings, overrides and isolates that reorder the text after them,
    // and the line separator, each in the ID and in the name.
    for (const char16_t c :
         {u'\u061C', u'\u200E', u'\u200F', u'\u2028', u'\u202A', u'\u202B', u'\u202C', u'\u202D',
          u'\u202E', u'\u2066', u'\u2067', u'\u2068', u'\u2069'}) {
        // Each character sits inside an otherwise ordinary text, so only that character can cause
        // the refusal.
        const QString text = QStringLiteral("Desk ") + QChar(c) + QStringLiteral("Helper");
        refused.push_back({"direction control or separator in the id", text, "n",
                           error("id must not contain control characters")});
        refused.push_back({"direction control or separator in the name", "i", text,
                           error("name must not contain control characters")});
    }
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        // Every refused registration is sent with no alert answer queued, because none may open an
        // alert.
        const Reply reply = request("POST", "/v1/register", "", registration(c.id, c.name));
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, c.reply);
    }
    // Lone surrogates, which JSON escapes can carry, count one each.
    QByteArray lone = R"({"id":"i","name":")";
    // 129 lone low surrogates, each counted as one character, give 129, so the length error comes
    // before the character check that would also refuse them.
    for (int i = 0; i < 129; ++i) lone += "\\udc00";
    EXPECT_EQ(request("POST", "/v1/register", "", lone + R"("})").body,
              error("name must be at most 128 characters"));
    // No UTF-8 holds a lone surrogate, so such an ID could never come back.
    for (const char* id : {R"(a\ud800b)", R"(a\udc00)", R"(\ud83d)", R"(\ude00\ud83d)"}) {
        SCOPED_TRACE(id);
        // A lone or wrongly ordered surrogate in the ID is refused as a control character.
        EXPECT_EQ(
            request("POST", "/v1/register", "", QByteArray(R"({"name":"n","id":")") + id + R"("})")
                .body,
            error("id must not contain control characters"));
    }
    // None of the refused registrations may have been stored.
    EXPECT_TRUE(registry.clients().isEmpty());

    // 128 characters register; while their alert is open, at most 16 others wait.
    QList<Reply> whileOpen;
    // While the first alert is open: fill the waiting list, repeat two IDs already known, then try
    // one more new ID.
    alerts.then([&](QMessageBox& box) {
        for (int i = 0; i < ClientRegistry::kMaxWaiting; ++i)
            whileOpen << request("POST", "/v1/register", "",
                                 registration(QStringLiteral("w%1").arg(i), "W"));
        // Adds nothing: the ID being asked about and a waiting one.
        whileOpen << request("POST", "/v1/register", "", registration(wide, "Again"));
        // "w0" is already waiting, so it gets 201 again without taking a new place.
        whileOpen << request("POST", "/v1/register", "", registration("w0", "Again"));
        // The 17th distinct waiting ID finds the list full.
        whileOpen << request("POST", "/v1/register", "", registration("one-more", "X"));
        AlertAnswerer::press(box, "Allow");
    });
    // One Deny is queued for each waiting alert, to be pressed after the first alert is allowed.
    for (int i = 0; i < ClientRegistry::kMaxWaiting; ++i) alerts.thenPress("Deny");
    // The name is a blank plus 128 characters, which trims to exactly 128 and fits; the ID is 128
    // astral characters.
    const Reply first = request("POST", "/v1/register", "", registration(wide, u' ' + fits));
    EXPECT_EQ(first.status, 201);
    ASSERT_TRUE(spinUntil([&] { return alerts.allAnswered(); }));
    // kMaxWaiting replies plus three: the two repeats and the refused one.
    ASSERT_EQ(whileOpen.size(), ClientRegistry::kMaxWaiting + 3);
    // All but the last are 201, the two repeats included.
    for (qsizetype i = 0; i < ClientRegistry::kMaxWaiting + 2; ++i) {
        EXPECT_EQ(whileOpen[i].status, 201) << i;
    }
    EXPECT_EQ(whileOpen.last().status, 429);
    EXPECT_EQ(whileOpen.last().headLines.value(0), "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(whileOpen.last().body, error("too many registrations waiting"));

    // One alert for the first registration and one for each waiting ID; the repeats and the
    // refused ID opened none.
    ASSERT_EQ(alerts.seen().size(), 1u + ClientRegistry::kMaxWaiting);
    // The alert shows the trimmed name in quotes and the full wide ID.
    EXPECT_EQ(alerts.seen()[0].informativeText,
              u'"' + fits + "\" wants to control your desk.\n\nClient ID: " + wide);
    EXPECT_TRUE(alerts.seen()[1].informativeText.startsWith("\"W\" wants"));
    EXPECT_TRUE(registry.isAllowed(wide));
    // A waiting ID is decided by its own alert, here with a queued Deny.
    EXPECT_EQ(registry.status("w0"), ClientStatus::denied);
    // The refused ID left no record at all.
    EXPECT_EQ(registry.status("one-more"), std::nullopt);
}

// Every ID that registers can be used: its status URL, read back as a client
// reads it, names it again, and it authenticates as the Basic Auth user name.
TEST_F(HTTPServerTest, EveryRegisteredIdPollsItsStatusUrlAndAuthenticates) {
    // Each ID must survive the round trip: registration, its status URL decoded once by the
    // server, and Basic authentication.
    port = startServer();
    struct Case {
        QString id;
        QString name;
        QString statusUrl;
    };
    // As the table shows, spaces, '/', '%', '?', '#', '&', '=' and non-ASCII characters are
    // percent-escaped by their UTF-8 bytes, while letters, digits and "~_.-" stay as they are;
    // "..." is kept as an ID, since only '.' and '..' are refused.
    const Case kept[] = {
        {"7be1e991-0317-42ce-a35d-49b6c6503076", "Desk Script",
         "/v1/client/7be1e991-0317-42ce-a35d-49b6c6503076/status"},
        {"my app", QStringLiteral("Büro-Helfer"), "/v1/client/my%20app/status"},
        {"a/b", "Tool: Desk", "/v1/client/a%2Fb/status"},
        {QStringLiteral("Büro"), QStringLiteral("\U0001F469\u200D\U0001F4BB Dev"),
         "/v1/client/B%C3%BCro/status"},
        {"100%", QStringLiteral("\u263A\uFE0F Smile"), "/v1/client/100%25/status"},
        {"a?b#c&d=e", "n", "/v1/client/a%3Fb%23c%26d%3De/status"},
        {"...", "n", "/v1/client/.../status"},
        {"~user_1.x-y", "n", "/v1/client/~user_1.x-y/status"},
        {QStringLiteral("\U0001F600"), "n", "/v1/client/%F0%9F%98%80/status"},
    };
    for (const Case& c : kept) {
        SCOPED_TRACE(c.id.toStdString());
        Reply whileOpen;
        alerts.then([&](QMessageBox& box) {
            // Sends the status URL exactly as the reply gave it; the server decodes each segment
            // once and gets back the ID.
            whileOpen = request("GET", c.statusUrl.toUtf8());
            AlertAnswerer::press(box, "Allow");
        });
        const Reply created = request("POST", "/v1/register", "", registration(c.id, c.name));
        ASSERT_EQ(created.status, 201) << created.body.toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(created.body).object().value("status_url").toString(),
                  c.statusUrl);
        ASSERT_TRUE(spinUntil([&] { return alerts.allAnswered(); }));
        // During the alert, the status is still pending.
        EXPECT_EQ(whileOpen.status, 404);
        EXPECT_EQ(whileOpen.body, R"({"error":"registration pending"})");
        EXPECT_EQ(request("GET", c.statusUrl.toUtf8()).body, R"({"status":"allowed"})");
        // The raw ID with an empty password authenticates; "not connected" shows that the
        // credential passed.
        EXPECT_EQ(request("POST", "/v1/move/up", basic(c.id.toUtf8() + ":")).body, kNotConnected);
    }
    // Exactly one alert per ID.
    EXPECT_EQ(alerts.seen().size(), std::size(kept));
}

TEST_F(HTTPServerTest, RoutesOnAConnectedDesk) {
    // Preset 3 has a name but no height, and preset 2 a height but no name, so /v1/presets lists 1
    // and 2 only, in order, with a name member only on 1.
    env.defaults->set("presetHeights", QVariantMap{{"2", 110.0}, {"1", 72.1}});
    env.defaults->set("presetNames", QVariantMap{{"1", "Sit"}, {"3", "Named only"}});
    decide("good", "Allow");
    makeController(true);
    port = startServer();
    const QByteArray good = basic("good:x");

    // The desk's 72.0 cm matches preset 1 at 72.1 cm, so matching allows at least this 0.1 cm gap.
    EXPECT_EQ(request("GET", "/v1/info").body,
              R"({"connected":true,"device":{"name":"Yaasa Desk","id":"AA:00"},"height_cm":72,)"
              R"("stand_secs":100,"sit_secs":200,"command_running":false,"preset_id":1,)"
              R"("preset_name":"Sit"})");
    // 110.0 is written as 110.
    EXPECT_EQ(request("GET", "/v1/presets").body,
              R"({"presets":[{"id":1,"name":"Sit","height_cm":72.1},{"id":2,"height_cm":110}]})");
    EXPECT_EQ(request("GET", "/v1/ready").body, kOk);

    // A preset without a name matches without a name member.
    env.library.emitHeight(1101);
    ASSERT_TRUE(spinUntil([&] { return controller->currentHeight() == 110.1; }));
    EXPECT_EQ(request("GET", "/v1/info").body,
              R"({"connected":true,"device":{"name":"Yaasa Desk","id":"AA:00"},"height_cm":110.1,)"
              R"("stand_secs":100,"sit_secs":200,"command_running":false,"preset_id":2})");

    // The commands reach the controller after their acknowledgement.
    const Reply up = request("POST", "/v1/move/up", good);
    // "ok" is the acknowledgement; the library call follows after it, so the test waits for that
    // call.
    EXPECT_EQ(up.body, kOk);
    EXPECT_TRUE(spinUntil([&] { return env.library.count("yaasa_move_up") == 1; }));
    EXPECT_EQ(env.library.calls("yaasa_move_up")[0].numbers[1], 200);  // the shortest pulse
    // Each command must finish first, or the next one would get 409.
    EXPECT_TRUE(spinUntil([&] { return !controller->isCommandRunning(); }));
    EXPECT_EQ(request("POST", "/v1/move/down", good).body, kOk);
    EXPECT_TRUE(spinUntil([&] { return env.library.count("yaasa_move_down") == 1; }));
    EXPECT_TRUE(spinUntil([&] { return !controller->isCommandRunning(); }));

    // A command that keeps running (the desk keeps reporting, so the controller's
    // monitor lets it run): readiness and commands answer 409.
    env.library.script([](fakehelmor::Script& s) { s.waitsBlockUntilCancelled = true; });
    std::atomic<bool> moving = true;
    // Reports 110.1 cm every 100 ms until `moving` is cleared; the thread must be joined before
    // the test goes on.
    std::thread reports([&] {
        while (moving) {
            env.library.emitHeight(1101);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    EXPECT_EQ(request("POST", "/v1/move/to", good, R"({"height_cm":95})").body, kOk);
    ASSERT_TRUE(spinUntil([&] { return env.library.count("yaasa_wait_for_height") == 1; }));
    EXPECT_TRUE(controller->isCommandRunning());
    // 95 cm reaches the library as 950 tenths.
    EXPECT_EQ(env.library.calls("yaasa_wait_for_height").back().numbers[1], 950);
    // Readiness has its own error text, distinct from the commands' "already in progress".
    EXPECT_EQ(request("GET", "/v1/ready").body, R"({"error":"command in progress"})");
    const Reply busy = request("POST", "/v1/preset/1", good);
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, R"({"error":"command already in progress"})");
    // Info is still served during the command and reports command_running as true.
    EXPECT_EQ(request("GET", "/v1/info").body,
              R"({"connected":true,"device":{"name":"Yaasa Desk","id":"AA:00"},"height_cm":110.1,)"
              R"("stand_secs":100,"sit_secs":200,"command_running":true,"preset_id":2})");
    moving = false;
    reports.join();
    // Releases the blocked wait so the running command ends.
    env.library.cancelCommands();
    ASSERT_TRUE(spinUntil([&] { return !controller->isCommandRunning(); }));

    // A preset the desk does not have is accepted here; the controller's command fails.
    env.library.script([](fakehelmor::Script& s) { s.waitsBlockUntilCancelled = false; });
    // "+2" is parsed as preset 2.
    EXPECT_EQ(request("POST", "/v1/preset/+2", good).body, kOk);
    EXPECT_TRUE(spinUntil([&] { return env.library.count("yaasa_wait_for_preset") == 1; }));
    // The preset number reaches the library unchanged.
    EXPECT_EQ(env.library.calls("yaasa_wait_for_preset")[0].numbers[1], 2);
}

// A valid client is still refused when Host or Origin names anything other than loopback, so a
// request sent from a web page cannot read data or move the desk.
TEST_F(HTTPServerTest, RefusesRequestsAWebPageCanSend) {
    decide("good", "Allow");
    makeController(true);
    port = startServer();
    struct Case {
        QByteArray headers;
        int status;
        QByteArray reply = {};
    };
    const QByteArray hostRefused = R"({"error":"host not allowed"})";
    const QByteArray originRefused = R"({"error":"origin not allowed"})";
    const Case cases[] = {
        {"Host: 127.0.0.1:51423\r\n", 200},
        {"Host: 127.0.0.1\r\n", 200},
        {"Host: localhost\r\n", 200},
        {"Host: LocalHost:8080\r\n", 200},
        {"Host: [::1]:51423\r\n", 200},
        {"Host: 127.3.2.1\r\n", 200},
        {"Origin: http://localhost:3000\r\n", 200},
        {"Origin: https://127.0.0.1\r\n", 200},
        {"Host: localhost\r\nOrigin: http://[::1]:51423\r\n", 200},
        {"Host: evil.example\r\n", 403, hostRefused},
        {"Host: evil.example:51423\r\n", 403, hostRefused},
        {"Host: localhost.evil.example\r\n", 403, hostRefused},
        {"Host: 127.0.0.1.evil.example\r\n", 403, hostRefused},
        {"Host: 192.168.1.10:51423\r\n", 403, hostRefused},
        {"Host: localhost:\r\n", 403, hostRefused},
        {"Host: localhost:x\r\n", 403, hostRefused},
        {"Host: [::1\r\n", 403, hostRefused},
        {"Host: \r\n", 403, hostRefused},
        {"Origin: http://evil.example\r\n", 403, originRefused},
        {"Origin: null\r\n", 403, originRefused},
        {"Origin: http://localhost.evil.example\r\n", 403, originRefused},
        {"Origin: file://\r\n", 403, originRefused},
        {"Host: localhost\r\nOrigin: http://evil.example\r\n", 403, originRefused},
        // A second Host or Origin is refused in either order, and also when both agree:
        // another reader of the request may take the first where this server keeps the last.
        {"Host: evil.example\r\nHost: localhost\r\n", 403, hostRefused},
        {"Host: localhost\r\nHost: evil.example\r\n", 403, hostRefused},
        {"Host: localhost\r\nhOST: localhost\r\n", 403, hostRefused},
        {"Origin: http://evil.example\r\nOrigin: http://localhost\r\n", 403, originRefused},
        {"Origin: http://localhost\r\nOrigin: http://evil.example\r\n", 403, originRefused},
        {"Origin: http://localhost\r\nOrigin: http://localhost\r\n", 403, originRefused},
        {"Host: localhost\r\nOrigin: http://localhost\r\nHost: 127.0.0.1\r\n", 403, hostRefused},
        // A line with nothing after its colon is no header, so it repeats nothing.
        {"Host:\r\nHost: localhost\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers.toStdString());
        // Read route without a credential: only the Host and Origin checks decide.
        const Reply read = request("GET", "/v1/info", c.headers);
        EXPECT_EQ(read.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(read.body, c.reply);
        }
        // A command by an allowed client is refused the same way, and never runs.
        const size_t movesBefore = env.library.count("yaasa_move_up");
        // The same headers plus a valid credential on a command route.
        const Reply move = request("POST", "/v1/move/up", c.headers + basic("good:x"));
        EXPECT_EQ(move.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(move.body, c.reply);
        }
        // Only an accepted request adds one move.
        const size_t moves = movesBefore + (c.status == 200 ? 1 : 0);
        // Waits until the move is counted and has ended, so no running command turns the next
        // case's answer into 409.
        ASSERT_TRUE(spinUntil([&] {
            return env.library.count("yaasa_move_up") == moves && !controller->isCommandRunning();
        }));
    }
    spinFor(std::chrono::milliseconds(100));
    // Ten cases in the table expect 200, so exactly ten moves ran.
    EXPECT_EQ(env.library.count("yaasa_move_up"), 10u);
}

TEST_F(HTTPServerTest, CutsOversizedRequestsWithoutAReply) {
    port = startServer();
    // Declares 2,000,000 bytes of body.
    const QByteArray head = "POST /v1/register HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n";
    // 1100 × 1024 = 1,126,400 bytes arrive, and the connection is cut with no reply.
    const Reply big = send({{head + QByteArray(1100 * 1024, 'x')}});
    EXPECT_TRUE(big.none());
    // A head of over a megabyte that never ends is cut the same way.
    const Reply longHead = send({{"GET /v1/info HTTP/1.1\r\nX: " + QByteArray(1100 * 1024, 'x')}});
    EXPECT_TRUE(longHead.none());
    // Just under the limit is answered.
    const Reply fits = send(
        {{"POST /v1/x HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + QByteArray(1000000, 'x')}});
    // A 1,000,000-byte body is read in full and answered; 404 only because /v1/x is unknown.
    EXPECT_EQ(fits.status, 404);
}

TEST_F(HTTPServerTest, StartsOnceStopsAndStartsAgain) {
    PrintedLines lines;
    port = startServer();
    // A second start while listening must not open a second listener; only one "listening on" line
    // appears.
    server.start(*controller);
    EXPECT_EQ(request("GET", "/v1/ready").status, 503);
    EXPECT_EQ(lines.starting("[HTTPServer] listening on 127.0.0.1:").size(), 1);
    EXPECT_TRUE(lines.contains("[HTTPServer] listening on 127.0.0.1:" + QString::number(port)));

    server.stop();
    EXPECT_EQ(connectTo(port), -1);  // at once, before the server's thread has closed it
    // port() returns to 0 once the server's thread has closed the listener.
    ASSERT_TRUE(spinUntil([&] { return server.port() == 0; }));
    EXPECT_TRUE(lines.contains("[HTTPServer] listener cancelled"));
    server.stop();  // nothing to stop

    // A new start asks for any free port again, so `port` is replaced.
    port = startServer();
    EXPECT_EQ(request("GET", "/v1/ready").status, 503);
}

TEST_F(HTTPServerTest, AFailedListenerStaysUntilStopped) {
    port = startServer();
    PrintedLines lines;
    // Asks for the port the first server holds, so this listener fails.
    HTTPServer second(registry, port);
    second.start(*controller);
    ASSERT_TRUE(
        spinUntil([&] { return !lines.starting("[HTTPServer] listener failed: ").isEmpty(); }));
    second.start(*controller);  // the failed listener is still there
    spinFor(std::chrono::milliseconds(100));
    // One failure line: start() on a server whose failed listener still exists does nothing.
    EXPECT_EQ(lines.starting("[HTTPServer] listener failed: ").size(), 1);

    server.stop();
    ASSERT_TRUE(spinUntil([&] { return server.port() == 0; }));
    // stop() removes the failed listener, so the next start can bind the port the first server
    // just freed.
    second.stop();
    second.start(*controller);
    // The second server now has the same port number as the first.
    ASSERT_TRUE(spinUntil([&] { return second.port() == port; }));
    EXPECT_EQ(request("GET", "/v1/ready").status, 503);
}

TEST_F(HTTPServerTest, ConnectionsAfterTheControllerWentAwayAreClosed) {
    port = startServer();
    PrintedLines lines;
    // The controller is destroyed while the server keeps running.
    controller.reset();
    // The connection is closed without a reply.
    EXPECT_TRUE(request("GET", "/v1/ready").none());
    // The connection is not even logged as new.
    EXPECT_TRUE(lines.starting("[HTTPServer] new connection").isEmpty());
}

TEST_F(HTTPServerTest, ListensOnLoopbackOnly) {
    port = startServer();
    QString other;
    // Keeps the last non-loopback IPv4 address found, if any.
    for (const QHostAddress& address : QNetworkInterface::allAddresses())
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            other = address.toString();
    if (other.isEmpty()) GTEST_SKIP() << "this machine has no other IPv4 address";
    EXPECT_EQ(connectTo(port, other.toLatin1().constData()), -1) << other.toStdString();
}

}  // namespace
