// Speed of the desk model's two hot paths:
// - BM_NotificationPath: one FE62 value carrying a height frame goes through
//   decoding, the cache update and four listeners (median time per report).
// - BM_WaitForHeightLatency: from the delivery of the report that satisfies a
//   WaitForHeight to the return of that call (manual time per wait).

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desk/Desk.h"
#include "desk/Frames.h"

namespace helmor {
namespace {

Bytes heightFrame(int mm) {
    const auto hi = static_cast<std::uint8_t>(mm >> 8), lo = static_cast<std::uint8_t>(mm & 0xFF);
    return {0xF2, 0xF2, 0x01, 0x03, hi, lo, 0x00, static_cast<std::uint8_t>(0x04 + hi + lo), 0x7E};
}

// A transport that accepts every frame and lets the benchmark play the desk.
class StubConnection : public Connection {
public:
    Error writeCommand(const Bytes& frame) override {
        std::lock_guard lock(mu_);
        if (frame[2] == frames::kMoveToHeight) ++moves_;
        cv_.notify_all();
        return {};
    }
    Error enableNotifications(NotifyCallback callback) override {
        notify_ = std::move(callback);
        return {};
    }
    Error disconnect() override { return {}; }

    // Blocks until the count of move frames written passes `seen`.
    int waitForMoveAfter(int seen) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return moves_ > seen; });
        return moves_;
    }
    void deliver(const Bytes& value) { notify_(value); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int moves_ = 0;
    NotifyCallback notify_;
};

class StubAdapter : public Adapter {
public:
    StubConnection* last = nullptr;
    Result<Connected> connect(const std::string&, Duration) override {
        auto conn = std::make_unique<StubConnection>();
        last = conn.get();
        return Connected{std::move(conn), Info{}};
    }
    Error scan(Duration, const ScanCallback&) override { return {}; }
};

void BM_NotificationPath(benchmark::State& state) {
    StubAdapter adapter;
    auto desk = Desk::connectWith(adapter, "bench", std::chrono::seconds(1)).value;
    double sink = 0;
    std::vector<RemoveFunction> removes;
    for (int i = 0; i < 4; ++i)
        removes.push_back(desk->addHeightListener([&](Height h) { sink += h.mm; }));
    const Bytes value = heightFrame(720);
    for (auto _ : state) {
        desk->handleNotification(value);
        benchmark::DoNotOptimize(sink);
    }
    for (auto& remove : removes) remove();
}
BENCHMARK(BM_NotificationPath)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_WaitForHeightLatency(benchmark::State& state) {
    StubAdapter adapter;
    auto desk = Desk::connectWith(adapter, "bench", std::chrono::seconds(1)).value;
    StubConnection& conn = *adapter.last;
    int moves = 0;
    for (auto _ : state) {
        Clock::time_point reported;
        std::thread deskSide([&] {
            moves = conn.waitForMoveAfter(moves);
            reported = Clock::now();
            conn.deliver(heightFrame(800));
        });
        const Error err = desk->waitForHeight({}, {800}, {2}, std::chrono::seconds(10), nullptr);
        const auto returned = Clock::now();
        deskSide.join();
        if (err) state.SkipWithError(err.text().c_str());
        state.SetIterationTime(std::chrono::duration<double>(returned - reported).count());
    }
}
BENCHMARK(BM_WaitForHeightLatency)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace helmor

BENCHMARK_MAIN();
