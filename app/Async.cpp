/*
 * Runs work on the main thread when it is posted from any thread, and lets main-thread coroutines
 * sleep in a way that can be cancelled. postToMainThread wraps the work in a user event and posts
 * it to a runner object on the application's thread, which runs the work there. A CancelSource
 * shares a state with its tokens; that state records the timer of the sleep under way, so a cancel
 * can fire it.
 */
#include "Async.h"

#include <QEvent>
#include <algorithm>

#include "Diagnostics.h"

namespace orvane {

QThreadPool& blockingPool() {
    static QThreadPool* pool = [] {
        auto* created = new QThreadPool;  // lives until exit: workers may still be blocked then
        // Up to 32 threads at once; a thread that stays idle for 30 s ends.
        created->setMaxThreadCount(32);
        created->setExpiryTimeout(30'000);
        return created;
    }();
    return *pool;
}

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace detail {

void releaseTo(const void* handover) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer, this marks the event's address as handed over; acquireFrom on the
    // same address sees it.
    __tsan_release(const_cast<void*>(handover));
#else
    (void)handover;
#endif
}

void acquireFrom(const void* handover) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(handover));
#else
    (void)handover;
#endif
}

namespace {

class WorkEvent : public QEvent {
public:
    explicit WorkEvent(std::function<void()> work) : QEvent(QEvent::User), work(std::move(work)) {}
    std::function<void()> work;
};

// Lives on the main thread and runs the work posted to it.
class MainThreadRunner : public QObject {
public:
    bool event(QEvent* event) override {
        if (event->type() != QEvent::User) return QObject::event(event);
        // Pairs with releaseTo in postToMainThread, on the same event pointer, before the work
        // runs.
        acquireFrom(event);
        static_cast<WorkEvent*>(event)->work();
        return true;
    }
};

MainThreadRunner& runner() {
    static auto* instance = [] {
        auto* created = new MainThreadRunner;  // lives for the process
        // Needs an application object to exist. The runner must belong to the application's
        // thread, or posted events would run elsewhere.
        created->moveToThread(QCoreApplication::instance()->thread());
        return created;
    }();
    return *instance;
}

}  // namespace

void resumeOnMainThread(std::coroutine_handle<> waiter) {
    postToMainThread([waiter] { waiter.resume(); });
}

}  // namespace detail

void postToMainThread(std::function<void()> work) {
    auto* event = new detail::WorkEvent(std::move(work));  // the event loop deletes it
    // Released before posting, because once posted the event belongs to the event loop.
    detail::releaseTo(event);
    QCoreApplication::postEvent(&detail::runner(), event);
}

namespace detail {}  // namespace detail

void reportTaskFailure(const char* what) {
    printLine(QStringLiteral("[Task] main-thread task ended with an error: ") +
              QString::fromUtf8(what));
}

void CancelSource::cancel() {
    state_->cancelled = true;
    // start(0) fires the timer on the next pass of the event loop, so the sleeping task resumes
    // through its normal timeout handler.
    if (state_->sleeping) state_->sleeping->start(0);
}

Sleep::Sleep(std::chrono::milliseconds duration, CancelToken token)
    : duration_(duration), token_(std::move(token)) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
}

Sleep::~Sleep() {
    // Clears the shared field only while it still names this timer, so a later sleep on the same
    // token stays registered.
    if (timer_ && token_.state_->sleeping == timer_.get()) token_.state_->sleeping = nullptr;
}

void Sleep::await_suspend(std::coroutine_handle<> waiter) {
    QObject::connect(timer_.get(), &QTimer::timeout, [this, waiter] {
        token_.state_->sleeping = nullptr;
        waiter.resume();
    });
    token_.state_->sleeping = timer_.get();
    // A negative duration is clamped to zero, which fires on the next pass of the loop.
    timer_->start(std::max(duration_, std::chrono::milliseconds(0)));
}

QCoro::Task<> sleepFor(std::chrono::milliseconds duration, const CancelToken& token) {
    Sleep sleep(duration, token);
    // sleep lives in this frame until its timer resumes the coroutine, and the this captured in
    // await_suspend depends on that.
    co_await std::move(sleep);
}

CancelToken TaskGroup::add() {
    // A source whose token is held only here belongs to a task that has ended.
    std::erase_if(sources_, [](const CancelSource& source) { return source.unused(); });
    sources_.emplace_back();
    return sources_.back().token();
}

void TaskGroup::cancelAll() {
    for (CancelSource& source : sources_) source.cancel();
    // After the sources are cleared, only the tasks' own tokens keep each state alive.
    sources_.clear();
}

}  // namespace orvane
