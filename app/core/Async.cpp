#include "core/Async.h"

#include <algorithm>
#include <utility>

#include <QMetaObject>

#include "platform/Diagnostics.h"

namespace orvane {

ThreadQueue::~ThreadQueue() {
    std::lock_guard lock(mutex_);
    queue_.clear();
}

void ThreadQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    QMetaObject::invokeMethod(this, &ThreadQueue::runOne, Qt::QueuedConnection);
}

std::deque<std::function<void()>> ThreadQueue::takeAll() {
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
}

void ThreadQueue::runOne() {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
    }
    work();
}

WorkerPool& blockingPool() {
    // Never destroyed: a program that ends while a call is blocked in libhelmor (a
    // connect, a scan) must not wait for it. Such threads are abandoned to the end of
    // the process, and the pool they return to stays valid for them.
    static WorkerPool* const pool = new WorkerPool(32, "orvane.blocking");
    return *pool;
}

namespace {

// The runner lives as long as the application object: it is made on the main thread
// before the first blocking call starts (or by the first post) and deleted when the
// application is destroyed. Work posted before there is an application is dropped.
// Work that can no longer run because the application has gone (still queued at its
// end, or posted later by a blocking call that returns while the program ends) is kept
// here, never run, to the end of the process: it resumes a task that is abandoned with
// the process, and destroying the work would not end that task either, only leave its
// frame unreferenced.
class RunnerSlot {
public:
    static RunnerSlot& instance() {
        static RunnerSlot* const slot = new RunnerSlot;  // late jobs use it up to the very end
        return *slot;
    }

    void prepare() {
        std::lock_guard lock(mutex_);
        if (!runner_ && !applicationGone_) start();
    }

    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        if (!runner_ && !applicationGone_) start();
        if (runner_) {
            runner_->post(std::move(work));
        } else if (applicationGone_) {
            abandoned_.push_back(std::move(work));
        }
    }

private:
    // With mutex_ held. Once a runner exists, the application's destructor runs our post
    // routine (under mutex_) before it clears the instance. Before that, the runner is
    // made on the main thread (prepare()), where the instance cannot go away meanwhile.
    void start() {
        QCoreApplication* application = QCoreApplication::instance();
        if (!application) return;
        runner_ = new ThreadQueue;
        runner_->moveToThread(application->thread());
        qAddPostRoutine(&RunnerSlot::applicationEnds);
    }

    // On the main thread, from the application's destructor.
    static void applicationEnds() {
        RunnerSlot& slot = instance();
        std::lock_guard lock(slot.mutex_);
        for (auto& work : slot.runner_->takeAll()) slot.abandoned_.push_back(std::move(work));
        delete slot.runner_;
        slot.runner_ = nullptr;
        slot.applicationGone_ = true;
    }

    std::mutex mutex_;
    ThreadQueue* runner_ = nullptr;
    bool applicationGone_ = false;
    std::vector<std::function<void()>> abandoned_;
};

}  // namespace

void postToMainThread(std::function<void()> work) {
    RunnerSlot::instance().post(std::move(work));
}

namespace detail {
void prepareMainThreadPosts() {
    RunnerSlot::instance().prepare();
}
}  // namespace detail

void reportTaskFailure(const char* what) {
    platform::diagnostic(
        QStringLiteral("Task"),
        QStringLiteral("main-thread task ended with an error: ") + QString::fromUtf8(what));
}

void CancelSource::cancel() {
    if (state_->sleeping) state_->sleeping->start(0);
    state_->stop.request_stop();
}

std::stop_token stopToken(const CancelToken& token) {
    return token.state_->stop.get_token();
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
