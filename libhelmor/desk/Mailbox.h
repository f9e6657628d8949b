#pragma once
// The meeting point of a blocking operation and the delivery thread: a bounded
// queue that never blocks the sender, plus an interruption for cancellation.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "internal/Errors.h"

namespace helmor {

template <class T>
class Mailbox {
public:
    explicit Mailbox(std::size_t capacity) : capacity_(capacity) {}

    // Never waits: a value that finds the mailbox full is dropped.
    void offer(T value) {
        std::lock_guard lock(mu_);
        if (queue_.size() >= capacity_) return;
        queue_.push_back(std::move(value));
        // Notified under the lock: the waiter may destroy its state as soon as it sees the value.
        cv_.notify_one();
    }

    void interrupt() {
        std::lock_guard lock(mu_);
        interrupted_ = true;
        cv_.notify_one();
    }

    enum class Event { value, interrupted, timeout };
    struct Wake {
        Event event;
        T value{};
    };

    // A waiting value comes first, then an interruption, then the time point.
    Wake waitUntil(Clock::time_point until) {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, until, [this] { return !queue_.empty() || interrupted_; });
        if (!queue_.empty()) {
            Wake wake{Event::value, std::move(queue_.front())};
            queue_.pop_front();
            return wake;
        }
        return {interrupted_ ? Event::interrupted : Event::timeout};
    }

private:
    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    bool interrupted_ = false;
};

// A repeating tick from the monotonic clock; ticks a slow receiver missed are
// dropped and the phase is kept.
class Ticker {
public:
    Ticker(Clock::time_point start, Duration period) : next_(start + period), period_(period) {}
    Clock::time_point next() const { return next_; }
    bool due(Clock::time_point now) const { return now >= next_; }
    void advance(Clock::time_point now) {
        while (next_ <= now) next_ += period_;
    }

private:
    Clock::time_point next_;
    Duration period_;
};

// start + timeout, held short of the clock's end for absurdly long time-outs.
inline Clock::time_point deadlineAfter(Clock::time_point start, Duration timeout) {
    constexpr auto kFarAway = std::chrono::hours(24 * 365 * 100);
    if (timeout > kFarAway) timeout = kFarAway;
    return start + timeout;
}

}  // namespace helmor
