#pragma once
// Asynchronous sequences and cancellation for coroutine code on the Qt event loop.
//
// An AsyncSequence<T> is the consuming end of a channel: its owner iterates it with
//     while (auto value = co_await sequence.next(stop)) { ... }
// on the thread that created it. The producing end (Continuation) may yield and finish from
// any thread. next() gives no value at the end of the sequence, rethrows the error that the
// producer finished with, and gives no value at once when `stop` is requested; stopping or
// dropping the sequence terminates it, which runs its termination handler on the consumer's
// thread (that is where a producer such as a service browser is torn down).
//
// Consumers are always resumed from the event loop, never from inside a producer's call, so a
// producer never runs consumer code re-entrantly.

#include <QCoroTask>
#include <QCoroTimer>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tolvek {

namespace detail {

// Runs a callback on the thread this object lives in, whichever thread asks for it.
// The request is posted by name so that nothing but the wake-up itself crosses threads.
class Waker : public QObject {
    Q_OBJECT
public:
    explicit Waker(std::function<void()> onWake) : onWake_(std::move(onWake)) {}
    void post() { QMetaObject::invokeMethod(this, "wake", Qt::QueuedConnection); }

private Q_SLOTS:
    void wake() { onWake_(); }

private:
    std::function<void()> onWake_;
};

// Calls `onStop` on the creating thread's event loop once `stop` is requested.
class StopRelay {
public:
    StopRelay(std::stop_token stop, std::function<void()> onStop)
        : waker_(std::make_unique<Waker>(std::move(onStop))),
          callback_(std::move(stop), Post{waker_.get()}) {}

private:
    struct Post {
        Waker* waker;
        void operator()() const noexcept { waker->post(); }
    };
    std::unique_ptr<Waker> waker_;
    std::stop_callback<Post> callback_;  // destroyed first: waits for a post in progress
};

}  // namespace detail

template <typename T>
class AsyncSequence {
    struct State {
        std::mutex mutex;
        std::deque<T> buffer;
        std::size_t newest = 0;  // 0 keeps every element
        bool finished = false;   // the producer is done
        std::exception_ptr error;
        bool terminated = false;  // the consumer is done
        std::coroutine_handle<> waiter;
        detail::Waker* waker = nullptr;  // owned by the consumer; null once it is gone

        bool readyLocked() const { return terminated || finished || !buffer.empty(); }
        void wakeLocked() {
            if (waker && waiter) waker->post();
        }
    };

public:
    // The producing end; copies share the channel.
    class Continuation {
    public:
        // Appends a value; false once the sequence has finished or its consumer is gone.
        bool yield(T value) const {
            std::lock_guard lock(state_->mutex);
            if (state_->finished || state_->terminated) return false;
            state_->buffer.push_back(std::move(value));
            if (state_->newest > 0 && state_->buffer.size() > state_->newest) {
                state_->buffer.pop_front();
            }
            state_->wakeLocked();
            return true;
        }

        // Ends the sequence after the buffered values; with an error, next() rethrows it then.
        // Only the first call counts.
        void finish(std::exception_ptr error = nullptr) const {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return;
            state_->finished = true;
            state_->error = std::move(error);
            state_->wakeLocked();
        }

        // True once the consumer has stopped or dropped the sequence.
        bool isTerminated() const {
            std::lock_guard lock(state_->mutex);
            return state_->terminated;
        }

    private:
        friend class AsyncSequence;
        explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // A channel whose buffer keeps every value (newest == 0) or only the newest `newest`
    // values that the consumer has not taken yet.
    static std::pair<AsyncSequence, Continuation> make(std::size_t newest = 0) {
        auto state = std::make_shared<State>();
        state->newest = newest;
        AsyncSequence sequence(state);
        return {std::move(sequence), Continuation(state)};
    }

    AsyncSequence(AsyncSequence&&) noexcept = default;
    AsyncSequence& operator=(AsyncSequence&& other) noexcept {
        if (this != &other) {
            terminate();
            state_ = std::move(other.state_);
            waker_ = std::move(other.waker_);
            onTermination_ = std::move(other.onTermination_);
        }
        return *this;
    }
    AsyncSequence(const AsyncSequence&) = delete;
    AsyncSequence& operator=(const AsyncSequence&) = delete;
    ~AsyncSequence() { terminate(); }

    // Runs once, on the consumer's thread, when the sequence terminates.
    void onTermination(std::function<void()> handler) { onTermination_ = std::move(handler); }

    class [[nodiscard]] Next {
    public:
        bool await_ready() {
            if (stop_.stop_requested()) {
                std::lock_guard lock(sequence_.state_->mutex);
                sequence_.state_->terminated = true;
                return true;
            }
            std::lock_guard lock(sequence_.state_->mutex);
            return sequence_.state_->readyLocked();
        }

        bool await_suspend(std::coroutine_handle<> handle) {
            {
                std::lock_guard lock(sequence_.state_->mutex);
                if (sequence_.state_->readyLocked()) return false;
                sequence_.state_->waiter = handle;
            }
            if (stop_.stop_possible()) {
                relay_ = std::make_unique<detail::StopRelay>(
                    stop_, [sequence = &sequence_] { sequence->stopWaiting(); });
            }
            return true;
        }

        std::optional<T> await_resume() {
            relay_.reset();
            return sequence_.take();
        }

    private:
        friend class AsyncSequence;
        Next(AsyncSequence& sequence, std::stop_token stop)
            : sequence_(sequence), stop_(std::move(stop)) {}
        AsyncSequence& sequence_;
        std::stop_token stop_;
        std::unique_ptr<detail::StopRelay> relay_;
    };

    // The next value; none at the end, after a stop request, or once terminated.
    Next next(std::stop_token stop = {}) { return Next(*this, std::move(stop)); }

private:
    explicit AsyncSequence(std::shared_ptr<State> state)
        : state_(std::move(state)),
          waker_(
              std::make_unique<detail::Waker>([state = state_.get()] { resumeWaiter(*state); })) {
        state_->waker = waker_.get();
    }

    static void resumeWaiter(State& state) {
        std::coroutine_handle<> handle;
        {
            std::lock_guard lock(state.mutex);
            if (!state.readyLocked()) return;
            handle = std::exchange(state.waiter, nullptr);
        }
        if (handle) handle.resume();
    }

    void stopWaiting() {
        {
            std::lock_guard lock(state_->mutex);
            state_->terminated = true;
        }
        resumeWaiter(*state_);
    }

    std::optional<T> take() {
        std::exception_ptr error;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->terminated) {
                if (!state_->buffer.empty()) {
                    T value = std::move(state_->buffer.front());
                    state_->buffer.pop_front();
                    return value;
                }
                error = std::exchange(state_->error, nullptr);
            }
        }
        terminate();
        if (error) std::rethrow_exception(error);
        return std::nullopt;
    }

    void terminate() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->terminated = true;
            state_->buffer.clear();
            state_->waker = nullptr;
        }
        waker_.reset();
        if (auto handler = std::exchange(onTermination_, nullptr)) handler();
    }

    std::shared_ptr<State> state_;
    std::unique_ptr<detail::Waker> waker_;
    std::function<void()> onTermination_;
};

// Ends a wait early when `stop` is requested: `onStop` runs on this thread's event loop.
using StopRelay = detail::StopRelay;

// A monotonic clock that also counts while the system sleeps.
struct ContinuousClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Sleeps without blocking the thread. A stop request ends the sleep early, like one that ran
// out; the code after it decides what the stop means.
inline QCoro::Task<> sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(std::chrono::ceil<std::chrono::milliseconds>(duration));
    StopRelay relay(stop, [&timer] { timer.start(0); });
    co_await timer;
}

}  // namespace tolvek
