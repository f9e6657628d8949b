/*
 * Drives a Desk connected through an in-process adapter to a simulated desk, and checks the frames
 * it writes, the errors it returns and the listeners it calls. Each test builds a DeskRig, often
 * with a silent simulator so that no reply arrives unless the test injects one. It then clears the
 * record of written frames and reads back their opcodes and send times. Waits run on the test
 * thread while a side thread injects height reports or cancels. Table-driven cases pin the exact
 * error texts, including their wrapped prefixes and the power-cycle hint.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "DeskTestSupport.h"

namespace helmor::testing {
namespace {

using namespace std::chrono_literals;
using desksim::Faults;
using desksim::InProcessFaults;
using desksim::SimDesk;

// A simulator fault set in which the desk sends no reply of its own, so only reports a test
// injects ever arrive.
const Faults kSilent{.silent = true};
// Expected tail of each time-out text once notification setup failed at connect;
// FailedNotificationSetupIsKeptForTimeoutTexts appends it to both wait texts.
const std::string kPowerCycleHint =
    "\nTry power-cycling the desk (mains off for at least 30 s, then on) and reconnect.\n"
    "A power-cycle clears the Lierda BLE module's CCCD state, which is what causes\n"
    "\"Insufficient Resources\" (ATT 0x11) after repeated reconnects.  A factory reset\n"
    "of the desk controller is NOT enough — the Lierda module needs actual power loss.";

// Builds a sit/stand reply the way the simulator sends one: two 0xF2 start bytes, opcode 0xA2, the
// payload length, the payload, a checksum that is the low byte of opcode plus length plus every
// payload byte, then 0x7E. For payload {2, 5, 7, 5, 30, 1, 99} the sum is 162 + 7 + 149 = 318, so
// the checksum byte is 318 mod 256 = 62.
Bytes sitStandFrame(std::initializer_list<std::uint8_t> payload) {
    Bytes frame = {0xF2, 0xF2, 0xA2, static_cast<std::uint8_t>(payload.size())};
    unsigned sum = 0xA2 + static_cast<unsigned>(payload.size());
    for (auto b : payload) {
        frame.push_back(b);
        sum += b;
    }
    frame.push_back(static_cast<std::uint8_t>(sum));
    frame.push_back(0x7E);
    return frame;
}

TEST(DeskConnect, WarmsTheHeightCacheAndKeepsIdentity) {
    DeskRig rig;
    ASSERT_FALSE(rig.error) << rig.error.text();
    EXPECT_EQ(rig.desk->address(), rig.sim.config().address);
    EXPECT_EQ(rig.desk->info().deviceName, rig.sim.config().name);
    // Connecting writes exactly a wake and a height-limits request, and the simulated desk's reply
    // fills the height cache before the first query.
    EXPECT_EQ(rig.opcodes(),
              (std::vector<std::uint8_t>{frames::kWake, frames::kRequestHeightLimits}));

    auto height = rig.desk->currentHeight(1s);
    ASSERT_TRUE(height.ok()) << height.error.text();
    EXPECT_EQ(height.value.mm, 720);
    // Once a height is known the desk is never asked again.
    rig.sim.clearWritten();
    EXPECT_EQ(rig.desk->currentHeight(1s).value.mm, 720);
    EXPECT_TRUE(rig.opcodes().empty());
}

TEST(DeskConnect, AdapterErrorsComeBackUnchanged) {
    SimDesk sim;
    desksim::InProcessAdapter adapter;
    // No desk was added to this adapter, so the connect fails and returns the adapter's own text
    // with no prefix.
    auto desk = Desk::connectWith(adapter, "AA:BB:CC:DD:EE:FF", 1s);
    EXPECT_EQ(desk.error.text(), "no simulated desk at AA:BB:CC:DD:EE:FF");
}

TEST(DeskConnect, FailedNotificationSetupIsKeptForTimeoutTexts) {
    // The third argument makes enabling notifications fail. The connect still succeeds, and the
    // setup error plus the power-cycle hint are appended to every later time-out text.
    DeskRig rig(fastDeskConfig(), {}, {.failNotifications = true});
    ASSERT_FALSE(rig.error) << rig.error.text();
    const std::string suffix =
        "\n\n(FE62 notification setup returned an error: timeout on enable notifications after "
        "10s)" +
        kPowerCycleHint;
    const std::stop_token cancel;  // never stopped
    EXPECT_EQ(rig.desk->waitForHeight(cancel, {820}, {2}, 300ms, nullptr).text(),
              "desk did not reach 820.0 mm after 300ms" + suffix);
    EXPECT_EQ(rig.desk->waitForPreset(cancel, 2, 300ms, 0ms, nullptr).text(),
              "preset 2 did not complete after 300ms" + suffix);
}

TEST(DeskCommands, EachWritesItsFrame) {
    DeskRig rig(fastDeskConfig(), kSilent);
    ASSERT_FALSE(rig.error);
    Desk& d = *rig.desk;
    // Each command sends one frame: two 0xF1 start bytes, opcode, payload length, payload, a
    // checksum of opcode, length and payload mod 256, then 0x7E. moveToHeight(720.5) rounds to
    // 721, so the payload is 0x02 0xD1 and the checksum is 0x1B + 2 + 2 + 0xD1 = 240 = 0xF0.
    const std::pair<std::function<Error()>, Bytes> cases[] = {
        {[&] { return d.moveUp(); }, {0xF1, 0xF1, 0x01, 0x00, 0x01, 0x7E}},
        {[&] { return d.moveDown(); }, {0xF1, 0xF1, 0x02, 0x00, 0x02, 0x7E}},
        {[&] { return d.stop(); }, {0xF1, 0xF1, 0x2B, 0x00, 0x2B, 0x7E}},
        {[&] { return d.requestHeightLimits(); }, {0xF1, 0xF1, 0x07, 0x00, 0x07, 0x7E}},
        {[&] { return d.requestSitStandTime(); }, {0xF1, 0xF1, 0xA2, 0x00, 0xA2, 0x7E}},
        {[&] { return d.moveToHeight(720.5); }, {0xF1, 0xF1, 0x1B, 0x02, 0x02, 0xD1, 0xF0, 0x7E}},
        {[&] { return d.goPreset(1); }, {0xF1, 0xF1, 0x05, 0x00, 0x05, 0x7E}},
        {[&] { return d.goPreset(2); }, {0xF1, 0xF1, 0x06, 0x00, 0x06, 0x7E}},
    };
    for (const auto& [command, frame] : cases) {
        // Clearing before each command makes the single recorded frame that command's own.
        rig.sim.clearWritten();
        EXPECT_FALSE(command());
        const auto written = rig.sim.written();
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].frame, frame);
    }
}

TEST(DeskCommands, WakeWritesThreeFramesWithPauses) {
    DeskRig rig(fastDeskConfig(), kSilent);
    ASSERT_FALSE(rig.error);
    rig.sim.clearWritten();
    const auto start = Clock::now();
    EXPECT_FALSE(rig.desk->wake());
    // The call must take at least 300 ms overall, and its three wake frames must lie at least 100
    // ms apart.
    EXPECT_GE(Clock::now() - start, 300ms);
    const auto wakes = rig.framesWith(frames::kWake);
    ASSERT_EQ(rig.opcodes().size(), 3u);
    ASSERT_EQ(wakes.size(), 3u);
    EXPECT_GE(wakes[1].at - wakes[0].at, 100ms);
    EXPECT_GE(wakes[2].at - wakes[1].at, 100ms);
}

TEST(DeskCommands, RefusedInputWritesNothing) {
    DeskRig rig(fastDeskConfig(), kSilent);
    ASSERT_FALSE(rig.error);
    rig.sim.clearWritten();
    // 0 and 3 lie on either side of the two supported presets. -1 and 257 must also be refused,
    // and each text quotes the value exactly as passed.
    for (long long preset : {0LL, 3LL, -1LL, 257LL}) {
        EXPECT_EQ(rig.desk->goPreset(preset).text(),
                  "preset " + std::to_string(preset) +
                      " unsupported: uplift-ble documents move commands only for presets 1 and 2");
    }
    EXPECT_EQ(rig.desk->moveToHeight(std::nan("")).text(), "target height is not a finite number");
    // Neither refusal writes anything to the transport.
    EXPECT_TRUE(rig.opcodes().empty());
}

TEST(DeskCommands, TransportErrorsComeBackUnchanged) {
    DeskRig rig(fastDeskConfig(), kSilent);
    ASSERT_FALSE(rig.error);
    // Every write now fails, and single-frame commands return the transport text unchanged.
    rig.adapter.setFaults({.failWrites = true});
    EXPECT_EQ(rig.desk->moveUp().text(), "write FE61: link lost");
    EXPECT_EQ(rig.desk->stop().text(), "write FE61: link lost");
    // The first wake frame gets through and the next one fails, so exactly one wake frame reaches
    // the simulator.
    rig.adapter.setFaults({.failOpcode = frames::kWake, .failOpcodeAfter = 1});
    rig.sim.clearWritten();
    // Wake gives up at the first failed frame.
    EXPECT_EQ(rig.desk->wake().text(), "wake: write FE61: link lost");
    EXPECT_EQ(rig.count(frames::kWake), 1u);
    rig.adapter.setFaults({.failWrites = true});
    // Queries put the name of the step that failed in front of the transport text.
    EXPECT_EQ(rig.desk->currentHeight(1s).error.text(), "request height: write FE61: link lost");
    EXPECT_EQ(rig.desk->fetchSitStandTime(1s).error.text(),
              "request sit/stand time: write FE61: link lost");
}

TEST(DeskNotifications, UpdatesCachesThenCallsListeners) {
    struct Case {
        const char* name;
        Bytes value;
        std::vector<double> heights;
        std::vector<long long> standSit;  // stand and sit seconds of every sit/stand report
    };
    // Each value goes straight to handleNotification. The short height frame has a valid checksum
    // (1 + 2 + 2 + 0xD0 = 0xD5) but only a two-byte payload, so it is dropped. The corrupt one has
    // three payload bytes, but its checksum is 0xD7 where the sum gives 0xD6. The sit/stand totals
    // equal the byte triples taken as hours, minutes and seconds: 2*3600 + 5*60 + 7 = 7507 and
    // 5*3600 + 30*60 + 1 = 19801.
    const Case cases[] = {
        {"one report", SimDesk::heightReport(720), {720}, {}},
        {"two in one value",
         [] {
             Bytes v = SimDesk::heightReport(700);
             Bytes w = SimDesk::heightReport(1100);
             v.insert(v.end(), w.begin(), w.end());
             return v;
         }(),
         {700, 1100},
         {}},
        {"short height payload ignored", {0xF2, 0xF2, 0x01, 0x02, 0x02, 0xD0, 0xD5, 0x7E}, {}, {}},
        {"corrupt frame ignored", {0xF2, 0xF2, 0x01, 0x03, 0x02, 0xD0, 0x00, 0xD7, 0x7E}, {}, {}},
        {"other opcode ignored", {0xF2, 0xF2, 0x07, 0x00, 0x07, 0x7E}, {}, {}},
        {"sit/stand totals", sitStandFrame({2, 5, 7, 5, 30, 1, 99}), {}, {7507, 19801}},
        {"short sit/stand payload ignored", sitStandFrame({2, 5, 7, 5, 30}), {}, {}},
        {"largest height", SimDesk::heightReport(65535), {65535}, {}},
    };
    for (const auto& c : cases) {
        // A fresh rig for each case keeps one case's cached height out of the next case's check.
        DeskRig rig(fastDeskConfig(), kSilent);
        ASSERT_FALSE(rig.error);
        std::vector<double> heights;
        std::vector<long long> standSit;
        auto r1 = rig.desk->addHeightListener([&](Height h) {
            // The cache already holds what the listener is given.
            EXPECT_EQ(rig.desk->lastKnownHeight().first.mm, h.mm);
            heights.push_back(h.mm);
        });
        auto r2 = rig.desk->addSitStandListener([&](SitStandTime t) {
            standSit.push_back(t.standSeconds());
            standSit.push_back(t.sitSeconds());
        });
        rig.desk->handleNotification(c.value);
        EXPECT_EQ(heights, c.heights) << c.name;
        EXPECT_EQ(standSit, c.standSit) << c.name;
        // The cache counts as known only after a height report has been accepted.
        EXPECT_EQ(rig.desk->lastKnownHeight().second, !c.heights.empty()) << c.name;
        r1();
        r2();
    }
}

TEST(DeskListeners, RemoveFunctionsTakeOutTheirOwnCallback) {
    DeskRig rig(fastDeskConfig(), kSilent);
    ASSERT_FALSE(rig.error);
    std::vector<char> calls;
    // Listeners are called in the order they were added.
    auto removeA = rig.desk->addHeightListener([&](Height) { calls.push_back('a'); });
    auto removeB = rig.desk->addHeightListener([&](Height) { calls.push_back('b'); });
    auto removeC = rig.desk->addHeightListener([&](Height) { calls.push_back('c'); });
    rig.desk->handleNotification(SimDesk::heightReport(700));
    EXPECT_EQ(calls, (std::vector<char>{'a', 'b', 'c'}));

    removeA();
    removeB();  // added after A: still removes B, not whatever moved into A's place
    removeA();  // a second call does nothing
    calls.clear();
    rig.desk->handleNotification(SimDesk::heightReport(700));
    EXPECT_EQ(calls, (std::vector<char>{'c'}));
    removeC();
}

TEST(DeskListeners, CallbacksMayChangeTheListsWhileReportsArrive) {
    DeskRig rig(fastDeskConfig(), kSilent);
    ASSERT_FALSE(rig.error);
    std::vector<char> calls;
    RemoveFunction removeB, removeLate;
    // This listener removes another and adds a new one from inside its own callback, while the
    // same report is still being delivered.
    auto removeA = rig.desk->addHeightListener([&](Height) {
        calls.push_back('a');
        removeB();  // no lock is held: no deadlock
        if (!removeLate)
            removeLate = rig.desk->addHeightListener([&](Height) { calls.push_back('l'); });
    });
    removeB = rig.desk->addHeightListener([&](Height) { calls.push_back('b'); });
    rig.desk->handleNotification(SimDesk::heightReport(700));
    // The report runs on the copy taken before it: B still gets it, the new one does not.
    EXPECT_EQ(calls, (std::vector<char>{'a', 'b'}));
    calls.clear();
    // By the second report B is gone, and the listener added during the first report now gets
    // called.
    rig.desk->handleNotification(SimDesk::heightReport(701));
    EXPECT_EQ(calls, (std::vector<char>{'a', 'l'}));
    removeA();
    removeLate();
}

TEST(DeskListeners, SurviveConcurrentChurn) {
    // One thread keeps adding and removing listeners and reading the cache while this thread feeds
    // in 400 reports. The test checks that this finishes and that the desk can still complete a
    // wait afterwards.
    DeskRig rig;
    ASSERT_FALSE(rig.error);
    std::atomic<bool> done{false};
    std::atomic<int> delivered{0};
    std::thread churn([&] {
        while (!done) {
            auto remove = rig.desk->addHeightListener([&](Height) { ++delivered; });
            auto removeStats = rig.desk->addSitStandListener([](SitStandTime) {});
            (void)rig.desk->lastKnownHeight();
            remove();
            removeStats();
        }
    });
    for (int i = 0; i < 200; ++i) {
        rig.desk->handleNotification(SimDesk::heightReport(700 + i));
        rig.desk->handleNotification(SimDesk::sitStandReport(60, 120));
    }
    const std::stop_token cancel;  // never stopped
    // This rig's simulator is not silent, so its own replies let the wait to 800 mm succeed.
    EXPECT_FALSE(rig.desk->waitForHeight(cancel, {800}, {2}, 10s, nullptr));
    done = true;
    churn.join();
}

TEST(DeskReplies, WaitAtLeastFiveSecondsForASilentDesk) {
    DeskRig rig(fastDeskConfig(), kSilent);
    ASSERT_FALSE(rig.error);
    const auto start = Clock::now();
    // Both queries run at the same time on a silent desk. Each is given 1 s, yet each lasts at
    // least 5 s.
    auto stats = std::async(std::launch::async, [&] { return rig.desk->fetchSitStandTime(1s); });
    auto height = rig.desk->currentHeight(1s);
    EXPECT_GE(Clock::now() - start, 5s);
    EXPECT_EQ(height.error.text(),
              "no height data yet — the desk only reports height during movement.\n"
              "Run any movement command first (up/down/preset/move) to warm the cache,\n"
              "then height will return instantly.");
    EXPECT_EQ(stats.get().error.text(), "no sit/stand time response from desk (timeout 5s)");
    EXPECT_GE(Clock::now() - start, 5s);
    EXPECT_EQ(rig.count(frames::kRequestHeightLimits), 2u);  // the connect's and the query's
    EXPECT_EQ(rig.count(frames::kRequestSitStandTime), 1u);
}

TEST(DeskReplies, SitStandTotalsAreAskedForEveryTime) {
    DeskRig rig;
    ASSERT_FALSE(rig.error);
    for (int i = 0; i < 2; ++i) {
        // Sit/stand totals are not cached, so each call writes its own request.
        auto stats = rig.desk->fetchSitStandTime(1s);
        ASSERT_TRUE(stats.ok()) << stats.error.text();
        EXPECT_EQ(stats.value.standSeconds(), rig.sim.config().standSecs);
        EXPECT_EQ(stats.value.sitSeconds(), rig.sim.config().sitSecs);
    }
    EXPECT_EQ(rig.count(frames::kRequestSitStandTime), 2u);
}

// How a wait ends, and what it must have written on the way.
struct WaitCase {
    const char* name;
    bool silent;  // the desk sends no reply of its own
    InProcessFaults transport;
    // Runs next to the wait: injects reports or cancels.
    std::function<void(DeskRig&, std::stop_source&)> meanwhile;
    std::string want;   // empty: success; a time-out text when the wait runs out
    std::size_t stops;  // also the least number of move frames
    // Passed to the wait as its tolerance in mm; one row sets it to NaN.
    double tolerance = 2;
    // When set, the stop is requested before the wait starts.
    bool cancelFirst = false;
};

// Runs one WaitCase on a fresh rig and checks four things: the error text, exactly c.stops stop
// frames with at least as many move frames, a stop as the last frame, and the three wake frames at
// the start.
void checkWaitCase(const WaitCase& c, const std::function<Error(Desk&, std::stop_token)>& wait,
                   std::uint8_t moveOpcode) {
    SCOPED_TRACE(c.name);
    DeskRig rig(fastDeskConfig(), {.silent = c.silent});
    ASSERT_FALSE(rig.error);
    rig.sim.clearWritten();
    // Faults are set after the connect, so the connect's own frames are never affected.
    rig.adapter.setFaults(c.transport);
    std::stop_source cancel;
    if (c.cancelFirst) cancel.request_stop();
    std::thread side;
    if (c.meanwhile) side = std::thread([&] { c.meanwhile(rig, cancel); });
    const Error err = wait(*rig.desk, cancel.get_token());
    // The side thread is joined before the counts are read, so it has finished injecting or
    // cancelling.
    if (side.joinable()) side.join();
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(rig.count(frames::kStop), c.stops);
    EXPECT_GE(rig.count(moveOpcode), c.stops);
    const auto ops = rig.opcodes();
    // Skipped when nothing was written, as when the first wake frame fails.
    if (c.stops > 0 && !ops.empty()) {
        EXPECT_EQ(ops.back(), frames::kStop) << "Stop ends the wait";
    }
    if (ops.size() >= 3) {
        EXPECT_EQ(std::vector<std::uint8_t>(ops.begin(), ops.begin() + 3),
                  std::vector<std::uint8_t>(3, frames::kWake));
    }
}

// Injects one report once the wait has written its first move frame.
std::function<void(DeskRig&, std::stop_source&)> reportAfterMove(std::uint8_t moveOpcode, int mm) {
    return [=](DeskRig& rig, std::stop_source&) {
        while (rig.count(moveOpcode) == 0) std::this_thread::sleep_for(5ms);
        rig.sim.inject(SimDesk::heightReport(mm));
    };
}

std::function<void(DeskRig&, std::stop_source&)> cancelAfterMove(std::uint8_t moveOpcode) {
    // The stop is requested 50 ms after the first move frame, while the wait is under way.
    return [=](DeskRig& rig, std::stop_source& cancel) {
        while (rig.count(moveOpcode) == 0) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
        cancel.request_stop();
    };
}

// Transport text of a failed write, used inside the wrapped expectations below.
const std::string kLost = "write FE61: link lost";

// Only the rows that expect a time-out wait for it; the others get room for a loaded machine.
Duration timeoutFor(const WaitCase& c, Duration expected) {
    // For example, "move cancelled" contains no " after ", so that row may take up to 10 s.
    return c.want.find(" after ") != std::string::npos ? expected : Duration(10s);
}

// 822 lies exactly the tolerance of 2 from 820 and counts as reached; 823 does not. A NaN
// tolerance misses even an exact 820. Cancelling before the wait still writes one move frame and
// one stop. If the first move frame fails, no stop is sent. A wake failure comes back wrapped
// twice.
TEST(DeskWaitForHeight, EveryWayOutAfterTheFirstMoveSendsOneStop) {
    const std::uint8_t move = frames::kMoveToHeight;
    const std::string missed = "desk did not reach 820.0 mm after 400ms";
    // clang-format off
    const WaitCase cases[] = {
        {"reached", false, {}, nullptr, "", 1},
        {"report exactly tolerance away", true, {}, reportAfterMove(move, 822), "", 1},
        {"report just outside", true, {}, reportAfterMove(move, 823), missed, 1},
        {"tolerance not a number", true, {}, reportAfterMove(move, 820), missed, 1, std::nan("")},
        {"cancelled while moving", true, {}, cancelAfterMove(move), "move cancelled", 1},
        {"cancelled before it began", true, {}, nullptr, "move cancelled", 1, 2, true},
        {"re-send fails", true, {.failOpcode = move, .failOpcodeAfter = 1}, nullptr, "move to height: " + kLost, 1},
        {"first move frame fails", true, {.failOpcode = move}, nullptr, "move to height: " + kLost, 0},
        {"wake fails", true, {.failOpcode = frames::kWake}, nullptr, "wake: wake: " + kLost, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        checkWaitCase(
            c,
            [&](Desk& d, std::stop_token cancel) {
                // Every row waits for 820 mm with the row's own tolerance.
                return d.waitForHeight(cancel, {820}, {c.tolerance}, timeoutFor(c, 400ms), nullptr);
            },
            move);
    }
}

TEST(DeskWaitForHeight, ResendsTheMoveEvery200ms) {
    // A silent desk never reports, so the wait runs its full 700 ms. It re-sends the move on each
    // 200 ms tick after the first at 0, then writes one stop at least 700 ms after the first move.
    DeskRig rig(fastDeskConfig(), kSilent);
    ASSERT_FALSE(rig.error);
    const std::stop_token cancel;  // never stopped
    EXPECT_EQ(rig.desk->waitForHeight(cancel, {900}, {2}, 700ms, nullptr).text(),
              "desk did not reach 900.0 mm after 700ms");
    const auto moves = rig.framesWith(frames::kMoveToHeight);
    const auto stops = rig.framesWith(frames::kStop);
    ASSERT_GE(moves.size(), 2u);
    ASSERT_LE(moves.size(), 4u);  // ticks at 200, 400 and 600 ms at most
    // The k-th re-send comes no sooner than k * 200 ms after the first move.
    for (std::size_t k = 1; k < moves.size(); ++k) EXPECT_GE(moves[k].at - moves[0].at, k * 200ms);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_GE(stops[0].at - moves[0].at, 700ms);
}

TEST(DeskWaitForHeight, ProgressSeesEveryReportUntilTheMatch) {
    DeskRig rig(fastDeskConfig(), kSilent);
    ASSERT_FALSE(rig.error);
    std::vector<double> seen;
    std::thread desk([&] {
        while (rig.count(frames::kMoveToHeight) == 0) std::this_thread::sleep_for(5ms);
        // 819 lies within the tolerance of 1 from 820, so it ends the wait, and the progress
        // callback still receives it.
        for (int mm : {760, 790, 819}) rig.sim.inject(SimDesk::heightReport(mm));
    });
    const std::stop_token cancel;  // never stopped
    EXPECT_FALSE(
        rig.desk->waitForHeight(cancel, {820}, {1}, 10s, [&](Height h) { seen.push_back(h.mm); }));
    desk.join();
    EXPECT_EQ(seen, (std::vector<double>{760, 790, 819}));
}

TEST(DeskWaitForPreset, EveryWayOutAfterTheFirstPresetFrameSendsOneStop) {
    const std::uint8_t preset = frames::kPreset2;
    // clang-format off
    const WaitCase cases[] = {
        {"settled", false, {}, nullptr, "", 1},
        {"no report at all", true, {}, nullptr, "preset 2 did not complete after 600ms", 1},
        {"cancelled while moving", true, {}, cancelAfterMove(preset), "preset cancelled", 1},
        {"cancelled before it began", true, {}, nullptr, "preset cancelled", 1, 2, true},
        {"re-send fails", true, {.failOpcode = preset, .failOpcodeAfter = 1}, nullptr, "go preset: " + kLost, 1},
        {"first preset frame fails", true, {.failOpcode = preset}, nullptr, "go preset: " + kLost, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        checkWaitCase(
            c,
            [&](Desk& d, std::stop_token cancel) {
                return d.waitForPreset(cancel, 2, timeoutFor(c, 600ms), 0ms, nullptr);
            },
            preset);
    }
}

TEST(DeskWaitForPreset, UnsupportedPresetFailsAfterTheWakeWithoutMoving) {
    DeskRig rig(fastDeskConfig(), kSilent);
    ASSERT_FALSE(rig.error);
    rig.sim.clearWritten();
    const std::stop_token cancel;  // never stopped
    // Preset 3 is refused only after the three wake frames, and nothing else is written, not even
    // a stop.
    EXPECT_EQ(rig.desk->waitForPreset(cancel, 3, 1s, 0ms, nullptr).text(),
              "go preset: preset 3 unsupported: uplift-ble documents move commands only for "
              "presets 1 and 2");
    EXPECT_EQ(rig.opcodes(), std::vector<std::uint8_t>(3, frames::kWake));
}

TEST(DeskWaitForPreset, SucceedsOnceReportsPauseForTheSettleTime) {
    DeskRig rig(fastDeskConfig(), kSilent);
    ASSERT_FALSE(rig.error);
    // The side thread writes this before its last inject, and the test reads it only after the
    // join.
    Clock::time_point lastReport;
    std::thread desk([&] {
        while (rig.count(frames::kPreset1) == 0) std::this_thread::sleep_for(5ms);
        rig.sim.inject(SimDesk::heightReport(700));
        std::this_thread::sleep_for(150ms);  // restarts the settle time
        lastReport = Clock::now();
        rig.sim.inject(SimDesk::heightReport(720));
    });
    std::vector<double> seen;
    const std::stop_token cancel;  // never stopped
    // A settle time of 0 selects 500 ms.
    const Error err =
        rig.desk->waitForPreset(cancel, 1, 30s, 0ms, [&](Height h) { seen.push_back(h.mm); });
    const auto end = Clock::now();
    desk.join();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(seen, (std::vector<double>{700, 720}));
    // The wait ended no sooner than 500 ms after the last report, and well within 5 s of it.
    EXPECT_GE(end - lastReport, 500ms);
    EXPECT_LT(end - lastReport, 5s);
    // The preset frame keeps being re-sent while reports still arrive.
    EXPECT_GE(rig.count(frames::kPreset1), 2u) << "re-sent while waiting";
    // A successful preset wait also ends with exactly one stop.
    EXPECT_EQ(rig.count(frames::kStop), 1u);
}

TEST(HeightText, OneDecimalAndUnit) {
    EXPECT_EQ(Height{720}.text(), "720.0 mm");
    // Heights print with one decimal, so 720.46 rounds to 720.5.
    EXPECT_EQ(Height{720.46}.text(), "720.5 mm");
    EXPECT_EQ(Height{0}.text(), "0.0 mm");
}

}  // namespace
}  // namespace helmor::testing
