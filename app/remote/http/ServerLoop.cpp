#include "remote/http/ServerLoop.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/Diagnostics.h"

namespace orvane::http {

namespace {

// Memory of many connections that have all closed is given back to the system
// once their number has fallen this far: the allocator keeps freed memory of
// a thread's arena otherwise, and thousands of idle connections leave
// megabytes behind.
constexpr qsizetype kReleaseAfterDrop = 1000;

void log(const QString& text) {
    platform::diagnostic(QStringLiteral("HTTPServer"), text);
}

quint32 eventsFor(HTTPConnection::Wait wait) {
    return wait == HTTPConnection::Wait::writable ? EPOLLOUT : EPOLLIN;
}

}  // namespace

struct ServerLoop::Waiting final : Watcher {
    Waiting(ServerLoop& loop, std::unique_ptr<HTTPConnection> connection, HTTPConnection::Wait wait,
            Clock::time_point deadline)
        : loop(loop), connection(std::move(connection)), wait(wait), deadline(deadline) {}

    void ready(quint32) override {
        if (!connection) return;  // closed earlier in the same batch of events
        // One write for the lines of this step of the connection.
        platform::DiagnosticBatch lines;
        loop.served(*this, connection->resume());  // may drop this
    }

    ServerLoop& loop;
    std::unique_ptr<HTTPConnection> connection;
    HTTPConnection::Wait wait;
    const Clock::time_point deadline;
    std::list<Waiting>::iterator self;
};

ServerLoop::ServerLoop(std::chrono::milliseconds requestTimeLimit, qsizetype maxWaiting)
    : limit_(requestTimeLimit),
      maxWaiting_(std::max<qsizetype>(maxWaiting, 1)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (epoll_ < 0 || wake_ < 0)
        throw std::system_error(errno, std::generic_category(), "HTTP server's event loop");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the wake-up
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0)
        throw std::system_error(errno, std::generic_category(), "HTTP server's event loop");
}

ServerLoop::~ServerLoop() {
    for (Waiting& waiting : waiting_) unwatch(waiting.connection->fd());
    waiting_.clear();
    dropped_.clear();
    unwatch(wake_);
    ::close(wake_);
    ::close(epoll_);
}

void ServerLoop::post(std::function<void()> work) {
    bool wasEmpty = false;
    {
        std::lock_guard lock(mutex_);
        wasEmpty = posted_.empty();
        posted_.push_back(std::move(work));
    }
    // The loop takes all posted work on one wake-up, so one write per batch.
    if (wasEmpty) {
        const quint64 one = 1;
        while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

void ServerLoop::run() {
    constexpr int kEvents = 64;
    epoll_event events[kEvents];
    while (!quit_) {
        dropped_.clear();
        const int count = ::epoll_wait(epoll_, events, kEvents, timeoutMs(Clock::now()));
        if (count < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "HTTP server's event loop");
        bool woken = false;
        for (int i = 0; i < count; ++i) {
            if (auto* watcher = static_cast<Watcher*>(events[i].data.ptr))
                watcher->ready(events[i].events);
            else
                woken = true;
        }
        if (!waiting_.empty() || !timers_.empty()) {
            const Clock::time_point now = Clock::now();
            expireDue(now);
            runTimers(now);
        }
        if (woken) runPosted();
    }
}

bool ServerLoop::watch(int fd, quint32 events, Watcher* watcher) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = watcher;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool ServerLoop::change(int fd, quint32 events, Watcher* watcher) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = watcher;
    return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void ServerLoop::unwatch(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void ServerLoop::adopt(std::unique_ptr<HTTPConnection> connection, HTTPConnection::Wait wait,
                       Clock::time_point accepted) {
    if (waitingConnections() >= maxWaiting_) makeRoom();
    // The same limit for all: appending keeps the list in deadline order.
    Waiting& waiting = waiting_.emplace_back(*this, std::move(connection), wait, accepted + limit_);
    waiting.self = std::prev(waiting_.end());
    peakWaiting_ = std::max(peakWaiting_, waitingConnections());
    if (!watch(waiting.connection->fd(), eventsFor(wait), &waiting)) {
        // Out of kernel memory for the watch: the connection cannot be served.
        waiting.connection->expire();
        drop(waiting);
    }
}

void ServerLoop::makeRoom() {
    if (!full_) {
        log(QStringLiteral("%1 connections waiting: closing the oldest to make room")
                .arg(maxWaiting_));
        full_ = true;
    }
    // A reply that its client has not taken yet is cut only when no connection
    // is left that still waits for its request.
    auto oldest = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& waiting) {
        return waiting.connection->awaitsRequest();
    });
    if (oldest == waiting_.end()) oldest = waiting_.begin();
    {
        platform::DiagnosticBatch lines;
        oldest->connection->expire();
    }
    drop(*oldest);
}

void ServerLoop::served(Waiting& waiting, HTTPConnection::Wait wait) {
    if (wait == HTTPConnection::Wait::nothing) {
        drop(waiting);
        releaseMemory();
        return;
    }
    if (wait != waiting.wait && !change(waiting.connection->fd(), eventsFor(wait), &waiting)) {
        waiting.connection->expire();
        drop(waiting);
        return;
    }
    waiting.wait = wait;
}

void ServerLoop::drop(Waiting& waiting) {
    unwatch(waiting.connection->fd());
    waiting.connection.reset();  // closes the descriptor
    // An event of the batch being handled may still point at it (a connection
    // that made room for a newer one): it is freed before the next wait.
    dropped_.splice(dropped_.end(), waiting_, waiting.self);
    if (waiting_.empty()) full_ = false;
}

void ServerLoop::expireDue(Clock::time_point now) {
    bool expired = false;
    while (!waiting_.empty() && waiting_.front().deadline <= now) {
        {
            platform::DiagnosticBatch lines;
            waiting_.front().connection->expire();
        }
        drop(waiting_.front());
        expired = true;
    }
    if (expired) releaseMemory();
}

void ServerLoop::releaseMemory() {
    const qsizetype now = waitingConnections();
    if (peakWaiting_ - now < kReleaseAfterDrop || now > peakWaiting_ / 4) return;
    ::malloc_trim(0);
    peakWaiting_ = now;
}

int ServerLoop::after(std::chrono::milliseconds pause, std::function<void()> work) {
    const int id = ++nextTimer_;
    timers_.emplace(Clock::now() + pause, std::pair(id, std::move(work)));
    return id;
}

void ServerLoop::cancel(int id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first == id) {
            timers_.erase(it);
            return;
        }
    }
}

void ServerLoop::runTimers(Clock::time_point now) {
    while (!timers_.empty() && timers_.begin()->first <= now) {
        std::function<void()> work = std::move(timers_.begin()->second.second);
        timers_.erase(timers_.begin());
        work();
    }
}

void ServerLoop::runPosted() {
    quint64 count = 0;
    while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(mutex_);
        work.swap(posted_);
    }
    for (std::function<void()>& job : work) {
        job();
        if (quit_) return;
    }
}

int ServerLoop::timeoutMs(Clock::time_point now) const {
    Clock::time_point next = Clock::time_point::max();
    if (!waiting_.empty()) next = waiting_.front().deadline;
    if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    // Rounded up: waking a moment early would only find nothing due.
    return int(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

}  // namespace orvane::http
