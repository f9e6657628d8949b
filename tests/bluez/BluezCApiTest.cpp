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
    helmor::testing::runCApiScenario([](char** e) { return yaasa_connect(kDesk.c_str(), 0, e); },
                                     config);
}

}  // namespace
