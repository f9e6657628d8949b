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
    : fd_(fd),
      desk_(std::move(controller), registry),
      readable_(QSocketNotifier::Read),
      writable_(QSocketNotifier::Write) {
    // Both disabled until the socket makes the connection wait.
    readable_.setSocket(fd);
    writable_.setSocket(fd);
    connect(&readable_, &QSocketNotifier::activated, this, &HTTPConnection::read);
    connect(&writable_, &QSocketNotifier::activated, this, &HTTPConnection::writePending);
    deadline_.setSingleShot(true);
    deadline_.setTimerType(Qt::CoarseTimer);
    connect(&deadline_, &QTimer::timeout, this, &HTTPConnection::cancel);
}

HTTPConnection::~HTTPConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool HTTPConnection::start() {
    setState("ready");
    deadline_.start(kRequestTimeLimit);
    // The request has usually arrived by the time its connection is accepted.
    read();
    deletesItself_ = fd_ >= 0;
    return deletesItself_;
}

void HTTPConnection::read() {
    char chunk[kChunkBytes];
    for (;;) {
        const ssize_t received = ::recv(fd_, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            readable_.setEnabled(true);
            return;
        }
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

void HTTPConnection::send(const Response& response) {
    log(QStringLiteral("→ %1 (%2B)").arg(response.code).arg(response.body.size()));
    readable_.setEnabled(false);
    deadline_.stop();
    pending_ = response.encoded();
    writePending();
}

void HTTPConnection::writePending() {
    while (!pending_.isEmpty()) {
        const ssize_t sent =
            ::send(fd_, pending_.constData(), size_t(pending_.size()), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            writable_.setEnabled(true);
            return;
        }
        if (sent < 0) break;  // a failed send ends the connection like a finished one
        pending_.remove(0, sent);
    }
    writable_.setEnabled(false);
    // The close ends the sending side after the reply. Bytes the peer sent after
    // its request are dropped first rather than left unread, which would make
    // the close reset the connection under the reply.
    char discard[4096];
    while (::recv(fd_, discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
    cancel();
}

void HTTPConnection::cancel() {
    readable_.setEnabled(false);
    writable_.setEnabled(false);
    deadline_.stop();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    setState("cancelled");
    // Later: this may run inside a signal of the notifier or the timer it owns.
    if (deletesItself_) deleteLater();
}

void HTTPConnection::setState(const char* name) {
    log(QStringLiteral("state → ") + QLatin1String(name));
}

}  // namespace orvane::http
