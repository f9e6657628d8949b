// libhelmor's C interface end to end over BlueZ: the shared scenario against a
// desk served by desksim-bluez, found by a scan first (CMakeLists.txt).
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>

#include "BluezTestSupport.h"
#include "CApiScenario.h"
#include "helmor.h"

using namespace bluez_test;

namespace {

const std::string kDesk = "C0:FF:EE:00:00:01";
const std::string kDropsLater = "C0:FF:EE:00:00:02";  // its own fake (CMakeLists.txt)

struct Found {
    std::mutex mu;
    std::set<std::string> addresses;
    std::set<std::string> names;
    std::set<std::string> threads;

    static void record(const char* address, short, const char* name, void* user) {
        auto* self = static_cast<Found*>(user);
        std::lock_guard lock(self->mu);
        self->addresses.insert(address);
        self->names.insert(name);
        self->threads.insert(threadName());
    }
};

TEST(BluezCApi, ScanFindsTheDeskAndTheWholeInterfaceWorksOverIt) {
    // Every callback has run when yaasa_scan returns: the scan stops, and the
    // fake only advertises while discovering.
    static Found found;
    char* err = nullptr;
    ASSERT_EQ(yaasa_scan(1200, &Found::record, &found, &err), 0) << (err ? err : "");
    {
        std::lock_guard lock(found.mu);
        EXPECT_EQ(found.addresses, std::set<std::string>{kDesk});
        EXPECT_EQ(found.names, std::set<std::string>{"Yaasa Desk"});
        EXPECT_EQ(found.threads, std::set<std::string>{"bt_queue"});
    }

    auto config = helmor::testing::fastDeskConfig();
    config.address = kDesk;
    FakeControl fake;
    helmor::testing::runCApiScenario([](char** e) { return yaasa_connect(kDesk.c_str(), 0, e); },
                                     config, [&] { return fake.written(kDesk, 0x2B); });
}

// A link lost after the connect is noticed by the next command: it waits for
// the link to come back and fails after 10 s, as the application's keepalive
// wake does before it reconnects.
TEST(BluezCApiDroppedLink, WakeFailsOnceTheLinkIsGone) {
    char* err = nullptr;
    const unsigned long handle = yaasa_connect(kDropsLater.c_str(), 0, &err);
    ASSERT_NE(handle, 0u) << (err ? err : "");
    ASSERT_TRUE(fakeDisconnectsWithin(kDropsLater, 10000ms));

    const auto start = Clock::now();
    EXPECT_EQ(yaasa_wake(handle, &err), -1);
    EXPECT_STREQ(err, "wake: WriteCommand: timed out waiting for buffer space");
    EXPECT_GE(secondsSince(start), 9.9);
    EXPECT_LT(secondsSince(start), 14.0);
    yaasa_free_string(err);
    yaasa_disconnect(handle);
}

// Whatever bytes the caller hands in, the error text comes back as UTF-8.
TEST(BluezCApi, ErrorTextsAreUtf8) {
    char* err = nullptr;
    EXPECT_EQ(yaasa_connect("C0:FF:EE:00:00:0\xff", 0, &err), 0u);
    EXPECT_STREQ(
        err, "parse address \"C0:FF:EE:00:00:0\\xff\": invalid BD_ADDR: C0:FF:EE:00:00:0\uFFFD");
    yaasa_free_string(err);
}

}  // namespace
