#include "remote/http/HTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <system_error>

#include "core/DeskController.h"
#include "platform/Diagnostics.h"
#include "remote/http/ClientRegistry.h"
#include "remote/http/HTTPConnection.h"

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
// usually arrived by then), and keeps no list of them. When the socket is
// readable it accepts the connections queued, but at most kAcceptsPerWake
// before it goes back to the event loop: under a steady stream of clients the
// queue never empties, and connections that had to wait for their request
// (one in twenty under load) must get their turn soon. A few per wake-up still
// spare a burst of clients most passes through the event loop, each of which
// polls every waiting connection.
class HTTPListener : public QObject {
public:
    static constexpr int kAcceptsPerWake = 4;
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
          listeningFd_(std::move(listeningFd)) {
        connect(&acceptable_, &QSocketNotifier::activated, this, &HTTPListener::acceptQueued);
        resume_.setSingleShot(true);
        connect(&resume_, &QTimer::timeout, this, [this] { acceptable_.setEnabled(true); });
    }

    ~HTTPListener() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // On the server's thread, after the move there.
    void begin(QObject* root) {
        setParent(root);
        if (const std::optional<QString> error = listen()) {
            log(QStringLiteral("listener failed: ") + *error);
            return;
        }
        acceptable_.setSocket(fd_);
        acceptable_.setEnabled(true);
        const quint16 port = localPort(fd_);
        log(QStringLiteral("listening on 127.0.0.1:") + QString::number(port));
        listeningFd_->store(fd_);
        boundPort_->store(port);  // last: from here on port() tells that it accepts
    }

    void cancel() {
        acceptable_.setEnabled(false);
        resume_.stop();
        const bool wasListening = fd_ >= 0;
        if (wasListening) ::close(fd_);
        fd_ = -1;
        log(QStringLiteral("listener cancelled"));
        if (wasListening) boundPort_->store(0);
        deleteLater();
    }

private:
    // A socket bound to 127.0.0.1:port_ and listening in fd_, or the error's text.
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
            ::listen(fd_, 1024) == 0)
            return std::nullopt;
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        return errorText(error);
    }

    void acceptQueued() {
        for (int i = 0; i < kAcceptsPerWake && acceptOne(); ++i) {
        }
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
        log(QStringLiteral("new connection from ") + endpointText(peer));
        auto connection = std::make_unique<HTTPConnection>(fd, controller_, registry_);
        // One that waits for its socket lives on with the thread's other objects.
        if (connection->start()) connection.release()->setParent(parent());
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
                acceptable_.setEnabled(false);
                resume_.start(kResourcePause);
                return;
            default:
                // The socket no longer listens: stop() has shut it down, and
                // the listener closes it here soon.
                acceptable_.setEnabled(false);
        }
    }

    QPointer<DeskController> controller_;
    ClientRegistry& registry_;
    const quint16 port_;
    std::shared_ptr<std::atomic<quint16>> boundPort_;
    std::shared_ptr<std::atomic<int>> listeningFd_;
    int fd_ = -1;
    // Children, so that they move to the server's thread with the listener.
    QSocketNotifier acceptable_{QSocketNotifier::Read, this};
    QTimer resume_{this};
};

}  // namespace http

HTTPServer& HTTPServer::shared() {
    static auto* instance = new HTTPServer(ClientRegistry::shared(), kPort);  // lives for the
                                                                              // process
    return *instance;
}

HTTPServer::HTTPServer(ClientRegistry& registry, quint16 port)
    : registry_(registry), requestedPort_(port), threadRoot_(new ThreadQueue) {
    thread_.setObjectName(QStringLiteral("orvane.http"));
    threadRoot_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, threadRoot_, &QObject::deleteLater);
}

HTTPServer::~HTTPServer() {
    stop();
    if (!thread_.isRunning()) {
        delete threadRoot_;
        return;
    }
    // Queued after the listener's own work, so that all of it has run.
    threadRoot_->post([] { QThread::currentThread()->quit(); });
    // The server's thread may be waiting in a read hop for the main thread.
    while (!thread_.wait(QDeadlineTimer(5))) QCoreApplication::processEvents();
}

void HTTPServer::start(DeskController& controller) {
    if (listener_) return;
    listener_ = new http::HTTPListener(QPointer<DeskController>(&controller), registry_,
                                       requestedPort_, boundPort_, listeningFd_);
    listener_->moveToThread(&thread_);
    threadRoot_->post([listener = listener_, root = threadRoot_] { listener->begin(root); });
    // The thread starts with the first listener: a program that never serves
    // (a second instance, a switch that stays off) runs no thread for it.
    if (!thread_.isRunning()) thread_.start();
}

void HTTPServer::stop() {
    if (!listener_) return;
    // New connections are refused from here on, also while the server's thread is
    // still busy; the listener itself is closed there. Only that close releases
    // the descriptor, and it is posted below, so the descriptor is still ours.
    const int fd = listeningFd_->exchange(-1);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    threadRoot_->post([listener = listener_] { listener->cancel(); });
    listener_ = nullptr;
}

}  // namespace orvane
