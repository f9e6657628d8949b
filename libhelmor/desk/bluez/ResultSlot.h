#pragma once
// A one-shot mailbox between the bt_queue thread and a waiting caller: the
// first outcome put in stays, later ones are dropped, and the caller waits for
// it up to a deadline. Every request gets a fresh slot, so an answer that comes
// after its caller gave up never reaches the next request.

#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/Errors.h"

namespace helmor::bluez {

template <class T>
class ResultSlot {
public:
    void put(T outcome) {
        {
            std::lock_guard lock(mu_);
            if (outcome_) return;
            outcome_ = std::move(outcome);
        }
        cv_.notify_all();
    }

    // The outcome, or nothing when the deadline passed first.
    std::optional<T> waitUntil(Clock::time_point deadline) {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, deadline, [this] { return outcome_.has_value(); });
        return outcome_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<T> outcome_;
};

}  // namespace helmor::bluez
