#pragma once
// The local HTTP control interface on 127.0.0.1:51423.
//
// Threads: HTTPServer itself is used on the main thread only (start, stop). The
// listener and every connection live on the server's own thread "orvane.http",
// created with the server and running its epoll loop (ServerLoop): all
// connections together are served there one step at a time, and nothing on that
// thread ever waits for the main thread except the routes' state reads, which
// hop there synchronously. The main thread never waits for the server's thread
// while it runs (a read hop would deadlock it): start() and stop() only post to
// it, through a queue under our own mutex. When stop() returns, new connections
// are refused; connections already accepted finish on their own.

#include <QPointer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace orvane {

class ClientRegistry;
class DeskController;

namespace http {
class HTTPListener;
class ServerLoop;
}  // namespace http

class HTTPServer {
public:
    static constexpr quint16 kPort = 51423;
    // A connection whose request is still incomplete this long after it was
    // accepted is closed without a reply.
    static constexpr std::chrono::milliseconds kRequestTimeLimit{10'000};
    // The most connections that wait at once (see ServerLoop). The rest of the
    // program needs descriptors too (the buses, X11, the HomeKit server and its
    // controllers, files), so the server takes at most a quarter of the soft
    // limit on open descriptors, and never more than 512: local clients send
    // one request per connection and hold few open at once.
    static constexpr qsizetype kMaxConnections = 512;
    static qsizetype connectionCap();

    // The application's server on kPort with the shared client registry.
    static HTTPServer& shared();

    // A server on the given port of 127.0.0.1 (0: one the system picks), with
    // the request time limit and the connection cap (tests change them).
    HTTPServer(ClientRegistry& registry, quint16 port,
               std::chrono::milliseconds requestTimeLimit = kRequestTimeLimit,
               qsizetype maxConnections = connectionCap());
    // Stops listening, closes the connections in flight and ends the thread.
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Starts listening unless a listener exists already (also a failed one,
    // until stop()). The controller is held weakly.
    void start(DeskController& controller);
    // Closes the listener, if any: from its return on, connections are refused.
    void stop();

    // The port the listener is bound to; 0 while it is not listening. Any thread.
    quint16 port() const { return *boundPort_; }

private:
    ClientRegistry& registry_;
    const quint16 requestedPort_;
    // Everything on thread_ is the loop's or a listener's.
    std::unique_ptr<http::ServerLoop> loop_;
    std::unique_ptr<QThread> thread_;
    // Every listener made, used on thread_ once started; deleted with the server.
    std::vector<std::unique_ptr<http::HTTPListener>> listeners_;
    http::HTTPListener* listener_ = nullptr;  // the current one
    std::shared_ptr<std::atomic<quint16>> boundPort_ = std::make_shared<std::atomic<quint16>>(0);
    std::shared_ptr<std::atomic<int>> listeningFd_ = std::make_shared<std::atomic<int>>(-1);
};

}  // namespace orvane
