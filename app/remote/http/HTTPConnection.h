#pragma once
// One accepted TCP connection of the local HTTP interface. It lives on the
// server's thread and answers exactly one request: it reads chunks of at most
// 64 KiB, parses the bytes received so far after each one, and once the request
// is complete writes the reply, ends its sending side and closes. A connection
// whose peer ends its side or fails before the request is complete is closed
// without a reply, and so is one whose request grows beyond 1 MiB or is still
// incomplete 10 s after it was accepted.
//
// The socket is a plain non-blocking descriptor watched by socket notifiers, so
// that reading, the end of the stream and the closing are exactly as described
// above (a QTcpSocket would close on its own when the peer ends its side). A
// notifier is enabled only while the socket makes the connection wait: adding
// one to the event loop, and removing it, wakes the loop up each time.

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <memory>

#include "remote/http/HTTPMessage.h"
#include "remote/http/HTTPRoutes.h"
#include "remote/http/MainThreadDesk.h"

namespace orvane::http {

class HTTPConnection : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxRequestBytes = 1024 * 1024;
    static constexpr std::chrono::seconds kRequestTimeLimit{10};
    static constexpr qsizetype kChunkBytes = 65536;

    // Takes over the descriptor of an accepted connection.
    HTTPConnection(int fd, QPointer<DeskController> controller, ClientRegistry& registry);
    ~HTTPConnection() override;

    // Reads the request at once. False when the connection is closed already
    // (answered, or ended without a reply), and the caller deletes it; true
    // when it waits for its socket, and then it deletes itself once closed.
    bool start();

private:
    void read();
    void send(const Response& response);
    void writePending();
    void cancel();
    void setState(const char* name);

    int fd_;
    MainThreadDesk desk_;
    HTTPRoutes routes_{desk_};
    RequestReader reader_;
    QByteArray pending_;  // reply bytes not yet written
    QSocketNotifier readable_;
    QSocketNotifier writable_;
    QTimer deadline_;
    bool deletesItself_ = false;
};

}  // namespace orvane::http
