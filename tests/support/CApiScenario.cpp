/*
 * Drives one connection through the C interface as a fixed sequence of checks, each a free
 * function that takes the raw handle. runCApiScenario connects and hands the handle to a
 * HandleGuard. It then runs the checks in an order the later ones rely on: the height wait leaves
 * the desk 100 mm higher, the preset then moves it, and the dead-handle check disconnects, so it
 * comes last. Callbacks write into Recorder and StopFromListener objects owned by runCApiScenario,
 * which outlive the handle. Error texts from the library mostly go through take, which copies and
 * then frees them.
 */
#include "CApiScenario.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helmor.h"

namespace helmor::testing {
namespace {

using namespace std::chrono_literals;

// Collects the values a C callback receives on library threads.
struct Recorder {
    // Guards both vectors, because the callbacks append on library threads while the test thread
    // reads.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<double> heights;
    std::vector<std::pair<long long, long long>> stats;

    // Matches the C height-callback signature; user must point at a live Recorder, and each report
    // is appended and then all waiters are woken.
    static void onHeight(double mm, void* user) {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard lock(self->mu);
        self->heights.push_back(mm);
        self->cv.notify_all();
    }
    static void onStats(long long stand, long long sit, void* user) {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard lock(self->mu);
        self->stats.emplace_back(stand, sit);
        self->cv.notify_all();
    }
    // Returns a copy made under the lock, so the caller can inspect it while callbacks keep
    // appending.
    std::vector<double> heightsSoFar() {
        std::lock_guard lock(mu);
        return heights;
    }
    // Waits until at least count heights have arrived in total, not count new ones, and returns
    // false on timeout; the predicate also covers reports that came before the wait began.
    bool waitForHeights(std::size_t count, std::chrono::seconds timeout) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return heights.size() >= count; });
    }
};

// Takes over an error text from the library.
std::string take(char* err) {
    // A null error becomes an empty std::string, which the checks compare against to mean success.
    std::string text = err ? err : "";
    // The library's text is released here, so the caller must not use err after this call.
    yaasa_free_string(err);
    return text;
}

// A callback removed while a report is in delivery may still receive that one
// report, also after the call that registered it returned: every recorder
// outlives the desk handle.
struct Recorders {
    // One recorder per check, so a late report for an earlier listener cannot land in a later
    // check's data.
    Recorder listened, progress, presetProgress, statsListened, cancelProgress;
};

// Disconnects on every way out, also when an assertion returns early.
struct HandleGuard {
    unsigned long handle;
    // checkDeadAfterDisconnect disconnects first, so on the normal path this runs on a handle that
    // is already disconnected.
    ~HandleGuard() { yaasa_disconnect(handle); }
};

void checkIdentityAndHeight(unsigned long h, const desksim::SimDesk::Config& config) {
    std::string name = take(yaasa_device_name(h));
    EXPECT_EQ(name, config.name);
    // Only checks that a model text comes back, not its content; it is freed directly rather than
    // through take.
    char* model = yaasa_device_model(h);
    EXPECT_NE(model, nullptr);
    yaasa_free_string(model);

    char* err = nullptr;
    // Expects exactly the configured height, since the desk has not moved since connecting.
    EXPECT_DOUBLE_EQ(yaasa_current_height_mm(h, 0, &err), config.heightMm);
    EXPECT_EQ(take(err), "");
}

void checkWaitForHeight(unsigned long h, const desksim::SimDesk::Config& config, Recorders& r) {
    Recorder& listened = r.listened;
    Recorder& progress = r.progress;
    // A nonzero id means the listener was registered; it then gets the same reports as the wait's
    // progress callback.
    const unsigned long long id = yaasa_add_height_listener(h, &Recorder::onHeight, &listened);
    EXPECT_NE(id, 0u);

    // Target is 100 mm above the start, which the header's 150 mm headroom below maxMm allows.
    const double target = config.heightMm + 100;
    // Seeded with a non-null value, so the check below proves the call writes NULL on success
    // rather than leaving err untouched.
    char* err = reinterpret_cast<char*>(1);  // must be overwritten with NULL
    EXPECT_EQ(yaasa_wait_for_height(h, target, 0, 10'000, &Recorder::onHeight, &progress, &err), 0);
    EXPECT_EQ(err, nullptr);
    // Frees only when the library replaced the seeded value, because that value was never
    // allocated.
    if (err != reinterpret_cast<char*>(1)) yaasa_free_string(err);

    const auto seen = progress.heightsSoFar();
    ASSERT_FALSE(seen.empty());
    // For example, with heightMm 700 the target is 800, so the last progress report must lie
    // within 798 to 802.
    EXPECT_LE(std::abs(seen.back() - target), 2.0) << "the default tolerance is 2 mm";
    // Waits for as many listener reports as progress saw, because listener delivery may lag behind
    // the wait's return.
    EXPECT_TRUE(listened.waitForHeights(seen.size(), 2s)) << "listeners see every report";
    char* herr = nullptr;
    EXPECT_LE(std::abs(yaasa_current_height_mm(h, 0, &herr) - target), 2.0);
    EXPECT_EQ(take(herr), "");

    yaasa_cancel_listener(id);
    yaasa_cancel_listener(id);  // a second cancel does nothing
}

void checkPresets(unsigned long h, const desksim::SimDesk::Config& config, Recorders& r) {
    Recorder& progress = r.presetProgress;
    char* err = nullptr;
    // Moves to preset 2 within 15 000 ms and requires at least one progress report on the way.
    EXPECT_EQ(yaasa_wait_for_preset(h, 2, 15'000, 0, &Recorder::onHeight, &progress, &err), 0);
    EXPECT_EQ(take(err), "");
    EXPECT_FALSE(progress.heightsSoFar().empty());
    // Passes nullptr as the error out-pointer, which the call must accept.
    EXPECT_NEAR(yaasa_current_height_mm(h, 0, nullptr), config.preset2Mm, 2.0);

    // Preset 3 must fail with -1 and exactly this text, given no time-out and no callback.
    EXPECT_EQ(yaasa_wait_for_preset(h, 3, 0, 0, nullptr, nullptr, &err), -1);
    EXPECT_EQ(take(err),
              "go preset: preset 3 unsupported: uplift-ble documents move commands only for "
              "presets 1 and 2");
}

void checkStats(unsigned long h, const desksim::SimDesk::Config& config, Recorders& r) {
    Recorder& listened = r.statsListened;
    const unsigned long long id = yaasa_add_stats_listener(h, &Recorder::onStats, &listened);
    EXPECT_NE(id, 0u);
    // Seeded with -1, so a call that leaves out unfilled cannot pass by matching zeros.
    yaasa_stats out{-1, -1};
    char* err = nullptr;
    EXPECT_EQ(yaasa_fetch_stats(h, 0, &out, &err), 0);
    EXPECT_EQ(take(err), "");
    EXPECT_EQ(out.stand_secs, config.standSecs);
    EXPECT_EQ(out.sit_secs, config.sitSecs);
    {
        // Locks the recorder's own mutex to wait on the stats vector; the fetch above is expected
        // to produce a report for the listener.
        std::unique_lock lock(listened.mu);
        EXPECT_TRUE(listened.cv.wait_for(lock, 2s, [&] { return !listened.stats.empty(); }));
        if (!listened.stats.empty()) {
            // The first listener report must carry the same totals that the fetch returned.
            EXPECT_EQ(listened.stats.front(), std::make_pair(config.standSecs, config.sitSecs));
        }
    }
    yaasa_cancel_listener(id);
}

void checkPulseStopWake(unsigned long h) {
    char* err = nullptr;
    const double before = yaasa_current_height_mm(h, 0, nullptr);
    EXPECT_EQ(yaasa_move_down(h, 0, &err), 0);
    EXPECT_EQ(take(err), "");
    // The desk reports once more when it stops.
    for (int i = 0; i < 40 && yaasa_current_height_mm(h, 0, nullptr) >= before; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_LT(yaasa_current_height_mm(h, 0, nullptr), before);

    // Stop and wake are only required to succeed; their effect on the height is not checked here.
    EXPECT_EQ(yaasa_stop(h, &err), 0);
    EXPECT_EQ(take(err), "");
    EXPECT_EQ(yaasa_wake(h, &err), 0);
    EXPECT_EQ(take(err), "");
}

// A listener that commands its own desk from inside the callback: no library
// lock is held there and nothing waits for the callback to return.
struct StopFromListener {
    // Set by checkStopFromListener before the listener is registered, so the callback never sees
    // 0.
    unsigned long handle = 0;
    // Lets only the first report act, since further reports keep arriving while yaasa_stop runs.
    std::atomic<bool> first{true};
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int result = 0;
    std::string error;
    // The result fields are written under mu and read by the test thread once done is true.
    std::chrono::steady_clock::duration took{};

    static void onHeight(double, void* user) {
        auto* self = static_cast<StopFromListener*>(user);
        // exchange returns the old value, so only the first call sees true and goes on; later
        // reports return at once.
        if (!self->first.exchange(false)) return;
        const auto start = std::chrono::steady_clock::now();
        char* err = nullptr;
        // Called before mu is taken, so took measures just the stop call and a slow stop blocks no
        // reader of the fields.
        const int result = yaasa_stop(self->handle, &err);
        std::lock_guard lock(self->mu);
        self->took = std::chrono::steady_clock::now() - start;
        self->result = result;
        self->error = take(err);
        self->done = true;
        self->cv.notify_all();
    }
};

void checkStopFromListener(unsigned long h, const StopCounter& stopsSeen, StopFromListener& stop) {
    stop.handle = h;
    // The count before the check is recorded, so the later count must exceed it rather than merely
    // be nonzero.
    const std::size_t stopsBefore = stopsSeen ? stopsSeen() : 0;
    const unsigned long long id = yaasa_add_height_listener(h, &StopFromListener::onHeight, &stop);
    char* err = nullptr;
    EXPECT_EQ(yaasa_wake(h, &err), 0);  // the desk reports its height after a wake
    EXPECT_EQ(take(err), "");
    {
        std::unique_lock lock(stop.mu);
        // On timeout the ASSERT returns from this function with the listener still registered,
        // which is why stop lives in runCApiScenario.
        ASSERT_TRUE(stop.cv.wait_for(lock, 10s, [&] { return stop.done; }))
            << "no height report after a wake";
        EXPECT_EQ(stop.result, 0);
        EXPECT_EQ(stop.error, "");
        // Well above a loaded machine's scheduling, well below any time limit.
        EXPECT_LT(stop.took, 2s) << "the stop waited for the callback it was made from";
    }
    yaasa_cancel_listener(id);
    // With no counter given, the stop-frame check is skipped.
    if (!stopsSeen) return;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls every 20 ms for up to 5 s for a new stop frame.
    while (stopsSeen() <= stopsBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_GT(stopsSeen(), stopsBefore) << "the desk got no stop frame";
}

void checkCancel(unsigned long h, const desksim::SimDesk::Config& config, Recorders& r) {
    Recorder& progress = r.cancelProgress;
    int result = 0;
    char* err = nullptr;
    // The wait runs on its own thread so that this thread can cancel it; it targets minMm so the
    // move is long enough to interrupt.
    std::thread waiter([&] {
        result =
            yaasa_wait_for_height(h, config.minMm, 1, 20'000, &Recorder::onHeight, &progress, &err);
    });
    // One progress report shows that the move has started before the cancel is sent.
    const bool moving = progress.waitForHeights(1, 10s);
    yaasa_cancel_command(h);
    yaasa_cancel_command(h);  // nothing left to cancel
    waiter.join();
    // Expectations come after join, so result and err are no longer being written by the waiter.
    EXPECT_TRUE(moving);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(take(err), "move cancelled");
}

void checkDeadAfterDisconnect(unsigned long h) {
    // Disconnects early; the HandleGuard later calls disconnect again on this dead handle.
    yaasa_disconnect(h);
    // For example, handle 7 gives "handle 7 names no connected desk".
    const std::string dead = "handle " + std::to_string(h) + " names no connected desk";
    char* err = nullptr;
    EXPECT_EQ(yaasa_current_height_mm(h, 0, &err), -1.0);
    EXPECT_EQ(take(err), dead);
    EXPECT_EQ(yaasa_wait_for_height(h, 800, 2, 0, nullptr, nullptr, &err), -1);
    EXPECT_EQ(take(err), dead);
    // A dead handle yields listener id 0 and a null name, so nothing is registered and nothing
    // needs freeing.
    EXPECT_EQ(yaasa_add_height_listener(h, &Recorder::onHeight, nullptr), 0u);
    EXPECT_EQ(yaasa_device_name(h), nullptr);
}

}  // namespace

desksim::SimDesk::Config fastDeskConfig() {
    desksim::SimDesk::Config config;
    // At 500 mm/s the 100 mm wait takes about 0.2 s, with a report every 20 ms.
    config.speedMmPerSec = 500;
    config.reportPeriod = 20ms;
    return config;
}

void runCApiScenario(const ConnectFunction& connect, const desksim::SimDesk::Config& config,
                     const StopCounter& stopsSeen) {
    // Declared before the guard, so they are destroyed after it disconnects and can take late
    // reports.
    Recorders recorders;
    StopFromListener stopFromListener;  // outlives the handle, as its callback may
    char* err = nullptr;
    const unsigned long h = connect(&err);
    // On failure the library's error text becomes the assertion message; on success err must stay
    // null.
    ASSERT_NE(h, 0u) << take(err);
    EXPECT_EQ(err, nullptr);
    HandleGuard guard{h};

    checkIdentityAndHeight(h, config);
    checkWaitForHeight(h, config, recorders);
    checkPresets(h, config, recorders);
    checkStats(h, config, recorders);
    checkPulseStopWake(h);
    checkStopFromListener(h, stopsSeen, stopFromListener);
    checkCancel(h, config, recorders);
    checkDeadAfterDisconnect(h);
}

}  // namespace helmor::testing
