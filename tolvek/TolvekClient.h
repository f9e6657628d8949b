#pragma once
// The application's REST client of a Tolvek bridge.
//
// Every operation is a coroutine that runs on the thread of the client's network access
// manager and takes an optional stop token: a stop request aborts the request (or the wait)
// and the operation throws CancelledError. Failed replies throw TolvekError; network failures
// throw NetworkError; replies that do not read throw DecodingError.

#include "tolvek/Models.h"

#include <QCoroTask>
#include <QNetworkRequest>
#include <QUrl>
#include <chrono>
#include <memory>
#include <stop_token>

class QNetworkAccessManager;

namespace tolvek {

class TolvekStream;

// The standard reason text of an HTTP status code ("Not Found").
QString standardReasonText(int status);

class TolvekClient {
public:
    // `session` carries every request and is owned by the caller; copies of the client share it.
    TolvekClient(QUrl baseURL, QString apiKey, QNetworkAccessManager* session);

    const QUrl& baseURL() const { return baseURL_; }
    const QString& apiKey() const { return apiKey_; }
    QNetworkAccessManager* session() const { return session_; }

    QCoro::Task<Health> health(std::stop_token stop = {}) const;
    QCoro::Task<SessionInfo> whoami(std::stop_token stop = {}) const;
    QCoro::Task<QList<Device>> devices(std::stop_token stop = {}) const;
    QCoro::Task<Device> device(QString id, std::stop_token stop = {}) const;
    QCoro::Task<Device> addDevice(QString address, std::optional<QString> name, bool enabled,
                                  std::stop_token stop = {}) const;
    QCoro::Task<Device> updateDevice(QString id, std::optional<QString> name,
                                     std::optional<bool> enabled, std::stop_token stop = {}) const;
    QCoro::Task<Device> connectDevice(QString id, std::stop_token stop = {}) const;
    QCoro::Task<Device> disconnectDevice(QString id, std::stop_token stop = {}) const;
    QCoro::Task<> removeDevice(QString id, std::stop_token stop = {}) const;
    QCoro::Task<QList<Service>> gatt(QString id, std::stop_token stop = {}) const;
    QCoro::Task<QByteArray> read(QString id, QString characteristic,
                                 std::stop_token stop = {}) const;
    QCoro::Task<> write(QString id, QString characteristic, QByteArray data, bool withoutResponse,
                        std::stop_token stop = {}) const;
    // The duration goes out in whole seconds, cut, at least 1.
    QCoro::Task<ScanStatus> startScan(std::chrono::nanoseconds duration,
                                      std::stop_token stop = {}) const;
    QCoro::Task<ScanStatus> scan(std::stop_token stop = {}) const;
    QCoro::Task<ScanStatus> stopScan(std::stop_token stop = {}) const;

    // Connects a disabled device and polls every 250 ms until the bridge reports it connected;
    // TolvekError 504 once `timeout` has passed.
    QCoro::Task<Device> waitConnected(QString id, std::chrono::nanoseconds timeout,
                                      std::stop_token stop = {}) const;

    // Opens the device's WebSocket stream.
    QCoro::Task<std::shared_ptr<TolvekStream>> stream(QString id, std::stop_token stop = {}) const;

    // The full URL of a request path; TolvekError 0 when it cannot be formed.
    QUrl url(const QString& path) const;
    // "/api/v1/devices/" and the id escaped for a URL path ("/" stays a separator).
    static QString path(const QString& id);
    // A request with the bridge's headers; TolvekError 0 when the URL cannot be formed or the API
    // key holds a line break or NUL.
    QNetworkRequest request(const QString& path) const;

private:
    QUrl baseURL_;
    QString apiKey_;
    QNetworkAccessManager* session_;
};

}  // namespace tolvek
