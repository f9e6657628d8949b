/*
 * Serves an update feed over HTTPS on loopback for the updater tests. The constructor makes a
 * fresh self-signed identity with OpenSSL, carries it into Qt as PEM, and listens on a free port
 * that url() names. Connections that complete their TLS handshake reach accept(), which gathers
 * each socket's request head and then answers it, or parks it while hold() is in force until
 * release(). answer() reads the body, status and length flag as they are when it runs, so a held
 * request gets whatever serve() set by the time of release().
 */
#include "FeedServer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <algorithm>
#include <memory>
#include <stdexcept>

namespace updatertest {

namespace {

// The certificate and private key as Qt objects, ready for the server's TLS configuration.
struct Identity {
    QSslCertificate certificate;
    QSslKey key;
};

// Lets unique_ptr release an OpenSSL object through that type's own free function.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* object) const { Free(object); }
};

// Copies out what a memory BIO holds; the BIO keeps its buffer and frees it with its unique_ptr.
QByteArray take(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return QByteArray(data, length);
}

// A self-signed P-256 certificate for 127.0.0.1, valid for a day.
Identity makeIdentity() {
    std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, Deleter<X509, X509_free>> certificate(X509_new());
    if (!key || !certificate) throw std::runtime_error("no test certificate");
    X509* cert = certificate.get();
    // Version field 2 is X.509 v3, which extensions such as the subject alternative name require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Validity starts an hour back, so the certificate already counts as valid when a clock
    // differs slightly.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject and the key signs its own certificate, so it is self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(cert, key.get(), EVP_sha256()) == 0) throw std::runtime_error("not signed");

    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> certificatePem(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> keyPem(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certificatePem.get(), cert);
    PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return Identity{QSslCertificate(take(certificatePem.get())),
                    QSslKey(take(keyPem.get()), QSsl::Ec)};
}

}  // namespace

FeedServer::FeedServer() {
    const Identity identity = makeIdentity();
    // A null certificate or key means Qt could not parse the PEM, so the server would have no
    // usable identity.
    if (identity.certificate.isNull() || identity.key.isNull())
        throw std::runtime_error("Qt does not read the test certificate");
    certificate_ = identity.certificate;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(identity.certificate);
    tls.setPrivateKey(identity.key);
    server_.setSslConfiguration(tls);
    // pendingConnectionAvailable fires only after a socket's handshake has finished, so accept()
    // sees only encrypted connections.
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, &server_,
                     [this] { accept(); });
    // No port is given, so the system picks a free one; url() reads it back from serverPort().
    if (!server_.listen(QHostAddress::LocalHost)) throw std::runtime_error("feed server: no port");
}

QUrl FeedServer::url() const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1/appcast.xml").arg(server_.serverPort()));
}

void FeedServer::serve(QByteArray body, int status, bool announceLength) {
    body_ = std::move(body);
    status_ = status;
    announceLength_ = announceLength;
}

void FeedServer::release() {
    holding_ = false;
    // holding_ is cleared first and held_ is emptied before answering; QPointer skips sockets that
    // were deleted after disconnecting while held.
    for (const QPointer<QSslSocket>& socket : std::exchange(held_, {}))
        if (socket) answer(socket);
}

void FeedServer::accept() {
    while (server_.hasPendingConnections()) {
        auto* socket = static_cast<QSslSocket*>(server_.nextPendingConnection());
        // Counted here and uncounted on disconnect, so openConnections() shows connections a
        // client left open.
        ++open_;
        QObject::connect(socket, &QSslSocket::disconnected, socket, [this, socket] {
            --open_;
            socket->deleteLater();
        });
        QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket] {
            // One request per connection; its head ends with an empty line.
            if (socket->property("request").toByteArray().contains("\r\n\r\n")) return;
            const QByteArray request =
                socket->property("request").toByteArray() + socket->readAll();
            socket->setProperty("request", request);
            if (!request.contains("\r\n\r\n")) return;
            ++requests_;
            // A held socket is answered only by release().
            if (holding_)
                held_.append(socket);
            else
                answer(socket);
        });
    }
}

void FeedServer::answer(QSslSocket* socket) {
    // 200 gives "OK", 404 "Not Found", any other status "Error".
    const QByteArray reason = status_ == 200 ? "OK" : status_ == 404 ? "Not Found" : "Error";
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status_) + ' ' + reason +
                      "\r\nContent-Type: application/rss+xml\r\n";
    // Without the length, the client can only find the body's end when the connection closes.
    if (announceLength_) head += "Content-Length: " + QByteArray::number(body_.size()) + "\r\n";
    socket->write(head + "Connection: close\r\n\r\n");
    // The body goes out as the client takes it, so that a client that stops reading is seen
    // here as a body never sent to its end.
    static constexpr qint64 piece = 64 * 1024;
    lastBodyBytesSent_ = 0;
    // The body is copied into the lambda, so a later serve() doesn't change an answer already
    // under way; the shared counter survives across the repeated calls.
    auto pump = [this, socket, body = body_, sent = std::make_shared<qint64>(0)] {
        // Writes only while less than one piece is queued: a 150 KiB body goes out as 64, 64 and
        // 22 KiB, each once earlier data has drained.
        while (*sent < body.size() &&
               socket->bytesToWrite() + socket->encryptedBytesToWrite() < piece) {
            const qint64 n = std::min(piece, body.size() - *sent);
            socket->write(body.constData() + *sent, n);
            *sent += n;
        }
        lastBodyBytesSent_ = *sent;
        // Closes only after the last byte is queued, matching the Connection: close header.
        if (*sent == body.size()) socket->disconnectFromHost();
    };
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, pump);
    // The first call starts the body; every later piece waits for encryptedBytesWritten.
    pump();
}

// Takes a port the system just handed out and closes the listener, so that port on loopback has
// nothing listening.
QUrl unreachableUrl() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("https://127.0.0.1:%1/appcast.xml").arg(port));
}

QByteArray appcast(const QList<Release>& releases) {
    QByteArray feed =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<rss version=\"2.0\" xmlns:update=\"urn:orvane:appcast:1\">\n"
        "  <channel>\n"
        "    <title>Orvane</title>\n";
    for (const Release& release : releases) {
        const QByteArray version = release.version.toUtf8();
        feed += "    <item>\n      <title>Orvane " + version + "</title>\n";
        feed += "      <update:version>" + version + "</update:version>\n";
        // The channel element appears only when a channel is set; an empty channel means the
        // default.
        if (!release.channel.isEmpty())
            feed += "      <update:channel>" + release.channel.toUtf8() + "</update:channel>\n";
        feed += "      <update:releaseNotesLink>https://example.org/notes/" + version +
                "</update:releaseNotesLink>\n";
        feed += "      <link>https://example.org/download/" + version + "</link>\n";
        feed += "    </item>\n";
    }
    feed += "  </channel>\n</rss>\n";
    return feed;
}

}  // namespace updatertest
