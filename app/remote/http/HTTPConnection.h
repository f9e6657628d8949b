#pragma once
// One accepted TCP connection of the local HTTP interface. It lives on the
// server's thread and answers exactly one request: it reads chunks of at most
// 64 KiB, parses the bytes received so far after each one, and once the request
// is complete writes the reply, ends its sending side and closes. A connection
// whose peer ends its side or fails before the request is complete is closed
// without a reply, and so is one whose request grows beyond 1 MiB.
//
// The socket is a plain non-blocking descriptor, so that reading, the end of the
// stream and the closing are exactly as described above (a QTcpSocket would
// close on its own when the peer ends its side). The connection itself neither
// watches its socket nor keeps time: each step tells what it waits for, and the
// server's event loop calls resume() once the socket is ready for it, or
// expire() when the connection has outstayed its time limit.
//
// The descriptor is closed only when the object is destroyed, not when the
// connection ends: whoever watches it must take it out of its epoll set first.
// A close alone would not do that while a child process still holds a copy of
// the descriptor (a fork shares every descriptor until its exec), and the
// watch would then report events for a connection that no longer exists.

#include "remote/http/HTTPMessage.h"
#include "remote/http/HTTPRoutes.h"
#include "remote/http/MainThreadDesk.h"

namespace orvane::http {

class HTTPConnection {
public:
    static constexpr qsizetype kMaxRequestBytes = 1024 * 1024;
    static constexpr qsizetype kChunkBytes = 65536;

    // What the connection waits for after a step; nothing once it is closed.
    enum class Wait { nothing, readable, writable };

    // Takes over the descriptor of an accepted connection.
    HTTPConnection(int fd, QPointer<DeskController> controller, ClientRegistry& registry);
    // Closes the descriptor, without a line if the connection had not ended.
    ~HTTPConnection();
    HTTPConnection(const HTTPConnection&) = delete;
    HTTPConnection& operator=(const HTTPConnection&) = delete;

    // Reads the request at once: it has usually arrived by the time its
    // connection is accepted.
    Wait start();
    // The socket is ready for what the last step waited for.
    Wait resume();
    // The server's time limit has passed (the request, or the sending of the
    // reply, is still incomplete), or the server needs its place for a newer
    // connection: ended without a reply.
    void expire();

    int fd() const { return fd_; }
    // Still waiting for its request rather than for its reply to be taken.
    bool awaitsRequest() const { return waiting_ == Wait::readable; }

private:
    Wait read();
    Wait send(const Response& response);
    Wait writePending();
    Wait cancel();
    void setState(const char* name);

    const int fd_;
    Wait waiting_ = Wait::nothing;
    MainThreadDesk desk_;
    HTTPRoutes routes_{desk_};
    RequestReader reader_;
    QByteArray pending_;  // reply bytes not yet written
    qsizetype written_ = 0;
};

}  // namespace orvane::http
