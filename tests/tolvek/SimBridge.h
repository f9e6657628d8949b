#pragma once
// The simulated bridge started by tests/support/with-desksim-bridge.sh, and its control routes.

#include "QtTestSupport.h"
#include "tolvek/TolvekClient.h"

#include <QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace testing_support {

class SimBridge {
public:
    QUrl url() const { return QUrl(QString::fromLocal8Bit(qgetenv("DESKSIM_BRIDGE_URL"))); }
    QString key() const { return QString::fromLocal8Bit(qgetenv("DESKSIM_BRIDGE_KEY")); }
    tolvek::TolvekClient client() { return tolvek::TolvekClient(url(), key(), &session); }

    // Calls a control route and gives its JSON reply (null when it has none).
    QJsonValue control(const QByteArray& method, const QString& path, const QJsonValue& body = {}) {
        return control(method, path,
                       body.isObject() ? QJsonDocument(body.toObject()).toJson() : QByteArray());
    }
    QJsonValue control(const QByteArray& method, const QString& path, const QByteArray& data) {
        auto call = [&]() -> QCoro::Task<QByteArray> {
            QNetworkRequest request(QUrl(url().toString() + path));
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
            QNetworkReply* reply = session.sendCustomRequest(request, method, data);
            co_await reply;
            reply->deleteLater();
            co_return reply->readAll();
        };
        const QByteArray reply = run(call());
        if (reply.isEmpty()) return {};
        return tolvek::JSON::parseDocument(reply);
    }

    // The requests the bridge received since the last clear.
    QJsonArray requests() { return control("GET", "/_sim/requests").toArray(); }
    void clear() { control("DELETE", "/_sim/requests"); }
    // Answers the next request to `path` (a trailing * matches a prefix) instead of the bridge.
    void override(const QString& method, const QString& path, int status, const QString& body = {},
                  const QString& contentType = "application/json", int times = 1) {
        control("POST", "/_sim/overrides",
                QJsonObject{{"method", method},
                            {"path", path},
                            {"status", status},
                            {"body", body},
                            {"contentType", contentType},
                            {"times", times}});
    }

    QNetworkAccessManager session;
};

}  // namespace testing_support
