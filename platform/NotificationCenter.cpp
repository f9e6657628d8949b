/*
 * Keeps a list of named observers behind one mutex and calls their handlers on the thread the
 * centre lives in. observe() gives each observer an id from 1 up and returns an Observation that
 * holds the id; destroying or resetting that Observation removes the observer by id. post() from
 * another thread queues deliver() onto the centre's thread. deliver() takes a snapshot of the
 * matching observers and then calls each one that is still registered.
 */
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <atomic>

namespace platform {
namespace {

// Tokens held by other static objects may be destroyed after the centre.
std::atomic<bool> centerDestroyed{false};

}  // namespace

NotificationCenter& NotificationCenter::shared() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::NotificationCenter() {
    // The centre moves to the application's thread, so queued deliveries run there even when
    // shared() is first called from a worker; if no application exists yet, it stays in the thread
    // that created it.
    if (const auto* app = QCoreApplication::instance()) moveToThread(app->thread());
}

NotificationCenter::~NotificationCenter() {
    centerDestroyed = true;
}

NotificationCenter::Observation NotificationCenter::observe(const QString& name,
                                                            std::function<void()> handler) {
    QMutexLocker lock(&mutex_);
    // Ids start at 1, so 0 can mark an empty Observation.
    const quint64 id = nextId_++;
    observers_.push_back(
        {id, name, std::make_shared<const std::function<void()>>(std::move(handler))});
    return Observation(id);
}

void NotificationCenter::post(const QString& name) {
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, name] { deliver(name); }, Qt::QueuedConnection);
        return;
    }
    deliver(name);
}

void NotificationCenter::deliver(const QString& name) {
    std::vector<Observer> matching;
    {
        QMutexLocker lock(&mutex_);
        std::copy_if(observers_.begin(), observers_.end(), std::back_inserter(matching),
                     [&](const Observer& observer) { return observer.name == name; });
    }
    // Handlers may add or remove observers, so the lock is not held while they run;
    // the copied handler stays alive even when its observer removes itself.
    for (const Observer& observer : matching) {
        if (isRegistered(observer.id)) (*observer.handler)();
    }
}

bool NotificationCenter::isRegistered(quint64 id) const {
    QMutexLocker lock(&mutex_);
    return std::any_of(observers_.begin(), observers_.end(),
                       [id](const Observer& observer) { return observer.id == id; });
}

void NotificationCenter::removeObserver(quint64 id) {
    // Declared before the lock so that it is destroyed after the unlock: a handler's captures may
    // own Observations whose reset() locks this same mutex again.
    std::shared_ptr<const std::function<void()>> handler;  // released after the lock
    QMutexLocker lock(&mutex_);
    const auto it = std::find_if(observers_.begin(), observers_.end(),
                                 [id](const Observer& observer) { return observer.id == id; });
    if (it == observers_.end()) return;
    handler = std::move(it->handler);
    observers_.erase(it);
}

NotificationCenter::Observation::Observation(Observation&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

NotificationCenter::Observation& NotificationCenter::Observation::operator=(
    Observation&& other) noexcept {
    if (this != &other) {
        reset();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

NotificationCenter::Observation::~Observation() {
    reset();
}

void NotificationCenter::Observation::reset() {
    const quint64 id = std::exchange(id_, 0);
    // Once the static centre is destroyed, shared() must not be used, so tokens that outlive it
    // only drop their id.
    if (id != 0 && !centerDestroyed) NotificationCenter::shared().removeObserver(id);
}

}  // namespace platform
