#pragma once
// Finding bridges, and the desks they hold, by DNS-SD through the Avahi daemon, and turning a
// found service into the base URL of the bridge's HTTP API.

#include "tolvek/Async.h"
#include "tolvek/Models.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QMap>
#include <QUrl>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <variant>

namespace tolvek {

// A DNS-SD service instance as the browser reported it.
struct ServiceEndpoint {
    QString name;
    QString type;
    QString domain;
    int interfaceIndex = -1;

    // "name.type.domain" with the interface: "tolvek on desk-gw._http._tcp.local (interface 1)".
    QString description() const;
    bool operator==(const ServiceEndpoint&) const = default;
};

struct DiscoveredBridge {
    QString id;  // the instance name, "tolvek on ..."
    QString version;
    ServiceEndpoint endpoint;

    // The instance name without "tolvek on ".
    QString name() const;
    QCoro::Task<QUrl> resolveURL(std::chrono::nanoseconds timeout, std::stop_token stop = {}) const;
    bool operator==(const DiscoveredBridge&) const = default;
};

struct DiscoveredDevice {
    QString id;
    QString address;
    QString name;
    std::optional<DeviceState> state;
    QString bridge;
    QString instance;
    ServiceEndpoint endpoint;

    // The base URL of the bridge that announces this device.
    QCoro::Task<QUrl> resolveBridgeURL(std::chrono::nanoseconds timeout,
                                       std::stop_token stop = {}) const;
    bool operator==(const DiscoveredDevice&) const = default;
};

size_t qHash(const ServiceEndpoint& value, size_t seed = 0);
size_t qHash(const DiscoveredBridge& value, size_t seed = 0);
size_t qHash(const DiscoveredDevice& value, size_t seed = 0);

// A host a resolution reached: a name or an address.
struct HostName {
    QString name;
};
using Host = std::variant<HostName, QHostAddress>;

namespace TolvekBrowser {

inline const QString serviceType = QStringLiteral("_tolvek._tcp");
inline const QString bridgeServiceType = QStringLiteral("_http._tcp");

// Keys are lower case; a key without "=" has an empty value.
using TxtRecord = QMap<QString, QString>;

// Browse the default domain and yield the whole list, sorted by id, on every change. The
// sequence ends quietly when the Avahi daemon cannot be reached or the browser fails; stopping
// or dropping it ends the browse.
AsyncSequence<QList<DiscoveredDevice>> devices();
AsyncSequence<QList<DiscoveredBridge>> bridges();

// The record makers: no element for a service the lists leave out.
std::optional<DiscoveredDevice> makeDevice(const QString& instance, const TxtRecord& txt,
                                           const ServiceEndpoint& endpoint);
std::optional<DiscoveredBridge> makeBridge(const QString& instance, const TxtRecord& txt,
                                           const ServiceEndpoint& endpoint);

// Resolves the service over IPv4 and connects to it over TCP; the URL names the endpoint that
// the connection reached. TolvekError(0, "resolving bridge timed out") after `timeout`,
// TolvekError(0, "could not resolve bridge") without a usable address, NetworkError when the
// service or the connection fails, CancelledError on a stop request.
QCoro::Task<QUrl> resolve(ServiceEndpoint endpoint, std::chrono::nanoseconds timeout,
                          std::stop_token stop = {});

// "http://<host>:<port>": an IPv4 address without zone, an IPv6 address in brackets with its
// zone escaped, a name unchanged; none for an address of another kind.
std::optional<QUrl> bridgeURL(const Host& host, quint16 port);

}  // namespace TolvekBrowser

}  // namespace tolvek
