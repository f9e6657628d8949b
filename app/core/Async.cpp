#include "Async.h"

#include <QMetaObject>
#include <algorithm>
#include <deque>

#include "platform/Diagnostics.h"

namespace orvane {

WorkerPool& blockingPool() {
    static WorkerPool pool(32, "orvane.blocking");
    return pool;
}

namespace {

// Work posted to the main thread. The queue is ours, under our mutex; Qt only
// carries the wake-up, a queued invocation of run() without arguments.
class MainThreadRunner : public QObject {
    Q_OBJECT
public:
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        QMetaObject::invokeMethod(this, "runOne", Qt::QueuedConnection);
    }

    // One job per invocation, so that work posted while a job runs a nested event
    // loop (a modal dialog) still runs in order.
    Q_INVOKABLE void runOne() {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

MainThreadRunner& runner() {
    static auto* instance = [] {
        auto* created = new MainThreadRunner;  // lives for the process
        created->moveToThread(QCoreApplication::instance()->thread());
        return created;
    }();
    return *instance;
}

}  // namespace

void postToMainThread(std::function<void()> work) {
    runner().post(std::move(work));
}

void reportTaskFailure(const char* what) {
    platform::diagnostic(
        QStringLiteral("Task"),
        QStringLiteral("main-thread task ended with an error: ") + QString::fromUtf8(what));
}

void CancelSource::cancel() {
    state_->cancelled = true;
    if (state_->sleeping) state_->sleeping->start(0);
}

Sleep::Sleep(std::chrono::milliseconds duration, CancelToken token)
    : duration_(duration), token_(std::move(token)) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
}

Sleep::~Sleep() {
    if (timer_ && token_.state_->sleeping == timer_.get()) token_.state_->sleeping = nullptr;
}

void Sleep::await_suspend(std::coroutine_handle<> waiter) {
    QObject::connect(timer_.get(), &QTimer::timeout, [this, waiter] {
        token_.state_->sleeping = nullptr;
        waiter.resume();
    });
    token_.state_->sleeping = timer_.get();
    timer_->start(std::max(duration_, std::chrono::milliseconds(0)));
}

QCoro::Task<> sleepFor(std::chrono::milliseconds duration, const CancelToken& token) {
    Sleep sleep(duration, token);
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
    sources_.clear();
}

}  // namespace orvane

#include "Async.moc"
