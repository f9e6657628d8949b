#pragma once
// How the application runs asynchronous work:
// - Main-thread tasks are QCoro coroutines started on the main thread. A task that
//   nobody awaits is started with startMainTask(), which contains its exceptions.
// - A blocking call (every libhelmor call that waits) runs on a thread of
//   blockingPool(): auto call = runBlocking(fn); then co_await std::move(call);
//   the awaiting task resumes on the main thread with fn's result or exception.
//   A blocking call nobody awaits is started with startBlocking().
// - The program ends without waiting for blocking calls still under way: their
//   threads are abandoned to the end of the process, and a call that returns after
//   the application object is gone never resumes its task.
// - Never pass an object by value to a function called inside a co_await
//   expression (a lambda, a QString, a token): GCC 12 destroys such argument
//   temporaries twice. Name the awaitable first, or pass references and numbers.
// - A task that sleeps can be cancelled: it sleeps with co_await sleepFor(d, token)
//   and its owner keeps the CancelSource. Cancelling ends the sleep at once (the
//   code after the sleep decides what to do); an owner cancels the tasks it holds
//   when it goes away, so no sleeping task outlives what it works for.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <vector>

#include "core/WorkerPool.h"

namespace orvane {

// The pool for blocking library calls. Large enough that the keepalive wake, a
// move, a statistics read, a scan and a connect can all block at once, also on a
// machine with two cores; a pool sized by cores would starve. It is never
// destroyed: the process ends without waiting for calls still blocked in libhelmor.
WorkerPool& blockingPool();

void reportTaskFailure(const char* what);

// Work handed to the thread a queue lives on, run there in the order posted. The
// queue is ours, under our mutex; Qt only carries the wake-up (a queued call
// without arguments), so ThreadSanitizer sees every hand-over (Qt itself is not
// instrumented). One job per wake-up, so that work posted while a job runs a nested
// event loop (a modal dialog) still runs in order. Work still queued when the queue
// is destroyed is dropped, unless it was taken out first.
class ThreadQueue : public QObject {
    Q_OBJECT
public:
    ~ThreadQueue() override;
    // Callable from any thread.
    void post(std::function<void()> work);
    // The work not yet run, taken out of the queue.
    std::deque<std::function<void()>> takeAll();

private:
    void runOne();

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

// Runs work on the main thread, later, in the order posted; callable from any
// thread (library callbacks). The work is handed over under a mutex of ours and
// run by a queued invocation on the main thread. Work posted before there is an
// application object is dropped; work still queued when it is destroyed, or posted
// after that, is kept unrun to the end of the process (see RunnerSlot).
void postToMainThread(std::function<void()> work);

namespace detail {

// On the main thread, before work is started that will post to it.
void prepareMainThreadPosts();

template <class T>
struct BlockingState {
    std::mutex mutex;
    std::optional<T> value;
    std::exception_ptr error;
};

template <>
struct BlockingState<void> {
    std::mutex mutex;
    bool done = false;
    std::exception_ptr error;
};

}  // namespace detail

// Awaitable of runBlocking(). The worker hands its outcome over under the state's
// own mutex and then posts the resumption to the main thread.
template <class Fn>
class BlockingCall {
public:
    using Result = std::invoke_result_t<Fn&>;

    explicit BlockingCall(Fn fn) : fn_(std::move(fn)) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiter) {
        detail::prepareMainThreadPosts();
        blockingPool().start([state = state_, fn = std::move(fn_), waiter]() mutable {
            deliver(*state, fn);
            postToMainThread([waiter] { waiter.resume(); });
        });
    }

    Result await_resume() {
        std::lock_guard lock(state_->mutex);
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<Result>) return std::move(*state_->value);
    }

private:
    static void deliver(detail::BlockingState<Result>& state, Fn& fn) {
        try {
            if constexpr (std::is_void_v<Result>) {
                fn();
                std::lock_guard lock(state.mutex);
                state.done = true;
            } else {
                Result value = fn();
                std::lock_guard lock(state.mutex);
                state.value.emplace(std::move(value));
            }
        } catch (...) {
            std::lock_guard lock(state.mutex);
            state.error = std::current_exception();
        }
    }

    Fn fn_;
    std::shared_ptr<detail::BlockingState<Result>> state_ =
        std::make_shared<detail::BlockingState<Result>>();
};

// runBlocking(fn) then co_await: fn runs on the blocking pool, the caller resumes on the
// main thread.
template <class Fn>
BlockingCall<Fn> runBlocking(Fn fn) {
    return BlockingCall<Fn>(std::move(fn));
}

// Runs fn (which must not throw) on the blocking pool without anyone awaiting it;
// the completion tells when it has finished (a worker may wait for it).
template <class Fn>
std::shared_ptr<Completion> startBlocking(Fn fn) {
    auto done = std::make_shared<Completion>();
    blockingPool().start([done, fn = std::move(fn)]() mutable {
        fn();
        done->finish();
    });
    return done;
}

namespace detail {

template <class Body>
QCoro::Task<> runContained(Body body) {
    try {
        co_await body();
    } catch (const std::exception& error) {
        reportTaskFailure(error.what());
    } catch (...) {
        reportTaskFailure("unknown exception");
    }
}

}  // namespace detail

// Starts body() as a main-thread task that nobody awaits. body is a callable that
// returns QCoro::Task<>; it is kept alive until the task ends. An exception that
// escapes it is printed, never propagated.
template <class Body>
void startMainTask(Body body) {
    Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
    detail::runContained(std::move(body));
}

// A reference to an object of the main thread that does not keep it alive. It may
// be copied on any thread; get() is called on the main thread only, where the
// object is destroyed, so a pointer it gives stays valid for that call.
template <class T>
class WeakRef {
public:
    WeakRef() = default;
    T* get() const {
        const std::shared_ptr<T*> alive = alive_.lock();
        return alive ? *alive : nullptr;
    }

private:
    template <class>
    friend class Lifeline;
    explicit WeakRef(std::weak_ptr<T*> alive) : alive_(std::move(alive)) {}
    std::weak_ptr<T*> alive_;
};

// Held by an object that hands out WeakRefs to itself; they go null when it dies.
template <class T>
class Lifeline {
public:
    explicit Lifeline(T* self) : alive_(std::make_shared<T*>(self)) {}
    Lifeline(const Lifeline&) = delete;
    Lifeline& operator=(const Lifeline&) = delete;
    WeakRef<T> weak() const { return WeakRef<T>(alive_); }

private:
    std::shared_ptr<T*> alive_;
};

// Cancellation is std::stop_source/std::stop_token throughout, as in libhelmor and
// the bridge client package; these two wrap one for main-thread tasks.
// The task side: cheap to copy, read on the main thread.
class CancelToken {
public:
    bool isCancelled() const { return state_->stop.stop_requested(); }

private:
    friend class CancelSource;
    friend class Sleep;
    friend std::stop_token stopToken(const CancelToken& token);
    struct State {
        std::stop_source stop;
        QTimer* sleeping = nullptr;  // the timer of a sleep under way, which a cancel fires
    };
    explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The owner side: cancel() requests the stop and ends a running sleep.
class CancelSource {
public:
    CancelSource() : state_(std::make_shared<CancelToken::State>()) {}
    CancelToken token() const { return CancelToken(state_); }
    void cancel();
    bool isCancelled() const { return state_->stop.stop_requested(); }
    // No task holds a token of this source any more.
    bool unused() const { return state_.use_count() == 1; }

private:
    std::shared_ptr<CancelToken::State> state_;
};

// The token's std::stop_token, for code that takes one (the bridge client package).
std::stop_token stopToken(const CancelToken& token);

// Awaitable of sleepFor(): a precise single-shot timer that a cancel fires at once.
class Sleep {
public:
    Sleep(std::chrono::milliseconds duration, CancelToken token);
    Sleep(Sleep&&) = default;
    ~Sleep();

    bool await_ready() const noexcept { return token_.isCancelled(); }
    void await_suspend(std::coroutine_handle<> waiter);
    void await_resume() const noexcept {}

private:
    std::chrono::milliseconds duration_;
    CancelToken token_;
    std::unique_ptr<QTimer> timer_ = std::make_unique<QTimer>();
};

// Sleeps the given time on the monotonic clock with no tolerance; a cancel ends
// it early, which is no error.
QCoro::Task<> sleepFor(std::chrono::milliseconds duration, const CancelToken& token);

// The cancel sources of tasks an owner started and keeps only to end them when it
// goes away (the tasks themselves are not stored for anything else).
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { cancelAll(); }

    // A token for a new task of the group; finished tasks' sources are dropped here.
    CancelToken add();
    void cancelAll();

private:
    std::vector<CancelSource> sources_;
};

}  // namespace orvane
