#pragma once
// The event loop of the HTTP server's thread: one epoll set for the listeners
// and every connection that waits for its socket, work posted from other
// threads, and the time limit of the waiting connections.
//
// Its cost per pass does not grow with the connections that wait: the kernel
// reports only the sockets that are ready, and since every connection has the
// same time limit, the waiting ones are kept in the order of their deadlines
// and only the first is ever looked at.
//
// The waiting connections are capped: any local program can open thousands
// that never send a byte, and each holds a descriptor until its time limit.
// When the cap is reached, a newly waiting connection takes the place of the
// oldest one that still waits for its request, which is closed without a
// reply; so a flood costs its sender its own connections, while a client that
// sends its request at once is answered as before.
//
// A descriptor leaves the epoll set only by EPOLL_CTL_DEL here, never by its
// close: a child process holding a copy keeps a closed descriptor's watch
// alive.

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "remote/http/HTTPConnection.h"

namespace orvane::http {

// Something in the epoll set: told when its descriptor is ready.
class Watcher {
public:
    virtual void ready(quint32 events) = 0;

protected:
    ~Watcher() = default;
};

class ServerLoop {
public:
    using Clock = std::chrono::steady_clock;

    // At most maxWaiting connections wait at once (at least one).
    ServerLoop(std::chrono::milliseconds requestTimeLimit, qsizetype maxWaiting);
    // Closes every connection still waiting, without a line.
    ~ServerLoop();
    ServerLoop(const ServerLoop&) = delete;
    ServerLoop& operator=(const ServerLoop&) = delete;

    // Runs work on the loop's thread, in the order posted. Any thread.
    void post(std::function<void()> work);

    // On the loop's thread: serves until quit() is called there.
    void run();
    void quit() { quit_ = true; }

    // Adds, changes or removes a descriptor of the epoll set. False, with errno,
    // when that fails.
    bool watch(int fd, quint32 events, Watcher* watcher);
    bool change(int fd, quint32 events, Watcher* watcher);
    void unwatch(int fd);

    // A connection that waits for its socket: served from here on, and closed
    // when its time limit has passed since it was accepted, or earlier to make
    // room for newer ones.
    void adopt(std::unique_ptr<HTTPConnection> connection, HTTPConnection::Wait wait,
               Clock::time_point accepted);

    // Runs work once, after the pause, unless cancelled first; gives its id.
    int after(std::chrono::milliseconds pause, std::function<void()> work);
    void cancel(int id);

    qsizetype waitingConnections() const { return qsizetype(waiting_.size()); }

private:
    struct Waiting;

    void served(Waiting& waiting, HTTPConnection::Wait wait);
    void makeRoom();
    void drop(Waiting& waiting);
    void expireDue(Clock::time_point now);
    void runTimers(Clock::time_point now);
    void runPosted();
    void releaseMemory();
    int timeoutMs(Clock::time_point now) const;

    const std::chrono::milliseconds limit_;
    const qsizetype maxWaiting_;
    int epoll_ = -1;
    int wake_ = -1;  // eventfd: work was posted
    bool quit_ = false;

    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;  // under mutex_

    std::list<Waiting> waiting_;  // by deadline, the earliest first
    std::list<Waiting> dropped_;  // closed during this pass
    qsizetype peakWaiting_ = 0;   // since memory was last given back
    bool full_ = false;           // the cap was reached since the list was last empty
    std::multimap<Clock::time_point, std::pair<int, std::function<void()>>> timers_;
    int nextTimer_ = 0;
};

}  // namespace orvane::http
