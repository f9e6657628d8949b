#include "Async.h"

#include <algorithm>

#include "Diagnostics.h"

namespace orvane {

QThreadPool& blockingPool() {
    static QThreadPool* pool = [] {
        auto* created = new QThreadPool;  // lives until exit: workers may still be blocked then
        created->setMaxThreadCount(32);
        created->setExpiryTimeout(30'000);
        return created;
    }();
    return *pool;
}

void reportTaskFailure(const char* what) {
    printLine(QStringLiteral("[Task] main-thread task ended with an error: ") +
              QString::fromUtf8(what));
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
