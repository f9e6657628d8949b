// The BlueZ transport against desksim-bluez (see CMakeLists.txt for the desks
// the fake serves: one per fault).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <unistd.h>
#include <csignal>
#include <cstdio>

#include "BluezTestSupport.h"
#include "SimDesk.h"
#include "desk/DirectAdapter.h"
#include "desk/bluez/BluezManager.h"

using namespace bluez_test;
using helmor::Bytes;

namespace {

const std::string kDesk = "C0:FF:EE:00:00:01";
const std::string kNoFe62 = "C0:FF:EE:00:00:02";
const std::string kNo180A = "C0:FF:EE:00:00:03";
const std::string kHangs = "C0:FF:EE:00:00:04";
const std::string kDeaf = "C0:FF:EE:00:00:05";
const std::string kDrops = "C0:FF:EE:00:00:06";
const std::string kUnseen = "C0:FF:EE:00:00:07";  // appears only during discovery
const std::string kNoLink = "C0:FF:EE:00:00:08";
const std::string kSeenLate = "C0:FF:EE:00:00:09";      // unknown, seen 4 s into discovery, hangs
const std::string kWriteRefused = "C0:FF:EE:00:00:0A";  // FE61 answers "Not connected"
const std::string kNotADesk = "C0:FF:EE:00:00:99";
const std::string kAbsent = "C0:FF:EE:00:00:77";  // served by nobody
const std::string kAbsentError =
    "no peripheral with identifier " + kAbsent + " — has it been seen by a recent scan?";

const Bytes kWakeFrame = {0xF1, 0xF1, 0x00, 0x00, 0x00, 0x7E};

struct Sighting {
    std::string name;
    std::int16_t rssi;
    std::string thread;
};

// Owned by the test's callback for as long as bt_queue may still call it.
struct Sightings {
    std::mutex mu;
    std::multimap<std::string, Sighting> byAddress;
};

helmor::ScanCallback recordInto(std::shared_ptr<Sightings> seen) {
    return [seen](const std::string& address, const std::string& name, std::int16_t rssi) {
        std::lock_guard lock(seen->mu);
        seen->byAddress.emplace(address, Sighting{name, rssi, threadName()});
    };
}

helmor::Result<helmor::Connected> connect(const std::string& address,
                                          helmor::Duration timeout = 5s) {
    return helmor::directAdapter().connect(address, timeout);
}

TEST(BluezScan, ReportsEveryAdvertisementOfDesksOnBtQueue) {
    auto seen = std::make_shared<Sightings>();
    ASSERT_FALSE(helmor::directAdapter().scan(1300ms, recordInto(seen)));

    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->byAddress.count(kNotADesk), 0u) << "a device without FE60 was reported";
    auto [first, last] = seen->byAddress.equal_range(kUnseen);
    EXPECT_GE(std::distance(first, last), 2) << "repeated advertisements are reported, not dropped";
    for (auto it = first; it != last; ++it) {
        EXPECT_EQ(it->second.name, "Scan Desk");
        EXPECT_NEAR(it->second.rssi, -48, 2);
    }
    for (const auto& [address, s] : seen->byAddress) EXPECT_EQ(s.thread, "bt_queue") << address;
}

TEST(BluezScan, SecondScanAtTheSameTimeFailsAtOnce) {
    auto running = std::make_shared<std::promise<void>>();
    auto signalled = std::make_shared<std::atomic<bool>>(false);
    auto started = running->get_future();
    auto first = std::async(std::launch::async, [running, signalled] {
        return helmor::directAdapter().scan(1500ms,
                                            [running, signalled](auto&, auto&, std::int16_t) {
                                                if (!signalled->exchange(true))
                                                    running->set_value();
                                            });
    });
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);

    const auto start = Clock::now();
    auto second = helmor::directAdapter().scan(1500ms, nullptr);
    EXPECT_EQ(second.text(), "scan already in progress");
    EXPECT_LT(secondsSince(start), 1.0);

    EXPECT_FALSE(first.get());
    EXPECT_FALSE(helmor::directAdapter().scan(100ms, nullptr))
        << "the first scan left its state behind";
}

// A result may be in delivery on bt_queue when the scan ends. Ending the scan
// waits for it, so a caller may free what its callback uses once the scan
// has returned.
TEST(BluezScan, EndingAScanWaitsForTheResultInDelivery) {
    auto& manager = helmor::bluez::BluezManager::get();
    ASSERT_FALSE(manager.ensureEnabled());
    struct Delivery {
        std::promise<void> entered;
        std::atomic<bool> first{true}, done{false};
    };
    auto delivery = std::make_shared<Delivery>();
    ASSERT_FALSE(manager.beginScan([delivery](auto&, auto&, std::int16_t) {
        if (!delivery->first.exchange(false)) return;
        delivery->entered.set_value();
        std::this_thread::sleep_for(500ms);
        delivery->done = true;
    }));
    OtherDiscoverer advertising;
    ASSERT_EQ(delivery->entered.get_future().wait_for(5s), std::future_status::ready);

    manager.endScan();
    EXPECT_TRUE(delivery->done) << "the scan ended while its callback was still running";
}

TEST(BluezConnect, RejectsMalformedAddresses) {
    const struct {
        std::string address;
        std::string error;
    } cases[] = {
        {"C0:FF", "parse address \"C0:FF\": invalid address string: C0:FF"},
        {"", "parse address \"\": invalid address string: "},
        {"C0:FF:EE:00:00:01:",
         "parse address \"C0:FF:EE:00:00:01:\": invalid address string: C0:FF:EE:00:00:01:"},
        {"C0:FF:EE:00:00:0G",
         "parse address \"C0:FF:EE:00:00:0G\": invalid BD_ADDR: C0:FF:EE:00:00:0G"},
        {"C0-FF-EE-00-00-01",
         "parse address \"C0-FF-EE-00-00-01\": invalid BD_ADDR: C0-FF-EE-00-00-01"},
        {"C0:FF:EE:00:00:\n1",
         "parse address \"C0:FF:EE:00:00:\\n1\": invalid BD_ADDR: C0:FF:EE:00:00:\n1"},
    };
    for (const auto& c : cases) {
        auto result = connect(c.address);
        EXPECT_EQ(result.error.text(), c.error);
        EXPECT_FALSE(result.value.connection);
    }
}

// The manager is made before a test starts threads of its own: sdbus-c++ makes
// a static helper connection on first use, out of ThreadSanitizer's sight, and
// a test thread polling the fake meanwhile would look like a race. Also, the
// adapter has been seen powered, once and for all.
class BluezRediscover : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(helmor::bluez::BluezManager::get().ensureEnabled()); }
};

// BlueZ forgets an unpaired desk soon after it last saw it, so a desk remembered
// from an earlier run is looked for by discovery before the connect goes on.
TEST_F(BluezRediscover, DeskUnknownToBluezIsFoundAndConnects) {
    auto result = connect(kUnseen);
    ASSERT_FALSE(result.error) << result.error.text();
    EXPECT_EQ(result.value.info.deviceName, "Scan Desk");
    EXPECT_FALSE(fakeDiscovering()) << "the connect left its discovery running";
    (void)result.value.connection->disconnect();
}

// The look-out lasts as long as the connect's time-out, but never over 10 s.
// The error names the address in BlueZ's form whatever the caller's case.
TEST_F(BluezRediscover, AbsentDeskFailsAfterTheWindowAndDiscoveryStops) {
    const struct {
        std::string address;
        helmor::Duration timeout;
        double minSeconds, maxSeconds;
    } cases[] = {{"c0:ff:ee:00:00:77", 1s, 0.99, 4.0}, {kAbsent, 30s, 9.99, 14.0}};
    std::vector<std::future<void>> runs;
    for (const auto& c : cases) {
        runs.push_back(std::async(std::launch::async, [&c] {
            const auto start = Clock::now();
            auto result = connect(c.address, c.timeout);
            const double took = secondsSince(start);
            EXPECT_EQ(result.error.text(), kAbsentError);
            EXPECT_FALSE(result.value.connection);
            EXPECT_GE(took, c.minSeconds);
            EXPECT_LT(took, c.maxSeconds);
        }));
    }
    for (auto& r : runs) r.get();
    EXPECT_FALSE(fakeDiscovering());
}

// A connect that looks for its desk while a scan runs shares the scan's
// discovery and leaves it to the scan.
TEST_F(BluezRediscover, ConnectDuringAScanLeavesTheScansDiscoveryRunning) {
    auto scan =
        std::async(std::launch::async, [] { return helmor::directAdapter().scan(4s, nullptr); });
    ASSERT_TRUE(holdsWithin(5000ms, fakeDiscovering));

    EXPECT_EQ(connect(kAbsent, 1s).error.text(), kAbsentError);
    EXPECT_TRUE(fakeDiscovering()) << "the connect stopped the scan's discovery";
    EXPECT_FALSE(scan.get());
    EXPECT_FALSE(fakeDiscovering());
}

// A scan that starts while a connect looks for its desk runs as usual and
// leaves the discovery to the connect when it ends.
TEST_F(BluezRediscover, ScanDuringAConnectsLookOutWorks) {
    auto conn = std::async(std::launch::async, [] { return connect(kAbsent, 4s); });
    ASSERT_TRUE(holdsWithin(5000ms, fakeDiscovering));

    auto seen = std::make_shared<Sightings>();
    EXPECT_FALSE(helmor::directAdapter().scan(700ms, recordInto(seen)));
    {
        std::lock_guard lock(seen->mu);
        EXPECT_GT(seen->byAddress.count(kUnseen), 0u);
    }
    EXPECT_TRUE(fakeDiscovering()) << "the scan stopped the connect's discovery";
    EXPECT_EQ(conn.get().error.text(), kAbsentError);
    EXPECT_FALSE(fakeDiscovering());
}

// Bluetooth switched off after it had been on: discovery cannot start, and
// the caller learns why instead of waiting for nothing.
TEST_F(BluezRediscover, DiscoveryThatCannotStartFailsWithItsCause) {
    {
        auto bus = sdbus::createSystemBusConnection();
        auto adapter = sdbus::createProxy(*bus, "org.bluez", "/org/bluez/hci0");
        adapter->setProperty("Powered").onInterface("org.bluez.Adapter1").toValue(false);
    }
    ASSERT_TRUE(holdsWithin(
        5000ms, [] { return !fakeFlag("/org/bluez/hci0", "org.bluez.Adapter1", "Powered"); }));

    // The second round shows that the first left no scan or discovery behind.
    const std::string notReady = "start discovery: Resource Not Ready";
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(connect(kAbsent).error.text(), notReady) << "round " << round;
        EXPECT_EQ(helmor::directAdapter().scan(300ms, nullptr).text(), notReady)
            << "round " << round;
    }
}

// Looking for the desk comes out of the connect's own time-out: a desk found
// late whose connect then hangs costs the time-out, not the time-out on top.
TEST_F(BluezRediscover, LookingForTheDeskCountsIntoTheTimeout) {
    const auto start = Clock::now();
    auto result = connect(kSeenLate, 5s);
    const double took = secondsSince(start);
    EXPECT_EQ(result.error.text(), "connect to " + kSeenLate + ": timed out after 5s");
    EXPECT_GE(took, 4.9);
    EXPECT_LT(took, 7.5) << "the look-out was added to the time-out";
}

TEST(BluezConnect, DeskSeenByAScanConnectsWhateverTheCase) {
    ASSERT_FALSE(helmor::directAdapter().scan(300ms, nullptr));
    auto result = connect("c0:ff:ee:00:00:07");
    ASSERT_FALSE(result.error) << result.error.text();
    EXPECT_EQ(result.value.info.deviceName, "Scan Desk");
    (void)result.value.connection->disconnect();
}

TEST(BluezConnect, ReadsIdentityAndPausesBeforeReturning) {
    const auto start = Clock::now();
    auto result = connect(kDesk);
    ASSERT_FALSE(result.error) << result.error.text();
    EXPECT_GE(secondsSince(start), 0.29);
    const auto& info = result.value.info;
    EXPECT_EQ(info.deviceName, "Yaasa Desk");
    EXPECT_EQ(info.manufacturer, "Yaasa");
    EXPECT_EQ(info.model, "DESK 1200");
    EXPECT_EQ(info.serial, "SN-00:00:01");
    EXPECT_EQ(info.firmwareRev, "1.4.2");
    EXPECT_EQ(info.hardwareRev, "rev B");
    EXPECT_EQ(info.softwareRev, "2.0.1");
    EXPECT_TRUE(fakeConnected(kDesk));

    EXPECT_FALSE(result.value.connection->disconnect());
    EXPECT_TRUE(fakeDisconnectsWithin(kDesk, 5000ms));
}

// Disconnect returns while BlueZ keeps the link for 2 s, and a Connect in that
// time answers at once on the dying link. The next connect waits for the old
// link to go and makes a new one, which stays.
void connectGetsALinkOfItsOwn() {
    auto result = connect(kDesk);
    ASSERT_FALSE(result.error) << result.error.text();
    std::this_thread::sleep_for(2500ms);  // past the old link's end
    EXPECT_TRUE(fakeConnected(kDesk)) << "the connect took over the dying link";
    EXPECT_FALSE(result.value.connection->writeCommand(kWakeFrame));
    (void)result.value.connection->disconnect();
}

TEST(BluezConnect, ReconnectRightAfterDisconnectGetsALinkOfItsOwn) {
    for (int round = 0; round < 2; ++round) {
        auto result = connect(kDesk);
        ASSERT_FALSE(result.error) << "round " << round << ": " << result.error.text();
        EXPECT_FALSE(result.value.connection->disconnect());
    }
    connectGetsALinkOfItsOwn();
}

// The same for a link another program let go of just before (a program
// started right after its previous run): nothing says that link is dying, so
// the connect gives a link it did not make time to go before it connects.
TEST(BluezConnect, ConnectAfterAnotherProgramLetGoGetsALinkOfItsOwn) {
    FakeControl fake;
    fake.connect(kDesk);
    ASSERT_TRUE(holdsWithin(2000ms, [] {
        return fakeFlag(devicePath(kDesk), "org.bluez.Device1", "ServicesResolved");
    }));
    fake.disconnect(kDesk);
    connectGetsALinkOfItsOwn();
}

// A link another program keeps is shared once the wait for it is over.
TEST(BluezConnect, LinkAnotherProgramKeepsIsShared) {
    FakeControl fake;
    fake.connect(kDesk);
    const auto start = Clock::now();
    auto result = connect(kDesk, 10s);
    ASSERT_FALSE(result.error) << result.error.text();
    EXPECT_GE(secondsSince(start), 2.9);
    EXPECT_FALSE(result.value.connection->writeCommand(kWakeFrame));
    (void)result.value.connection->disconnect();
    EXPECT_TRUE(fakeDisconnectsWithin(kDesk, 5000ms));
}

// Waiting for the old link is part of the connect's time-out.
TEST(BluezConnect, OldLinkThatOutlastsTheTimeoutFailsTheConnect) {
    auto first = connect(kDesk);
    ASSERT_FALSE(first.error) << first.error.text();
    EXPECT_FALSE(first.value.connection->disconnect());
    auto second = connect(kDesk, 500ms);
    EXPECT_EQ(second.error.text(), "connect to " + kDesk + ": timed out after 500ms");
}

TEST(BluezConnect, DeskWithoutDeviceInformationHasEmptyIdentity) {
    auto result = connect(kNo180A);
    ASSERT_FALSE(result.error) << result.error.text();
    const auto& info = result.value.info;
    EXPECT_EQ(info.deviceName, "Yaasa Desk");
    for (const auto* text : {&info.manufacturer, &info.model, &info.serial, &info.firmwareRev,
                             &info.hardwareRev, &info.softwareRev})
        EXPECT_EQ(*text, "");
    (void)result.value.connection->disconnect();
}

TEST(BluezConnect, DeskWithoutFe62FailsAndIsDisconnected) {
    auto result = connect(kNoFe62);
    EXPECT_EQ(result.error.text(), "FE62 (response) characteristic not found");
    EXPECT_FALSE(result.value.connection);
    EXPECT_TRUE(fakeDisconnectsWithin(kNoFe62, 5000ms));
}

// Connect answered, but no usable link behind it.
TEST(BluezConnect, ConnectWithoutALinkFails) {
    const struct {
        std::string address;
        std::string error;
    } cases[] = {
        {kDrops, "connect to " + kDrops + ": disconnected"},
        {kNoLink, "connect to " + kNoLink + ": peripheral did not enter connected state"},
    };
    for (const auto& c : cases) {
        auto result = connect(c.address);
        EXPECT_EQ(result.error.text(), c.error);
        EXPECT_FALSE(result.value.connection);
    }
}

// A connect that never answers costs the time-out plus at most the 5 s grace.
TEST(BluezConnect, HangingConnectIsCancelledAfterTheTimeout) {
    const struct {
        std::string address;
        std::string error;
        double minSeconds, maxSeconds;
    } cases[] = {
        // The fake fails a pending Connect when the cancel (Disconnect) arrives.
        {kHangs, "connect to " + kHangs + ": timed out after 1s", 1.0, 5.0},
        // This one ignores the cancel too.
        {kDeaf, "connect to " + kDeaf + ": timed out after 1s (no disconnect after cancel)", 6.0,
         9.0},
    };
    std::vector<std::future<void>> runs;
    for (const auto& c : cases) {
        runs.push_back(std::async(std::launch::async, [&c] {
            const auto start = Clock::now();
            auto result = connect(c.address, 1s);
            const double took = secondsSince(start);
            EXPECT_EQ(result.error.text(), c.error);
            EXPECT_GE(took, c.minSeconds) << c.address;
            EXPECT_LT(took, c.maxSeconds) << c.address;
        }));
    }
    for (auto& r : runs) r.get();
}

// A desk connected through the transport whose link is then lost: it went out
// of range. A lost link never frees the send buffer, so a write waits for the
// link to come back, for 10 s at the most.
class BluezLostLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(desk.error) << desk.error.text();
        fake.setAway(kDesk, true);
        ASSERT_TRUE(fakeDisconnectsWithin(kDesk, 5000ms));
    }
    helmor::Error write() { return desk.value.connection->writeCommand(kWakeFrame); }

    helmor::Result<helmor::Connected> desk = connect(kDesk);
    FakeControl fake;
};

TEST_F(BluezLostLink, WriteWaitsForTheLinkThenFails) {
    const auto start = Clock::now();
    EXPECT_EQ(write().text(), "WriteCommand: timed out waiting for buffer space");
    EXPECT_GE(secondsSince(start), 9.9);
    EXPECT_LT(secondsSince(start), 14.0);
}

TEST_F(BluezLostLink, WriteGoesOutOnceTheLinkIsBack) {
    const std::size_t wakesBefore = fake.written(kDesk, 0x00);
    auto writing = std::async(std::launch::async, [this] { return write(); });
    EXPECT_EQ(writing.wait_for(500ms), std::future_status::timeout) << "wrote onto no link";
    fake.setAway(kDesk, false);
    fake.connect(kDesk);  // another program brings the link back
    EXPECT_FALSE(writing.get());
    EXPECT_EQ(fake.written(kDesk, 0x00), wakesBefore + 1);
}

// BlueZ's GATT client answers "Not connected" once it has lost the link.
TEST(BluezConnection, WriteAnsweredNotConnectedFails) {
    auto result = connect(kWriteRefused);
    ASSERT_FALSE(result.error) << result.error.text();
    EXPECT_EQ(result.value.connection->writeCommand(kWakeFrame).text(), "Not connected");
    (void)result.value.connection->disconnect();
}

TEST(BluezConnection, WritesReachTheDeskAndNotificationsComeBackOnBtQueue) {
    auto result = connect(kDesk);
    ASSERT_FALSE(result.error) << result.error.text();
    auto& conn = *result.value.connection;

    // A value already on its way may still be delivered after the callback
    // was replaced, so the callback owns what it touches.
    struct Received {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::pair<Bytes, std::string>> values;
    };
    auto received = std::make_shared<Received>();
    ASSERT_FALSE(conn.enableNotifications([received](const Bytes& v) {
        std::lock_guard lock(received->mu);
        received->values.emplace_back(v, threadName());
        received->cv.notify_all();
    }));
    ASSERT_FALSE(conn.writeCommand(kWakeFrame));

    std::unique_lock lock(received->mu);
    ASSERT_TRUE(received->cv.wait_for(lock, 5s, [&] { return !received->values.empty(); }))
        << "no FE62 value after a wake";
    EXPECT_EQ(received->values.front().first, desksim::SimDesk::heightReport(720));
    EXPECT_EQ(received->values.front().second, "bt_queue");
    lock.unlock();

    EXPECT_FALSE(conn.enableNotifications(nullptr));
    (void)conn.disconnect();
}

}  // namespace

namespace {

// Standard error into a file while it lives.
class CapturedStderr {
public:
    CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~CapturedStderr() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    std::string text() const {
        std::string all;
        char buffer[4096];
        for (off_t at = 0;;) {
            const auto n = ::pread(::fileno(file_), buffer, sizeof buffer, at);
            if (n <= 0) return all;
            all.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }

private:
    std::FILE* file_;
    int saved_;
};

}  // namespace

// A bus that goes away (the system's D-Bus restarted) ends the loop on bt_queue with an
// error; with it end all Bluetooth callbacks, so the failure must leave a trace.
TEST(BluezManagerLoop, AnEndedEventLoopSaysWhy) {
    ASSERT_FALSE(helmor::bluez::BluezManager::get().ensureEnabled());
    const auto busPid = [] {
        auto bus = sdbus::createSystemBusConnection();
        auto proxy = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        std::uint32_t pid = 0;
        proxy->callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string("org.freedesktop.DBus"))
            .storeResultsTo(pid);
        return static_cast<pid_t>(pid);
    }();
    ASSERT_GT(busPid, 0);
    CapturedStderr captured;
    ASSERT_EQ(::kill(busPid, SIGTERM), 0);
    const std::string expected =
        "[BluezManager] D-Bus event loop ended: [org.freedesktop.DBus.Error.Disconnected]";
    EXPECT_TRUE(holdsWithin(10s, [&] {
        return captured.text().find(expected) != std::string::npos;
    })) << captured.text();
}
