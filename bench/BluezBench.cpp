// Speed and idle cost of the BlueZ transport against an in-process fake BlueZ
// on a private bus. Run by hand:
//   tests/support/with-fake-bluez.sh --bus-only -- build/default/bench/helmor_bluez_bench
// - BM_WriteCommand: one FE61 write (median_us: median of single calls).
// - BM_ValueToHeightCallback: from the fake putting a height frame on FE62 to
//   the desk's height listener (manual time; median_us likewise).
// - BM_ScanCpu / BM_IdleConnectedCpu: CPU time of bt_queue, the library's only
//   busy thread, during a 10 s scan and 10 s with a connected, silent desk.

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "FakeBluez.h"
#include "desk/Desk.h"
#include "desk/DirectAdapter.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// The only desk the fake is set up with; every benchmark connects to it.
const std::string kDesk = "C0:FF:EE:00:00:01";

// Runs the fake BlueZ on its own named thread; the destructor stops the loop before joining the
// thread.
class Fake {
public:
    Fake() {
        desksim::FakeBluezOptions options;
        desksim::FakeDeskOptions desk;
        desk.address = kDesk;
        desk.known = true;
        options.desks.push_back(desk);
        fake_ = std::make_unique<desksim::FakeBluez>(options);
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "fake_bluez");
            fake_->run();
        });
    }
    ~Fake() {
        fake_->stop();
        thread_.join();
    }
    desksim::FakeBluez& operator*() { return *fake_; }

private:
    std::unique_ptr<desksim::FakeBluez> fake_;
    std::thread thread_;
};

Fake& fake() {
    // Starts the fake on first use and shares it with all benchmarks, which is why each benchmark
    // calls fake() before connecting.
    static Fake instance;
    return instance;
}

std::shared_ptr<helmor::Desk> desk() {
    // Connects once and keeps the desk for the whole run; a failure throws, and because the static
    // is then left uninitialised, the next call tries again.
    static auto connected = [] {
        fake();
        auto d = helmor::Desk::connectWith(helmor::directAdapter(), kDesk, 15s);
        if (!d.ok()) throw std::runtime_error(d.error.text());
        return d.value;
    }();
    return connected;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    // nth_element places the middle value without a full sort; with an even count it takes the
    // upper middle value, so {1,2,3,4} gives 3.
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Nanoseconds on the CPU of the thread called bt_queue (first field of schedstat).
double btQueueCpuNs() {
    // Walks every thread of this process; if opendir fails, the loop never runs and the result is
    // 0.
    DIR* dir = opendir("/proc/self/task");
    double ns = 0;
    while (dirent* e = dir ? readdir(dir) : nullptr) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        // Reads only the first schedstat field; if several threads share the name, the last one
        // read wins.
        if (name == "bt_queue") std::ifstream(task + "/schedstat") >> ns;
    }
    if (dir) closedir(dir);
    return ns;
}

helmor::Bytes heightFrame(int mm) {
    // Splits the height into bytes: 700 mm gives hi 2 and lo 188, and the byte before the last is
    // 0x04+2+188 = 194, wrapping past 255.
    const auto hi = static_cast<std::uint8_t>(mm >> 8), lo = static_cast<std::uint8_t>(mm & 0xFF);
    return {0xF2, 0xF2, 0x01, 0x03, hi, lo, 0x00, static_cast<std::uint8_t>(0x04 + hi + lo), 0x7E};
}

void BM_WriteCommand(benchmark::State& state) {
    fake();
    // A raw connection, not a Desk, so only the write itself is timed.
    auto conn = helmor::directAdapter().connect(kDesk, 15s);
    if (!conn.ok()) return state.SkipWithError(conn.error.text().c_str());
    // Not a valid frame: the simulated desk ignores it and stays quiet.
    const helmor::Bytes frame = {0xF1, 0xF1, 0x7F, 0x00, 0x00, 0x00};
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto err = conn.value.connection->writeCommand(frame);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (err) state.SkipWithError(err.text().c_str());
    }
    state.counters["median_us"] = median(us);
    (void)conn.value.connection->disconnect();
}
BENCHMARK(BM_WriteCommand)->Iterations(5000);

void BM_ValueToHeightCallback(benchmark::State& state) {
    auto d = desk();
    std::mutex mu;
    std::condition_variable cv;
    Clock::time_point arrived;
    double lastMm = 0;
    auto remove = d->addHeightListener([&](helmor::Height h) {
        std::lock_guard lock(mu);
        arrived = Clock::now();
        lastMm = h.mm;
        cv.notify_all();
    });
    std::vector<double> us;
    int mm = 700;
    for (auto _ : state) {
        // Alternates 700 and 701, so each frame changes the height and the wait below can tell the
        // new report from the previous one.
        mm = mm == 700 ? 701 : 700;
        std::promise<Clock::time_point> sent;
        (*fake()).post([&] {
            const auto at = Clock::now();
            (*fake()).notifyValue(kDesk, heightFrame(mm));
            sent.set_value(at);
        });
        const auto start = sent.get_future().get();
        std::unique_lock lock(mu);
        // The predicate reads lastMm under the lock, which also covers a listener that fired
        // before the wait began; 2 s without the matching height skips the benchmark.
        if (!cv.wait_for(lock, 2s, [&] { return lastMm == mm; })) {
            state.SkipWithError("no height report");
            break;
        }
        // Measured to arrived, the listener's own timestamp, not to when this thread wakes.
        const double took = std::chrono::duration<double>(arrived - start).count();
        state.SetIterationTime(took);
        us.push_back(took * 1e6);
    }
    remove();
    state.counters["median_us"] = median(us);
}
BENCHMARK(BM_ValueToHeightCallback)->UseManualTime()->Iterations(2000);

void cpuOver(benchmark::State& state, const std::function<void()>& during) {
    for (auto _ : state) {
        const double before = btQueueCpuNs();
        const auto start = Clock::now();
        during();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        // Converts nanoseconds to seconds: 50 ms of CPU over 10 s of wall time gives a cpu_percent
        // of 0.5.
        const double cpu = (btQueueCpuNs() - before) / 1e9;
        state.counters["bt_queue_cpu_ms"] = cpu * 1e3;
        state.counters["cpu_percent"] = 100 * cpu / wall;
    }
}

void BM_ScanCpu(benchmark::State& state) {
    fake();
    cpuOver(state,
            [] { (void)helmor::directAdapter().scan(10s, [](auto&, auto&, std::int16_t) {}); });
}
BENCHMARK(BM_ScanCpu)->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleConnectedCpu(benchmark::State& state) {
    // Holds the shared connected desk during the sleep; nothing is sent to it.
    auto d = desk();
    cpuOver(state, [] { std::this_thread::sleep_for(10s); });
}
BENCHMARK(BM_IdleConnectedCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
