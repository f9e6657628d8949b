// Handles and listener ids count from 1 for the whole process, so this test
// runs alone in its own process.
#include <gtest/gtest.h>

#include "CApiScenario.h"
#include "InProcessFront.h"
#include "bridge/clib/Internal.h"
#include "helmor.h"

namespace helmor::testing {
namespace {

// Both desks share one adapter, and handles and listener ids count separately: listener ids run 1
// to 4 across both handles and both listener kinds, while handles run 1 to 4 on their own.
TEST(CApiCounters, CountFromOneAcrossDesksAndAreNeverReused) {
    auto second = fastDeskConfig();
    second.address = "C0:FF:EE:00:00:02";
    desksim::SimDesk one(fastDeskConfig()), two(second);
    desksim::InProcessAdapter adapter;
    adapter.add(one);
    adapter.add(two);
    auto connect = [&](const desksim::SimDesk& desk) {
        return clib::connectWithAdapter(adapter, desk.config().address.c_str(), 0, nullptr);
    };

    const unsigned long a = connect(one);
    const unsigned long b = connect(two);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(yaasa_add_height_listener(a, nullptr, nullptr), 1u);
    EXPECT_EQ(yaasa_add_stats_listener(b, nullptr, nullptr), 2u);
    EXPECT_EQ(yaasa_add_height_listener(b, nullptr, nullptr), 3u);
    // Cancelling id 3 gives it back, yet the next add still gets 4.
    yaasa_cancel_listener(3);
    EXPECT_EQ(yaasa_add_height_listener(a, nullptr, nullptr), 4u) << "ids are not reused";

    yaasa_disconnect(a);
    // Handle 1 was given back by the disconnect, but reconnecting the same desk still gets 3.
    const unsigned long c = connect(one);
    EXPECT_EQ(c, 3u) << "handles are not reused";
    // A failed connect uses no handle.
    EXPECT_EQ(clib::connectWithAdapter(adapter, "nowhere", 0, nullptr), 0u);
    const unsigned long d = connect(one);
    EXPECT_EQ(d, 4u);

    // Every listener and handle still open is released here; id 3 and handle 1 were let go
    // earlier.
    for (unsigned long long id : {1ULL, 2ULL, 4ULL}) yaasa_cancel_listener(id);
    for (unsigned long h : {b, c, d}) yaasa_disconnect(h);
}

}  // namespace
}  // namespace helmor::testing
