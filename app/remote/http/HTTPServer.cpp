#include "remote/http/HTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/epoll.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>

#include "core/DeskController.h"
#include "platform/Diagnostics.h"
#include "platform/ResourceLimits.h"
#include "remote/http/ClientRegistry.h"
#include "remote/http/HTTPConnection.h"
#include "remote/http/ServerLoop.h"

namespace orvane {

namespace http {

namespace {

void log(const QString& text) {
    platform::diagnostic(QStringLiteral("HTTPServer"), text);
}

QString errorText(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}

// "address:port" of a peer as accept() gave it.
QString endpointText(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {  // the listener's kind: spared QHostAddress
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        char text[INET_ADDRSTRLEN + 8];
        if (::inet_ntop(AF_INET, &v4.sin_addr, text, INET_ADDRSTRLEN)) {
            const size_t length = std::strlen(text);
            std::snprintf(text + length, sizeof text - length, ":%u", unsigned(ntohs(v4.sin_port)));
            return QString::fromLatin1(text);
        }
    }
    const QHostAddress host(reinterpret_cast<const sockaddr*>(&address));
    quint16 port = 0;
    if (address.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    else if (address.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return host.toString() + u':' + QString::number(port);
}

quint16 localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

}  // namespace

// The listening socket, on the server's thread. It hands each accepted
// connection to a new HTTPConnection, which reads the request at once (it has
// usually arrived by then); one that has to wait for its socket goes to the
// event loop, which keeps it until it is closed. When the socket is readable
// the listener accepts the connections queued, but at most kAcceptsPerWake
// before it goes back to the event loop: under a steady stream of clients the
// queue never empties, and connections that had to wait for their request
// (one in twenty under load) must get their turn soon.
class HTTPListener final : public Watcher {
public:
    static constexpr int kAcceptsPerWake = 16;
    // Descriptors or memory used up: the pause before accepting again, long
    // enough not to flood the output with one line per try, short enough that
    // clients queued meanwhile are barely delayed once some are free again.
    static constexpr std::chrono::milliseconds kResourcePause{200};

    HTTPListener(QPointer<DeskController> controller, ClientRegistry& registry, quint16 port,
                 std::shared_ptr<std::atomic<quint16>> boundPort,
                 std::shared_ptr<std::atomic<int>> listeningFd)
        : controller_(std::move(controller)),
          registry_(registry),
          port_(port),
          boundPort_(std::move(boundPort)),
          listeningFd_(std::move(listeningFd)) {}

    ~HTTPListener() { closeSocket(); }
    HTTPListener(const HTTPListener&) = delete;
    HTTPListener& operator=(const HTTPListener&) = delete;

    // On the server's thread.
    void begin(ServerLoop& loop) {
        loop_ = &loop;
        if (const std::optional<QString> error = listen()) {
            log(QStringLiteral("listener failed: ") + *error);
            return;
        }
        const quint16 port = localPort(fd_);
        log(QStringLiteral("listening on 127.0.0.1:") + QString::number(port));
        listeningFd_->store(fd_);
        boundPort_->store(port);  // last: from here on port() tells that it accepts
    }

    // On the server's thread; the listener is deleted by the caller afterwards.
    void cancel() {
        if (resume_) loop_->cancel(*resume_);
        resume_.reset();
        const bool wasListening = fd_ >= 0;
        closeSocket();
        log(QStringLiteral("listener cancelled"));
        if (wasListening) boundPort_->store(0);
    }

    void ready(quint32) override {
        for (int i = 0; i < kAcceptsPerWake && acceptOne(); ++i) {
        }
    }

private:
    // A socket bound to 127.0.0.1:port_, listening in fd_ and watched by the
    // loop, or the error's text.
    std::optional<QString> listen() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return errorText(errno);
        const int reuse = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Room for bursts of clients connecting at once; accepting is quick.
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 1024) == 0 && loop_->watch(fd_, EPOLLIN, this))
            return std::nullopt;
        const int error = errno;
        closeSocket();
        return errorText(error);
    }

    void closeSocket() {
        if (fd_ < 0) return;
        if (loop_) loop_->unwatch(fd_);
        ::close(fd_);
        fd_ = -1;
    }

    // False when no connection could be taken.
    bool acceptOne() {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            acceptFailed(errno);
            return false;
        }
        if (controller_.isNull()) {
            ::close(fd);
            return true;
        }
        const ServerLoop::Clock::time_point accepted = ServerLoop::Clock::now();
        // One write for all lines of a connection answered at once.
        platform::DiagnosticBatch lines;
        log(QStringLiteral("new connection from ") + endpointText(peer));
        auto connection = std::make_unique<HTTPConnection>(fd, controller_, registry_);
        const HTTPConnection::Wait wait = connection->start();
        if (wait != HTTPConnection::Wait::nothing)
            loop_->adopt(std::move(connection), wait, accepted);
        return true;
    }

    void acceptFailed(int error) {
        switch (error) {
            case EAGAIN:
            case EINTR:
            // The client gave up before it was accepted, or its connection
            // failed on the way: the next one may do better.
            case ECONNABORTED:
            case EPERM:
            case EPROTO:
            case ENOPROTOOPT:
            case EOPNOTSUPP:
            case ENETDOWN:
            case ENETUNREACH:
            case EHOSTDOWN:
            case EHOSTUNREACH:
            case ENONET:
                return;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // The connection stays queued and the socket readable: waiting
                // a moment, rather than trying again at once, keeps this
                // thread from spinning until descriptors are freed.
                log(QStringLiteral("accept failed: ") + errorText(error));
                loop_->unwatch(fd_);
                resume_ = loop_->after(kResourcePause, [this] {
                    resume_.reset();
                    loop_->watch(fd_, EPOLLIN, this);
                });
                return;
            default:
                // The socket no longer listens: stop() has shut it down, and
                // the listener closes it here soon.
                loop_->unwatch(fd_);
        }
    }

    QPointer<DeskController> controller_;
    ClientRegistry& registry_;
    const quint16 port_;
    std::shared_ptr<std::atomic<quint16>> boundPort_;
    std::shared_ptr<std::atomic<int>> listeningFd_;
    ServerLoop* loop_ = nullptr;
    int fd_ = -1;
    std::optional<int> resume_;  // the timer that watches the socket again
};

}  // namespace http

HTTPServer& HTTPServer::shared() {
    static auto* instance = new HTTPServer(ClientRegistry::shared(), kPort);  // lives for the
                                                                              // process
    return *instance;
}

qsizetype HTTPServer::connectionCap() {
    return qsizetype(std::clamp<quint64>(platform::descriptorLimit() / 4, 1, kMaxConnections));
}

HTTPServer::HTTPServer(ClientRegistry& registry, quint16 port,
                       std::chrono::milliseconds requestTimeLimit, qsizetype maxConnections)
    : registry_(registry),
      requestedPort_(port),
      loop_(std::make_unique<http::ServerLoop>(requestTimeLimit, maxConnections)) {
    thread_.reset(QThread::create([loop = loop_.get()] { loop->run(); }));
    thread_->setObjectName(QStringLiteral("orvane.http"));
}

HTTPServer::~HTTPServer() {
    stop();
    if (thread_->isRunning()) {
        // Queued after the listeners' own work, so that all of it has run.
        loop_->post([loop = loop_.get()] { loop->quit(); });
        // The server's thread may be waiting in a read hop for the main thread.
        while (!thread_->wait(QDeadlineTimer(5))) QCoreApplication::processEvents();
    }
    listeners_.clear();
}

void HTTPServer::start(DeskController& controller) {
    if (listener_) return;
    listener_ = listeners_
                    .emplace_back(std::make_unique<http::HTTPListener>(
                        QPointer<DeskController>(&controller), registry_, requestedPort_,
                        boundPort_, listeningFd_))
                    .get();
    loop_->post([listener = listener_, loop = loop_.get()] { listener->begin(*loop); });
    // The thread starts with the first listener: a program that never serves
    // (a second instance, a switch that stays off) runs no thread for it.
    if (!thread_->isRunning()) thread_->start();
}

void HTTPServer::stop() {
    if (!listener_) return;
    // New connections are refused from here on, also while the server's thread is
    // still busy; the listener itself is closed there. Only that close releases
    // the descriptor, and it is posted below, so the descriptor is still ours.
    const int fd = listeningFd_->exchange(-1);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    loop_->post([listener = listener_] { listener->cancel(); });
    listener_ = nullptr;
}

}  // namespace orvane
