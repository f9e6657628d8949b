#include "remote/http/HTTPConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Diagnostics.h"

namespace orvane::http {

namespace {

void log(const QString& text) {
    platform::diagnostic(QStringLiteral("HTTPConnection"), text);
}

}  // namespace

HTTPConnection::HTTPConnection(int fd, QPointer<DeskController> controller,
                               ClientRegistry& registry)
    : fd_(fd), desk_(std::move(controller), registry) {}

HTTPConnection::~HTTPConnection() {
    ::close(fd_);
}

HTTPConnection::Wait HTTPConnection::start() {
    setState("ready");
    return read();
}

HTTPConnection::Wait HTTPConnection::resume() {
    switch (waiting_) {
        case Wait::readable:
            return read();
        case Wait::writable:
            return writePending();
        case Wait::nothing:
            break;
    }
    return Wait::nothing;
}

void HTTPConnection::expire() {
    if (waiting_ != Wait::nothing) cancel();
}

HTTPConnection::Wait HTTPConnection::read() {
    char chunk[kChunkBytes];
    for (;;) {
        const ssize_t received = ::recv(fd_, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return waiting_ = Wait::readable;
        if (received > 0) {
            if (std::optional<Request> request = reader_.add(QByteArrayView(chunk, received))) {
                log(QStringLiteral("%1 %2 body=%3B")
                        .arg(request->method, request->path)
                        .arg(request->body.size()));
                return send(routes_.dispatch(*request));
            }
            if (reader_.size() > kMaxRequestBytes) return cancel();
            continue;
        }
        // An error, or the end of the peer's stream, before a complete request.
        return cancel();
    }
}

HTTPConnection::Wait HTTPConnection::send(const Response& response) {
    log(QStringLiteral("→ %1 (%2B)").arg(response.code).arg(response.body.size()));
    // The request's bytes are no longer needed while the reply waits.
    reader_ = RequestReader();
    pending_ = response.encoded();
    written_ = 0;
    return writePending();
}

HTTPConnection::Wait HTTPConnection::writePending() {
    while (written_ < pending_.size()) {
        const ssize_t sent = ::send(fd_, pending_.constData() + written_,
                                    size_t(pending_.size() - written_), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waiting_ = Wait::writable;
        if (sent < 0) break;  // a failed send ends the connection like a finished one
        written_ += sent;
    }
    // The close ends the sending side after the reply. Bytes the peer sent after
    // its request are dropped first rather than left unread, which would make
    // the close reset the connection under the reply.
    char discard[4096];
    while (::recv(fd_, discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
    return cancel();
}

HTTPConnection::Wait HTTPConnection::cancel() {
    // Nothing more is read or written; the destructor closes the descriptor.
    pending_ = QByteArray();
    setState("cancelled");
    return waiting_ = Wait::nothing;
}

void HTTPConnection::setState(const char* name) {
    log(QStringLiteral("state → ") + QLatin1String(name));
}

}  // namespace orvane::http
