/*
 * Tests the desk library's C interface against simulated desks held by an in-process adapter. The
 * cases cover connecting and scanning, error texts returned through a char** out-parameter, calls
 * on released or unknown handles, waits with a tolerance, cancelling, move pulse timing, and the
 * copied device strings. CApiRig builds one simulated desk, adds it to an adapter, connects
 * through clib::connectWithAdapter and keeps any error text; its destructor disconnects the
 * handle. Tests pass each filled error pointer through take, which copies the text and frees it.
 * Waits run on their own threads while the main thread polls the frames the simulator has
 * received, so that injected height reports land at a known point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <thread>
#include <tuple>

#include "CApiScenario.h"
#include "DeskTestSupport.h"
#include "bridge/clib/Internal.h"
#include "helmor.h"

namespace helmor::testing {
namespace {

using namespace std::chrono_literals;
using desksim::SimDesk;

// A null err becomes "", so a success can be checked by comparing against the empty string.
// yaasa_free_string is called in both cases; the test further down checks that it accepts null.
std::string take(char* err) {
    std::string text = err ? err : "";
    yaasa_free_string(err);
    return text;
}

// A simulated desk behind a desk handle of the C interface.
class CApiRig {
public:
    // The faults are set on the simulator before the desk is added and connected, so they already
    // apply to the connect. A handle of 0 means the connect failed, and error then holds the
    // reason.
    explicit CApiRig(desksim::Faults faults = {}) : sim(fastDeskConfig()) {
        sim.setFaults(faults);
        adapter.add(sim);
        char* err = nullptr;
        handle = clib::connectWithAdapter(adapter, sim.config().address.c_str(), 0, &err);
        error = take(err);
    }
    ~CApiRig() { yaasa_disconnect(handle); }

    std::vector<std::uint8_t> opcodes() const { return opcodesWritten(sim); }
    std::vector<desksim::WrittenFrame> framesWith(std::uint8_t opcode) const {
        return framesWritten(sim, opcode);
    }
    // Polls every 5 ms until the desk has received at least one frame with this opcode, then
    // injects a height report in millimetres. There is no time-out: if the frame never comes, this
    // loops forever.
    void injectAfterFirst(std::uint8_t opcode, int mm) {
        while (framesWith(opcode).empty()) std::this_thread::sleep_for(5ms);
        sim.inject(SimDesk::heightReport(mm));
    }

    SimDesk sim;
    desksim::InProcessAdapter adapter;
    unsigned long handle = 0;
    std::string error;
};

TEST(CApi, EndToEndOverTheInProcessAdapter) {
    SimDesk sim(fastDeskConfig());
    desksim::InProcessAdapter adapter;
    adapter.add(sim);
    // The scenario gets a function that connects, the desk's config, and a counter of frames with
    // opcode 0x2B written to the simulator.
    runCApiScenario(
        [&](char** err) {
            return clib::connectWithAdapter(adapter, sim.config().address.c_str(), 0, err);
        },
        sim.config(), [&] { return framesWritten(sim, 0x2B).size(); });
}

TEST(CApi, ConnectFailuresReturnNoHandle) {
    desksim::InProcessAdapter adapter;
    char* err = nullptr;
    EXPECT_EQ(clib::connectWithAdapter(adapter, "C0:FF:EE:00:00:09", 0, &err), 0u);
    EXPECT_EQ(take(err), "no simulated desk at C0:FF:EE:00:00:09");
    // A null address is treated as an empty string, which shows up in the error text.
    EXPECT_EQ(clib::connectWithAdapter(adapter, nullptr, 0, &err), 0u);  // NULL reads as ""
    EXPECT_EQ(take(err), "no simulated desk at ");
    // A null error pointer is accepted and still yields handle 0.
    EXPECT_EQ(clib::connectWithAdapter(adapter, "x", 0, nullptr), 0u);

    // The bridge entry points refuse a base URL they cannot use, whichever adapter is built in.
    EXPECT_EQ(yaasa_connect_bridge("ftp://bridge", "key", "AA", 0, &err), 0u);
    EXPECT_NE(take(err), "");
    EXPECT_EQ(yaasa_connect_bridge(nullptr, nullptr, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(yaasa_scan_bridge("ftp://bridge", nullptr, 0, nullptr, nullptr, &err), -1);
    EXPECT_NE(take(err), "");
}

TEST(CApi, ScanReportsEveryDeskWithTheCallersPointer) {
    SimDesk one(fastDeskConfig());
    auto config = fastDeskConfig();
    config.address = "C0:FF:EE:00:00:02";
    config.name = "Second Desk";
    SimDesk two(config);
    desksim::InProcessAdapter adapter;
    // The RSSI given when adding each desk is what the scan reports, in the order the desks were
    // added.
    adapter.add(one, -40);
    adapter.add(two, -71);

    struct Found {
        std::string address, name;
        short rssi;
    };
    std::vector<Found> found;
    auto cb = [](const char* address, short rssi, const char* name, void* user) {
        static_cast<std::vector<Found>*>(user)->push_back({address, name, rssi});
    };
    // err starts as a non-null value, so the check below proves that a successful scan writes
    // nullptr into it.
    char* err = reinterpret_cast<char*>(1);
    EXPECT_EQ(clib::scanWithAdapter(adapter, 1, cb, &found, &err), 0);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].address, "C0:FF:EE:00:00:01");
    EXPECT_EQ(found[0].name, "Yaasa Desk");
    EXPECT_EQ(found[0].rssi, -40);
    EXPECT_EQ(found[1].name, "Second Desk");
    EXPECT_EQ(found[1].rssi, -71);
    // With a null callback, user pointer and error pointer, the scan still returns 0.
    EXPECT_EQ(clib::scanWithAdapter(adapter, 1, nullptr, nullptr, nullptr),
              0);  // NULL callback skipped
}

// Exceptions from deep inside never cross the C boundary.
class ThrowingAdapter : public Adapter {
public:
    // Both entry points throw: one a std::bad_alloc, one a std::runtime_error. The expected texts
    // show the exception's what() after "internal error: ", and return values of 0 and -1.
    Result<Connected> connect(const std::string&, Duration) override { throw std::bad_alloc(); }
    Error scan(Duration, const ScanCallback&) override { throw std::runtime_error("boom"); }
};

TEST(CApi, ExceptionsBecomeErrorTexts) {
    ThrowingAdapter adapter;
    char* err = nullptr;
    EXPECT_EQ(clib::connectWithAdapter(adapter, "a", 0, &err), 0u);
    EXPECT_EQ(take(err), "internal error: std::bad_alloc");
    EXPECT_EQ(clib::scanWithAdapter(adapter, 0, nullptr, nullptr, &err), -1);
    EXPECT_EQ(take(err), "internal error: boom");
    EXPECT_EQ(clib::scanWithAdapter(adapter, 0, nullptr, nullptr, nullptr), -1);
}

void noHeight(double, void*) {}
void noStats(long long, long long, void*) {}

// Every function that takes a handle, with the failure value it must return.
void checkDeadHandle(unsigned long h) {
    // Every check below is tagged with the handle number, so a failure shows which of the dead
    // handles broke it.
    SCOPED_TRACE("handle " + std::to_string(h));
    const std::string dead = "handle " + std::to_string(h) + " names no connected desk";
    char* err = nullptr;
    // out is preset to 7 and 8, so the checks after the loop prove that a failing fetch_stats
    // leaves it untouched.
    yaasa_stats out{7, 8};
    const std::pair<const char*, std::function<int(char**)>> statusCalls[] = {
        {"wait_for_height",
         [&](char** e) { return yaasa_wait_for_height(h, 800, 2, 0, noHeight, nullptr, e); }},
        {"wait_for_preset",
         [&](char** e) { return yaasa_wait_for_preset(h, 1, 0, 0, noHeight, nullptr, e); }},
        {"move_up", [&](char** e) { return yaasa_move_up(h, 0, e); }},
        {"move_down", [&](char** e) { return yaasa_move_down(h, 0, e); }},
        {"stop", [&](char** e) { return yaasa_stop(h, e); }},
        {"wake", [&](char** e) { return yaasa_wake(h, e); }},
        {"fetch_stats", [&](char** e) { return yaasa_fetch_stats(h, 0, &out, e); }},
    };
    // Each call is made once with an error pointer and once without; both must return -1. The text
    // must read "handle N names no connected desk".
    for (const auto& [name, call] : statusCalls) {
        EXPECT_EQ(call(&err), -1) << name;
        EXPECT_EQ(take(err), dead) << name;
        EXPECT_EQ(call(nullptr), -1) << name;
    }
    EXPECT_EQ(out.stand_secs, 7);
    EXPECT_EQ(out.sit_secs, 8);
    EXPECT_EQ(yaasa_current_height_mm(h, 0, &err), -1.0);
    EXPECT_EQ(take(err), dead);
    EXPECT_EQ(yaasa_current_height_mm(h, 0, nullptr), -1.0);
    // The listener calls return id 0 and the name and model calls return nullptr. The cancel and
    // disconnect calls return nothing and must simply not fail.
    EXPECT_EQ(yaasa_add_height_listener(h, noHeight, nullptr), 0u);
    EXPECT_EQ(yaasa_add_stats_listener(h, noStats, nullptr), 0u);
    EXPECT_EQ(yaasa_device_name(h), nullptr);
    EXPECT_EQ(yaasa_device_model(h), nullptr);
    yaasa_cancel_command(h);
    yaasa_disconnect(h);
}

TEST(CApi, DeadHandlesFailWithTheirFailureValue) {
    CApiRig rig;
    ASSERT_NE(rig.handle, 0u) << rig.error;
    const unsigned long released = rig.handle;
    yaasa_disconnect(released);
    yaasa_disconnect(released);  // a second release does nothing
    // The dead handles are 0, the handle just released, a number offset from it, and the largest
    // unsigned long.
    for (unsigned long h : {0UL, released, released + 1000, ~0UL}) checkDeadHandle(h);
    yaasa_free_string(nullptr);
    yaasa_cancel_listener(0);
    yaasa_cancel_listener(~0ULL);
}

TEST(CApi, FetchStatsNeedsARecord) {
    CApiRig rig;
    ASSERT_NE(rig.handle, 0u) << rig.error;
    char* err = nullptr;
    // The null out is rejected with its own text. The write fault set next then makes the request
    // itself fail.
    EXPECT_EQ(yaasa_fetch_stats(rig.handle, 0, nullptr, &err), -1);
    EXPECT_EQ(take(err), "fetch stats: out must not be NULL");
    rig.adapter.setFaults({.failWrites = true});
    yaasa_stats out{7, 8};
    EXPECT_EQ(yaasa_fetch_stats(rig.handle, 0, &out, &err), -1);
    EXPECT_EQ(take(err), "request sit/stand time: write FE61: link lost");
    EXPECT_EQ(out.stand_secs, 7) << "untouched on failure";
}

TEST(CApi, ListenersWithoutCallbackAreHarmless) {
    CApiRig rig;
    ASSERT_NE(rig.handle, 0u) << rig.error;
    const auto heightId = yaasa_add_height_listener(rig.handle, nullptr, nullptr);
    const auto statsId = yaasa_add_stats_listener(rig.handle, nullptr, nullptr);
    EXPECT_NE(heightId, 0u);
    // Ids are consecutive across height and stats listeners, so they come from one sequence.
    EXPECT_EQ(statsId, heightId + 1);
    yaasa_stats out{};
    EXPECT_EQ(yaasa_fetch_stats(rig.handle, 0, &out, nullptr), 0);
    EXPECT_EQ(yaasa_wait_for_height(rig.handle, 780, 0, 0, nullptr, nullptr, nullptr), 0);
    yaasa_cancel_listener(heightId);
    yaasa_cancel_listener(statsId);
    // Cancelling an id a second time is accepted.
    yaasa_cancel_listener(heightId);
}

TEST(CApi, DefaultToleranceIsTwoMillimetres) {
    // Only the row that must run out waits for its time-out; the match gets room for a loaded
    // machine.
    const std::tuple<int, long long, std::string> cases[] = {
        {822, 10'000, ""},
        {823, 500, "desk did not reach 820.0 mm after 500ms"},
    };
    for (const auto& [reported, timeoutMs, want] : cases) {
        CApiRig rig({.silent = true});
        ASSERT_NE(rig.handle, 0u) << rig.error;
        // The injection waits for the first 0x1B frame, that is, until the wait has started, so
        // the report arrives while the wait is running.
        std::thread desk([&] { rig.injectAfterFirst(0x1B, reported); });
        char* err = nullptr;
        const int result =
            yaasa_wait_for_height(rig.handle, 820, 0, timeoutMs, nullptr, nullptr, &err);
        desk.join();
        EXPECT_EQ(result, want.empty() ? 0 : -1) << reported;
        EXPECT_EQ(take(err), want) << reported;
    }
}

TEST(CApi, CancelReachesTheLatestWaitOnAHandle) {
    CApiRig rig({.silent = true});
    ASSERT_NE(rig.handle, 0u) << rig.error;
    char* firstErr = nullptr;
    char* laterErr = nullptr;
    // laterResult starts at 0, so the later check for -1 proves the later wait stored its failure.
    int firstResult = -1, laterResult = 0;
    std::thread firstWait([&] {
        firstResult =
            yaasa_wait_for_height(rig.handle, 900, 2, 20'000, nullptr, nullptr, &firstErr);
    });
    while (rig.framesWith(0x1B).empty()) std::this_thread::sleep_for(5ms);
    // The later wait replaces the first one's entry; the first must not take it away when it ends.
    std::thread laterWait([&] {
        laterResult =
            yaasa_wait_for_height(rig.handle, 1000, 2, 20'000, nullptr, nullptr, &laterErr);
    });
    // The connect's wake and the first wait's three came before; a fifth means the later wait
    // has stored its entry.
    while (rig.framesWith(0x00).size() < 5) std::this_thread::sleep_for(5ms);
    // 900 is within 2 mm of the first target but 100 mm short of the later one's 1000.
    rig.sim.inject(SimDesk::heightReport(900));  // ends the first wait only
    firstWait.join();
    EXPECT_EQ(firstResult, 0);
    EXPECT_EQ(take(firstErr), "");
    // The later wait has a 20 s time-out, so ending within 5 s shows the cancel reached it.
    const auto cancelled = Clock::now();
    yaasa_cancel_command(rig.handle);
    laterWait.join();
    EXPECT_LT(Clock::now() - cancelled, 5s);
    EXPECT_EQ(laterResult, -1);
    EXPECT_EQ(take(laterErr), "move cancelled");
}

// A released handle reaches nothing: a wait still running on its old desk
// goes on to its own end.
TEST(CApi, CancelAfterDisconnectDoesNothing) {
    CApiRig rig({.silent = true});
    ASSERT_NE(rig.handle, 0u) << rig.error;
    char* err = nullptr;
    int result = 0;
    std::thread wait(
        [&] { result = yaasa_wait_for_height(rig.handle, 900, 2, 1500, nullptr, nullptr, &err); });
    while (rig.framesWith(0x1B).empty()) std::this_thread::sleep_for(5ms);
    // Cancelling through the released handle number does not reach the running wait. It times out
    // after 1500 ms, which the text prints as "1.5s".
    yaasa_disconnect(rig.handle);
    yaasa_cancel_command(rig.handle);
    wait.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(take(err), "desk did not reach 900.0 mm after 1.5s");
}

TEST(CApi, MovePulseTiming) {
    CApiRig rig({.silent = true});
    ASSERT_NE(rig.handle, 0u) << rig.error;
    // Clearing drops the frames from the connect, so the counts below cover this move only. A
    // duration of 0 still gives one short pulse: three 0x00 frames, the 0x01 ticks, then one 0x2B.
    rig.sim.clearWritten();
    char* err = nullptr;
    EXPECT_EQ(yaasa_move_up(rig.handle, 0, &err), 0);
    EXPECT_EQ(take(err), "");

    const auto wakes = rig.framesWith(0x00);
    const auto moves = rig.framesWith(0x01);
    const auto stops = rig.framesWith(0x2B);
    ASSERT_EQ(wakes.size(), 3u);
    ASSERT_EQ(stops.size(), 1u);
    // Ticks at 200 and 400 ms; a heavily loaded machine may fold the last one into the stop.
    ASSERT_GE(moves.size(), 2u);
    ASSERT_LE(moves.size(), 3u);
    // The first move comes at least 100 ms after the last wake. Tick k comes at least k × 200 ms
    // after the first, and the stop between 500 and 2500 ms after it.
    EXPECT_GE(moves[0].at - wakes[2].at, 100ms);
    for (std::size_t k = 1; k < moves.size(); ++k) EXPECT_GE(moves[k].at - moves[0].at, k * 200ms);
    EXPECT_GE(stops[0].at - moves[0].at, 500ms);
    EXPECT_LT(stops[0].at - moves[0].at, 2500ms);
    EXPECT_EQ(rig.opcodes().back(), 0x2B);
}

TEST(CApi, MovePulseFailures) {
    struct Case {
        const char* name;
        desksim::InProcessFaults faults;
        std::string want;
        std::size_t stops;
    };
    // A failed wake sends no stop. A failing 0x02 move, on its first send or (in the row named
    // "re-sent move fails") a later one, still sends one stop. A failing stop records no 0x2B
    // frame, so 0 are seen.
    const Case cases[] = {
        {"wake fails", {.failOpcode = 0x00}, "wake: wake: write FE61: link lost", 0},
        {"first move fails", {.failOpcode = 0x02}, "write FE61: link lost", 1},
        {"re-sent move fails",
         {.failOpcode = 0x02, .failOpcodeAfter = 1},
         "write FE61: link lost",
         1},
        {"stop fails", {.failOpcode = 0x2B}, "write FE61: link lost", 0},
    };
    for (const auto& c : cases) {
        CApiRig rig({.silent = true});
        ASSERT_NE(rig.handle, 0u) << rig.error;
        rig.sim.clearWritten();
        rig.adapter.setFaults(c.faults);
        char* err = nullptr;
        EXPECT_EQ(yaasa_move_down(rig.handle, 300, &err), -1) << c.name;
        EXPECT_EQ(take(err), c.want) << c.name;
        EXPECT_EQ(rig.framesWith(0x2B).size(), c.stops) << c.name;
    }
}

TEST(CApi, DeviceNameAndModelAreCopies) {
    CApiRig rig;
    ASSERT_NE(rig.handle, 0u) << rig.error;
    // Each call returns a new string that the caller frees with yaasa_free_string, including the
    // second name copy below.
    char* name = yaasa_device_name(rig.handle);
    char* model = yaasa_device_model(rig.handle);
    ASSERT_NE(name, nullptr);
    ASSERT_NE(model, nullptr);
    EXPECT_STREQ(name, "Yaasa Desk");
    EXPECT_STREQ(model, "DESK 1200");
    char* again = yaasa_device_name(rig.handle);
    EXPECT_NE(again, name) << "a new copy every call";
    yaasa_free_string(again);
    yaasa_free_string(name);
    yaasa_free_string(model);
}

}  // namespace
}  // namespace helmor::testing
