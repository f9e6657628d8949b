// Adapter power states. "Powered on" fires once per process, so every case
// runs in a process of its own against a fake started for it (CMakeLists.txt).
#include <gtest/gtest.h>

#include <future>

#include "BluezTestSupport.h"
#include "desk/DirectAdapter.h"

using namespace bluez_test;

namespace {

const std::string kDisabled = "enable BLE adapter: timeout enabling CentralManager";

// Adapter present but never powered, or no adapter at all: scan and connect
// both wait 10 s and fail.
TEST(BluezPower, WithoutAPoweredAdapterScanAndConnectFailAfterTenSeconds) {
    const auto start = Clock::now();
    auto scan =
        std::async(std::launch::async, [] { return helmor::directAdapter().scan(1s, nullptr); });
    auto conn = helmor::directAdapter().connect("C0:FF:EE:00:00:01", 1s);
    EXPECT_EQ(conn.error.text(), kDisabled);
    EXPECT_EQ(scan.get().text(), kDisabled);
    EXPECT_GE(secondsSince(start), 9.9);
}

// The adapter powers on (or appears) while the caller waits.
TEST(BluezPower, AdapterPoweringOnLaterEndsTheWait) {
    const auto start = Clock::now();
    EXPECT_FALSE(helmor::directAdapter().scan(300ms, nullptr));
    EXPECT_GE(secondsSince(start), 0.9);
    auto result = helmor::directAdapter().connect("C0:FF:EE:00:00:01", 5s);
    ASSERT_FALSE(result.error) << result.error.text();
    (void)result.value.connection->disconnect();
}

}  // namespace
