#pragma once
// A scriptable stand-in for libhelmor's C interface, for tests that must see
// exactly which calls the application makes and with which values (pulse lengths,
// time-outs, the absence of a call). It behaves like the library where it
// matters: calls block on their caller's thread, waits end on a cancel, heights
// arrive on a thread of the library, released handles fail in an orderly way.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fakehelmor {

using Clock = std::chrono::steady_clock;

struct Call {
    std::string name;
    std::vector<double> numbers;  // the numeric arguments in order
    std::string text;             // the address or URL, when there is one
    Clock::time_point at;
};

struct ScanReport {
    std::string address;
    short rssi = -60;
    std::string name;
};

// What the library does; every error text may be empty to return none.
struct Script {
    std::vector<ScanReport> scanReports;
    std::optional<std::string> scanError;  // the scan fails after its reports
    std::optional<std::string> connectError;
    std::chrono::milliseconds connectDelay{0};
    std::chrono::milliseconds disconnectDelay{0};
    double heightMm = 720;
    std::optional<std::string> heightError;
    bool waitsBlockUntilCancelled = false;  // otherwise waits succeed at once
    std::optional<std::string> waitError;
    std::optional<std::string> moveError;
    std::optional<std::string> wakeError;
    std::optional<std::string> statsError;
    long long standSecs = 100;
    long long sitSecs = 200;
};

class FakeLibrary {
public:
    static FakeLibrary& instance();

    // Forgets every call, handle and listener and installs a new script.
    void reset(Script script = {});
    void script(const std::function<void(Script&)>& change);

    std::vector<Call> calls() const;
    std::vector<Call> calls(const std::string& name) const;
    size_t count(const std::string& name) const;
    // Waits up to timeout for the count-th call of name.
    bool waitForCall(const std::string& name, size_t count, std::chrono::milliseconds timeout);

    // Sends a height report to every live listener, from a library thread.
    void emitHeight(double mm);
    // Sends a report to the listener cancelled last, as a report already under way
    // when the cancel came would arrive.
    void emitLateHeight(double mm);
    size_t liveListeners() const;
    // The handle the last successful connect gave, 0 before the first.
    unsigned long lastOpened() const;
    // Ends the wait of every command in progress, as a yaasa_cancel_command from
    // outside the application would (the call is not recorded).
    void cancelCommands();

    // The C functions' bodies.
    struct Result {
        bool ok;
        std::optional<std::string> error;
    };
    void record(const std::string& name, std::vector<double> numbers, std::string text = {});
    Script current() const;
    unsigned long openHandle();
    bool isOpen(unsigned long handle) const;
    void closeHandle(unsigned long handle);
    unsigned long long addListener(unsigned long handle, void (*cb)(double, void*), void* user);
    void removeListener(unsigned long long id);
    // Blocks a wait on handle until it is cancelled or the handle closes.
    void blockUntilCancelled(unsigned long handle);
    void cancel(unsigned long handle);

private:
    struct Listener {
        unsigned long handle;
        void (*cb)(double, void*);
        void* user;
    };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Script script_;
    std::vector<Call> calls_;
    std::map<unsigned long, bool> handles_;  // handle -> a cancel is pending
    std::map<unsigned long long, Listener> listeners_;
    std::optional<Listener> lastCancelled_;
    unsigned long nextHandle_ = 1;
    unsigned long lastOpened_ = 0;
    unsigned long long nextListener_ = 1;
};

}  // namespace fakehelmor
