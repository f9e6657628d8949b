// The HTTP interface under load, over real loopback sockets: many clients at
// once leave the server's threads, descriptors and memory as they found them,
// connections that never send a byte neither block other clients nor stay
// open past the request time limit, and a client that arrives while the process
// has no descriptor left waits, without the server spinning, and is answered
// once there are some again. Correctness only: speed is measured by bench/http,
// never asserted here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "FakeEnvironment.h"
#include "RawClient.h"
#include "core/DeskController.h"
#include "remote/http/ClientRegistry.h"
#include "remote/http/HTTPServer.h"

using namespace testsupport;
using orvane::ClientRegistry;
using orvane::ConnectionState;
using orvane::DeskController;
using orvane::HTTPServer;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers slow every request down by an order of magnitude; they look for
// races and memory faults, which a tenth of the load shows as well.
constexpr int kRequests = 10'000;
constexpr bool kMeasureMemory = false;  // AddressSanitizer keeps freed memory aside
#else
constexpr int kRequests = 100'000;
constexpr bool kMeasureMemory = true;
#endif
constexpr int kClients = 64;
constexpr int kIdle = 1000;

int countEntries(const char* dir) {
    return int(QDir(QString::fromLatin1(dir))
                   .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                   .size());
}

long residentKiB() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLong() * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Usage {
    int threads = countEntries("/proc/self/task");
    int fds = countEntries("/proc/self/fd");
    long rssKiB = residentKiB();
};

// While it lives, diagnostic lines go nowhere: hundreds of thousands of them
// would only fill the test log. Failures still reach the log.
class QuietOutput : public ::testing::EmptyTestEventListener {
public:
    QuietOutput() : saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
        ::testing::UnitTest::GetInstance()->listeners().Append(this);
    }
    ~QuietOutput() override {
        ::testing::UnitTest::GetInstance()->listeners().Release(this);
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (result.failed())
            ::dprintf(saved_, "%s:%d: Failure\n%s\n", result.file_name(), result.line_number(),
                      result.summary());
    }

private:
    int saved_;
};

class HTTPLoadTest : public ::testing::Test {
protected:
    HTTPLoadTest() {
        env.defaults->set("lastConnectedDeviceUUID", QStringLiteral("AA:00"));
        controller = std::make_unique<DeskController>(*env.defaults, *env.bridgeSettings);
        EXPECT_TRUE(spinUntil([&] {
            return controller->connectionState() == ConnectionState::connected &&
                   controller->standSecs() == 100;
        }));
        server.start(*controller);
        EXPECT_TRUE(spinUntil([&] { return server.port() != 0; }));
        // The tests count and limit the process's descriptors: no write of the
        // settings file may hold one meanwhile.
        env.defaults->synchronize();
    }

    // Sends `requests` requests of GET /v1/info from `clients` threads, one
    // connection each; gives the number of wrong answers.
    int load(int requests, int clients) {
        const quint16 port = server.port();
        std::atomic<int> next = 0;
        std::atomic<int> wrong = 0;
        std::atomic<int> finished = 0;
        const QByteArray request = "GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&] {
                while (next.fetch_add(1) < requests) {
                    const Reply reply = parseReply(exchangeBlocking(port, {{request}}, false));
                    const QJsonObject info = QJsonDocument::fromJson(reply.body).object();
                    if (reply.status != 200 || !info.value("connected").toBool()) ++wrong;
                }
                ++finished;
            });
        }
        // A real event loop: the server's reads wait for the main thread.
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (finished == clients) loop.quit();
        });
        poll.start(10);
        loop.exec();
        for (std::thread& thread : threads) thread.join();
        return wrong;
    }

    // Waits until the server has closed every connection it accepted.
    void settle(const Usage& before) {
        spinUntil([&] { return Usage().fds <= before.fds; }, 30s);
        drain();
    }

    Environment env;
    ClientRegistry registry{*env.defaults};
    std::unique_ptr<DeskController> controller;
    // Room for all of the idle connections at once and the client answered
    // meanwhile: what the server does when there are more is a test of its own.
    HTTPServer server{registry, 0, HTTPServer::kRequestTimeLimit, kIdle + 1};
};

TEST_F(HTTPLoadTest, ManyConcurrentClientsLeaveNothingBehind) {
    QuietOutput quiet;
    // A first round brings every lazily made thread and pool to its size.
    ASSERT_EQ(load(2'000, kClients), 0);
    const Usage start;
    settle(start);

    EXPECT_EQ(load(kRequests, kClients), 0);
    settle(start);
    const Usage end;
    EXPECT_EQ(end.threads, start.threads);
    EXPECT_EQ(end.fds, start.fds);
    // A leak of even 100 bytes per request would show as 10 MB.
    if (kMeasureMemory) {
        EXPECT_LT(end.rssKiB - start.rssKiB, 4 * 1024);
    }
}

TEST_F(HTTPLoadTest, IdleConnectionsNeitherBlockOthersNorOutstayTheLimit) {
    QuietOutput quiet;
    const Usage start;
    std::vector<int> idle;
    QElapsedTimer sinceConnect;
    sinceConnect.start();
    for (int i = 0; i < kIdle; ++i) {
        const int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    ASSERT_TRUE(
        spinUntil([&] { return Usage().fds >= start.fds + 2 * kIdle; }, 30s))  // all accepted
        << Usage().fds - start.fds << " descriptors more than at the start";

    // A new client is answered while all of them are still open.
    const Reply reply = exchange(server.port(), {{"GET /v1/ready HTTP/1.1\r\n\r\n"}});
    EXPECT_EQ(reply.body, R"({"ok":true})");
    char byte;
    for (const int fd : idle) ASSERT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "closed early";

    // At the time limit each is closed without a byte of reply.
    std::atomic<int> closedQuietly = 0;
    std::atomic<bool> done = false;
    std::thread reader([&] {
        for (const int fd : idle) {
            timeval timeout{60, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            if (::recv(fd, &byte, 1, 0) == 0) ++closedQuietly;
            ::close(fd);
        }
        done = true;
    });
    spinUntil([&] { return done.load(); }, 90s);
    reader.join();
    EXPECT_EQ(closedQuietly, kIdle);
    EXPECT_GE(sinceConnect.elapsed(), 9000);  // not before the limit of 10 s
    settle(start);
    EXPECT_EQ(Usage().fds, start.fds);
}

TEST_F(HTTPLoadTest, AClientWaitsWhileDescriptorsAreUsedUpAndIsAnsweredAfter) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks of this build open a pipe to test whether
    // memory is readable; with no descriptor left they report sound objects as bad.
    GTEST_SKIP() << "needs descriptors of its own under the sanitizers";
#endif
    PrintedLines lines;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // From here on no descriptor can be opened, so the server cannot accept.
    const int lowestFree = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    ::close(lowestFree);
    rlimit usedUp = saved;
    usedUp.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usedUp), 0);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    const QByteArray request = "GET /v1/ready HTTP/1.1\r\n\r\n";
    (void)::send(client, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    const bool refused =
        spinUntil([&] { return !lines.starting("[HTTPServer] accept failed: ").isEmpty(); });
    spinFor(1s);  // the server waits between tries instead of spinning on the queued client
    const qsizetype tries = lines.starting("[HTTPServer] accept failed: ").size();
    ::setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_TRUE(connected);
    ASSERT_TRUE(refused);
    EXPECT_LE(tries, 20);
    auto reading = std::async(std::launch::async, readToEnd, client, 30s);
    spinUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }, 30s);
    ::close(client);
    EXPECT_EQ(parseReply(reading.get()).body, R"({"ok":true})");
}

}  // namespace
