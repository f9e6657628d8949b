#pragma once
// A plain blocking TCP client for the HTTP interface's tests. It runs on a
// thread of its own while the test's main thread keeps its event loop turning
// (the server's state reads hop to the main thread), sends the request in the
// pieces given, optionally ends its sending side, and reads until the server
// closes the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QList>
#include <chrono>
#include <future>
#include <thread>

#include "TestSupport.h"

namespace testsupport {

struct Reply {
    QByteArray raw;  // everything the server sent
    int status = 0;  // 0: no reply at all
    QList<QByteArray> headLines;
    QByteArray body;

    bool none() const { return raw.isEmpty(); }
};

inline Reply parseReply(const QByteArray& raw) {
    Reply reply;
    reply.raw = raw;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0) return reply;
    reply.headLines = raw.first(end).split('\n');
    for (QByteArray& line : reply.headLines) line = line.trimmed();
    const QList<QByteArray> words = reply.headLines.value(0).split(' ');
    reply.status = words.value(1).toInt();
    reply.body = raw.sliced(end + 4);
    return reply;
}

struct Piece {
    QByteArray bytes;
    std::chrono::milliseconds pauseAfter{0};
};

// Connects to 127.0.0.1:port (or the given IPv4 address); -1 when refused.
inline int connectTo(quint16 port, const char* address = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes (or the time-out passes); blocking.
inline QByteArray readToEnd(int fd, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    QByteArray raw;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, n);
    }
    return raw;
}

// The whole exchange, blocking, on the calling thread.
inline QByteArray exchangeBlocking(quint16 port, const QList<Piece>& pieces, bool endSide) {
    const int fd = connectTo(port);
    if (fd < 0) return {};
    for (const Piece& piece : pieces) {
        (void)::send(fd, piece.bytes.constData(), size_t(piece.bytes.size()), MSG_NOSIGNAL);
        if (piece.pauseAfter.count() > 0) std::this_thread::sleep_for(piece.pauseAfter);
    }
    if (endSide) ::shutdown(fd, SHUT_WR);
    QByteArray raw = readToEnd(fd);
    ::close(fd);
    return raw;
}

// The exchange on a thread of its own while this thread runs its event loop.
inline Reply exchange(quint16 port, const QList<Piece>& pieces, bool endSide = false) {
    auto done = std::async(std::launch::async, exchangeBlocking, port, pieces, endSide);
    spinUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
              std::chrono::seconds(60));
    return parseReply(done.get());
}

}  // namespace testsupport
