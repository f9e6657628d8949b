#pragma once
// A feed server for the updater tests: HTTPS on loopback with a throwaway
// certificate made for this process, which only an updater configured with
// certificateAuthorities() trusts. Answers every request with the feed it was
// given, a piece at a time as the client takes it, and closes the connection
// after it; while held, requests wait unanswered until release().

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslServer>
#include <QSslSocket>
#include <QUrl>

namespace updatertest {

class FeedServer {
public:
    FeedServer();

    QUrl url() const;
    QList<QSslCertificate> certificateAuthorities() const { return {certificate_}; }

    // Without announceLength the head has no Content-Length: the body ends with the connection.
    void serve(QByteArray body, int status = 200, bool announceLength = true);
    void hold() { holding_ = true; }
    void release();
    int requestCount() const { return requests_; }
    int openConnections() const { return open_; }
    // How much of the body the last answer handed to the connection before it ended.
    qint64 lastBodyBytesSent() const { return lastBodyBytesSent_; }

private:
    void accept();
    void answer(QSslSocket* socket);

    QSslServer server_;
    QSslCertificate certificate_;
    QByteArray body_;
    int status_ = 200;
    bool announceLength_ = true;
    bool holding_ = false;
    int requests_ = 0;
    int open_ = 0;
    qint64 lastBodyBytesSent_ = 0;
    QList<QPointer<QSslSocket>> held_;
};

// An address on loopback where nothing listens.
QUrl unreachableUrl();

// One release as a feed lists it.
struct Release {
    QString version;
    QString channel;  // empty: the default channel
};

// An appcast with the releases as items, each with its release-notes and
// download links on example.org.
QByteArray appcast(const QList<Release>& releases);

}  // namespace updatertest
