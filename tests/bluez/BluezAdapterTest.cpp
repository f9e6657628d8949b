// The BlueZ transport against desksim-bluez (see CMakeLists.txt for the desks
// the fake serves: one per fault).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "BluezTestSupport.h"
#include "SimDesk.h"
#include "desk/DirectAdapter.h"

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
const std::string kNotADesk = "C0:FF:EE:00:00:99";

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

TEST(BluezConnect, UnknownDeviceFailsAtOnce) {
    const auto start = Clock::now();
    auto result = connect("c0:ff:ee:00:00:77");
    EXPECT_EQ(
        result.error.text(),
        "no peripheral with identifier C0:FF:EE:00:00:77 — has it been seen by a recent scan?");
    EXPECT_LT(secondsSince(start), 2.0);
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

// Disconnect returns before the link is down; the old link's disconnect event
// must not fail the next attempt.
TEST(BluezConnect, ReconnectRightAfterDisconnectSucceeds) {
    for (int round = 0; round < 3; ++round) {
        auto result = connect(kDesk);
        ASSERT_FALSE(result.error) << "round " << round << ": " << result.error.text();
        EXPECT_FALSE(result.value.connection->disconnect());
    }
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

TEST(BluezConnect, LinkDroppingDuringConnectFailsAsDisconnected) {
    auto result = connect(kDrops);
    EXPECT_EQ(result.error.text(), "connect to " + kDrops + ": disconnected");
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
