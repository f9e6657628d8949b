#pragma once
// A simulated Yaasa desk controller: it takes command frames, moves at a
// realistic speed while move frames keep coming, and sends reply frames the way
// the real controller does. Every front (in-process, fake BlueZ, simulated
// bridge) puts one of these behind its transport.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace desksim {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Faults {
    bool silent = false;                // never sends a reply
    bool splitNotifications = false;    // every reply frame is cut across two values
    bool corruptNotifications = false;  // every reply carries a wrong checksum
    bool garbageBetweenFrames = false;  // stray bytes around every reply frame
};

struct WrittenFrame {
    Clock::time_point at;
    Bytes frame;
};

class SimDesk {
public:
    struct Config {
        int heightMm = 720;
        int minMm = 620;
        int maxMm = 1270;
        double speedMmPerSec = 35;
        int preset1Mm = 720;
        int preset2Mm = 1100;
        long long standSecs = 2 * 3600 + 5 * 60 + 7;
        long long sitSecs = 5 * 3600 + 30 * 60 + 1;
        // How long one move frame keeps the motor running.
        std::chrono::milliseconds motorHold{450};
        // Reports while moving.
        std::chrono::milliseconds reportPeriod{100};
        std::string name = "Yaasa Desk";
        std::string address = "C0:FF:EE:00:00:01";
    };

    explicit SimDesk(Config config);
    SimDesk() : SimDesk(Config{}) {}
    ~SimDesk();
    SimDesk(const SimDesk&) = delete;
    SimDesk& operator=(const SimDesk&) = delete;

    // Where reply values go; called on the desk's own thread, never under its lock.
    void setNotifier(std::function<void(const Bytes&)> notify);
    // A command value as written to FE61 (any thread). Invalid frames are ignored.
    void write(const Bytes& value);

    const Config& config() const { return config_; }
    int heightMm() const;
    bool moving() const;
    void setHeightMm(int mm);
    void setFaults(Faults faults);
    Faults faults() const;

    std::vector<WrittenFrame> written() const;
    void clearWritten();
    // Sends a raw value to the host as if the controller had, also when silent;
    // the notification faults still apply. Delivered on the desk's own thread.
    void inject(Bytes value);

    static Bytes heightReport(int mm);
    static Bytes sitStandReport(long long standSecs, long long sitSecs);

private:
    void run();
    void handle(std::uint8_t opcode, const Bytes& payload);
    void startMove(int targetMm);
    void queueReply(Bytes frame);
    Bytes shape(const Bytes& frame) const;

    const Config config_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::function<void(const Bytes&)> notify_;
    Faults faults_;
    double height_;
    std::optional<int> target_;
    Clock::time_point motorUntil_{};
    Clock::time_point lastStep_{};
    Clock::time_point nextReport_{};
    std::vector<Bytes> outbox_;
    std::vector<WrittenFrame> written_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace desksim
