#include "HTTPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <functional>

#include "ClientRegistry.h"
#include "HTTPConnection.h"
#include "core/DeskController.h"
#include "platform/Diagnostics.h"

namespace orvane {

namespace http {

namespace {

void log(const QString& text) {
    platform::diagnostic(QStringLiteral("HTTPServer"), text);
}

// "address:port" of the peer of an accepted socket.
QString remoteEndpoint(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return QStringLiteral("unknown");
    const QHostAddress host(reinterpret_cast<const sockaddr*>(&address));
    quint16 port = 0;
    if (address.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    else if (address.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return host.toString() + u':' + QString::number(port);
}

}  // namespace

// The listening socket, on the server's thread. It hands each accepted
// descriptor to a new HTTPConnection and keeps no list of them.
class HTTPListener : public QTcpServer {
public:
    HTTPListener(QPointer<DeskController> controller, ClientRegistry& registry, quint16 port,
                 std::shared_ptr<std::atomic<quint16>> boundPort,
                 std::shared_ptr<std::atomic<int>> listeningFd)
        : controller_(std::move(controller)),
          registry_(registry),
          port_(port),
          boundPort_(std::move(boundPort)),
          listeningFd_(std::move(listeningFd)) {}

    // On the server's thread, after the move there.
    void begin(QObject* root) {
        setParent(root);
        // Room for bursts of clients connecting at once; accepting is quick.
        setListenBacklogSize(1024);
        if (!listen(QHostAddress::LocalHost, port_)) {
            log(QStringLiteral("listener failed: ") + errorString());
            return;
        }
        log(QStringLiteral("listening on 127.0.0.1:") + QString::number(serverPort()));
        listeningFd_->store(int(socketDescriptor()));
        boundPort_->store(serverPort());
    }

    void cancel() {
        const bool wasListening = isListening();
        close();
        log(QStringLiteral("listener cancelled"));
        if (wasListening) boundPort_->store(0);
        deleteLater();
    }

protected:
    void incomingConnection(qintptr descriptor) override {
        const int fd = int(descriptor);
        if (controller_.isNull()) {
            ::close(fd);
            return;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        log(QStringLiteral("new connection from ") + remoteEndpoint(fd));
        auto* connection = new HTTPConnection(fd, controller_, registry_, parent());
        connection->start();
    }

private:
    QPointer<DeskController> controller_;
    ClientRegistry& registry_;
    const quint16 port_;
    std::shared_ptr<std::atomic<quint16>> boundPort_;
    std::shared_ptr<std::atomic<int>> listeningFd_;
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

