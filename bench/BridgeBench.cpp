// Speed of the bridge transport on loopback, against an in-process simulated
// bridge (its own io thread, real sockets):
// - BM_WriteCommandRoundTrip: one WriteCommand, from the call to the bridge's
//   "result" (median per call in the median_us counter).
// - BM_NotificationToHeightCallback: from handing a "notification" message to
//   the bridge's io thread to the desk model's height listener (median_us).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "SimBridge.h"
#include "bridge/BridgeAdapter.h"
#include "client/Base64.h"
#include "desk/Desk.h"

namespace {

using namespace std::chrono_literals;

// The one desk added to the simulated bridge.
constexpr const char* kAddress = "DD:00:00:00:00:01";

// A simulated bridge on a loopback port, with its io_context running on a thread of its own; the
// destructor stops the context and then joins the thread.
class LoopbackBridge {
public:
    // bridge_ is built from ioc_, so ioc_ must stay declared before it.
    LoopbackBridge() : bridge_(ioc_, desksim::BridgeOptions{}) {
        desksim::AirDeskOptions desk;
        desk.address = kAddress;
        desk.held = true;
        bridge_.addDesk(desk);
        // listen(0) takes a port the system picks, and the URL the adapter connects to is built
        // from the result.
        url_ = "http://127.0.0.1:" + std::to_string(bridge_.listen(0));
        // The io thread starts last, once the desk and the listener exist.
        io_ = std::thread([this] { ioc_.run(); });
    }
    ~LoopbackBridge() {
        ioc_.stop();
        io_.join();
    }
    const std::string& url() const { return url_; }
    void send(std::string text) {
        // Posted to the io thread, so the bridge's streams are touched only from there.
        boost::asio::post(
            ioc_, [this, text = std::move(text)] { bridge_.sendToStreams(kAddress, text); });
    }

private:
    boost::asio::io_context ioc_;
    desksim::SimBridge bridge_;
    std::string url_;
    std::thread io_;
};

void reportMedian(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    // Places the middle value without a full sort; an even count takes the upper middle value, and
    // an empty sample sets no counter.
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    state.counters["median_us"] = us[us.size() / 2];
}

void BM_WriteCommandRoundTrip(benchmark::State& state) {
    LoopbackBridge bridge;
    auto adapter = helmor::bridge::NewAdapter(bridge.url(), "");
    auto c = adapter.value->connect(kAddress, 5s);
    if (!c.ok()) return state.SkipWithError(c.error.text().c_str());
    const helmor::Bytes stop{0xF1, 0xF1, 0x2B, 0x00, 0x2B, 0x7E};  // no reply from a desk at rest
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = helmor::Clock::now();
        // A failing write ends the benchmark at once with its error text.
        if (auto err = c.value.connection->writeCommand(stop))
            return state.SkipWithError(err.text().c_str());
        us.push_back(std::chrono::duration<double, std::micro>(helmor::Clock::now() - t0).count());
    }
    reportMedian(state, us);
    (void)c.value.connection->disconnect();
}
BENCHMARK(BM_WriteCommandRoundTrip)->Unit(benchmark::kMicrosecond);

std::string heightNotification(int mm) {
    // Same layout as a desk's height frame: 750 mm gives hi 2, lo 238 and a byte of 0x04+2+238 =
    // 244.
    const auto hi = static_cast<std::uint8_t>(mm >> 8), lo = static_cast<std::uint8_t>(mm & 0xFF);
    const helmor::Bytes frame{
        0xF2, 0xF2, 0x01, 0x03, hi, lo, 0x00, static_cast<std::uint8_t>(0x04 + hi + lo), 0x7E};
    // A JSON object ending in a newline, with the frame Base64-encoded under "data".
    return nlohmann::json{{"type", "notification"},
                          {"characteristic", "0000fe62-0000-1000-8000-00805f9b34fb"},
                          {"data", helmor::client::base64Encode(frame)}}
               .dump() +
           "\n";
}

void BM_NotificationToHeightCallback(benchmark::State& state) {
    LoopbackBridge bridge;
    auto adapter = helmor::bridge::NewAdapter(bridge.url(), "");
    auto desk = helmor::Desk::connectWith(*adapter.value, kAddress, 5s);
    if (!desk.ok()) return state.SkipWithError(desk.error.text().c_str());
    std::mutex mu;
    std::condition_variable cv;
    double last = 0;
    auto remove = desk.value->addHeightListener([&](helmor::Height h) {
        std::lock_guard lock(mu);
        last = h.mm;
        cv.notify_all();
    });
    std::vector<double> us;
    int mm = 700;
    for (auto _ : state) {
        // Cycles through 701 to 800, then 700, so each message carries a height different from the
        // last and an earlier report cannot satisfy the wait.
        mm = mm == 800 ? 700 : mm + 1;
        // Built before t0, so JSON and Base64 encoding stay out of the timing.
        const std::string text = heightNotification(mm);
        const auto t0 = helmor::Clock::now();
        bridge.send(text);
        std::unique_lock lock(mu);
        // Waits under mu for the listener to store this height; 5 s without it ends the benchmark.
        if (!cv.wait_for(lock, 5s, [&] { return last == mm; }))
            return state.SkipWithError("no height report");
        us.push_back(std::chrono::duration<double, std::micro>(helmor::Clock::now() - t0).count());
    }
    reportMedian(state, us);
    // Removed before the mutex, condition variable and last that the listener captures go out of
    // scope.
    remove();
    (void)desk.value->disconnect();
}
BENCHMARK(BM_NotificationToHeightCallback)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
