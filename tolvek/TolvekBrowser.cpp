/*
 * Finds bridges and bridged devices over mDNS through the Avahi daemon, and turns a bridge's
 * service endpoint into an HTTP URL. browse() drives an AvahiBrowse session, which browses one
 * service type, looks up each instance's TXT record and reports the full set on every change;
 * makeDevice or makeBridge filters that set into records sorted by id, which are yielded into an
 * AsyncSequence. resolve() runs an AvahiResolve for an IPv4 address, opens a TCP connection to it
 * and builds the URL from the connected peer with bridgeURL. Avahi callbacks run on the session's
 * poll thread and reach the caller only through the sequence's continuation.
 */
#include "tolvek/TolvekBrowser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <QHash>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <map>
#include <tuple>

namespace tolvek {

// ---- Records ---------------------------------------------------------------------------------

namespace {
// Bridge instance names must begin with this text: makeBridge drops any that do not, and name()
// strips it, so "tolvek on kitchen" shows as "kitchen".
const QString bridgePrefix = QStringLiteral("tolvek on ");
}

// The three-argument arg() fills %1 to %3 at once, then the second arg() fills %4: name "a", type
// "b", domain "local", interface 3 give "a.b.local (interface 3)".
QString ServiceEndpoint::description() const {
    return QStringLiteral("%1.%2.%3 (interface %4)").arg(name, type, domain).arg(interfaceIndex);
}

// An id without the prefix is returned whole rather than cut.
QString DiscoveredBridge::name() const {
    return id.startsWith(bridgePrefix) ? id.mid(bridgePrefix.size()) : id;
}

// resolve() takes the endpoint by value, so the coroutine keeps its own copy and this bridge need
// not outlive the task.
QCoro::Task<QUrl> DiscoveredBridge::resolveURL(std::chrono::nanoseconds timeout,
                                               std::stop_token stop) const {
    return TolvekBrowser::resolve(endpoint, timeout, std::move(stop));
}

// Resolves the endpoint of the bridge that published this device, not the device itself.
QCoro::Task<QUrl> DiscoveredDevice::resolveBridgeURL(std::chrono::nanoseconds timeout,
                                                     std::stop_token stop) const {
    return TolvekBrowser::resolve(endpoint, timeout, std::move(stop));
}

size_t qHash(const ServiceEndpoint& v, size_t seed) {
    return qHashMulti(seed, v.name, v.type, v.domain, v.interfaceIndex);
}
size_t qHash(const DiscoveredBridge& v, size_t seed) {
    return qHashMulti(seed, v.id, v.version, v.endpoint);
}
size_t qHash(const DiscoveredDevice& v, size_t seed) {
    // An absent state hashes as 0 and a present one as its enum value plus one, so nullopt and
    // DeviceState::disabled (value 0) do not collide.
    return qHashMulti(seed, v.id, v.address, v.name, v.state ? int(*v.state) + 1 : 0, v.bridge,
                      v.instance, v.endpoint);
}

namespace TolvekBrowser {

// Only an instance with an "id" key becomes a device. readTxt lowercases keys, so a record written
// with "ID" matches too. The state is nullopt whenever deviceStateFromRawValue does not accept the
// text.
std::optional<DiscoveredDevice> makeDevice(const QString& instance, const TxtRecord& txt,
                                           const ServiceEndpoint& endpoint) {
    if (!txt.contains(QStringLiteral("id"))) return std::nullopt;
    return DiscoveredDevice{
        .id = txt.value(QStringLiteral("id")),
        .address = txt.value(QStringLiteral("address")),
        .name = txt.value(QStringLiteral("name")),
        .state = deviceStateFromRawValue(txt.value(QStringLiteral("state"))),
        .bridge = txt.value(QStringLiteral("bridge")),
        .instance = instance,
        .endpoint = endpoint,
    };
}

// Both checks must pass: the "api" value must equal "/openapi.json" exactly (case-sensitive), and
// the instance name must carry the bridge prefix. The id is the full instance name, prefix
// included.
std::optional<DiscoveredBridge> makeBridge(const QString& instance, const TxtRecord& txt,
                                           const ServiceEndpoint& endpoint) {
    const auto api = txt.constFind(QStringLiteral("api"));
    if (api == txt.constEnd() || *api != QStringLiteral("/openapi.json")) return std::nullopt;
    if (!instance.startsWith(bridgePrefix)) return std::nullopt;
    return DiscoveredBridge{
        .id = instance,
        .version = txt.value(QStringLiteral("version")),
        .endpoint = endpoint,
    };
}

std::optional<QUrl> bridgeURL(const Host& host, quint16 port) {
    QString text;
    if (const auto* name = std::get_if<HostName>(&host)) {
        text = name->name;
    } else {
        const auto& address = std::get<QHostAddress>(host);
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            text = address.toString().section(u'%', 0, 0);
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            text = u'[' + address.toString().replace(u'%', QStringLiteral("%25")) + u']';
        } else {
            return std::nullopt;
        }
    }
    QUrl url(QStringLiteral("http://") + text + u':' + QString::number(port), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

}  // namespace TolvekBrowser

// ---- Avahi -----------------------------------------------------------------------------------

namespace {

QString avahiError(int error) {
    return QString::fromUtf8(avahi_strerror(error));
}

// One connection to the Avahi daemon with its own poll thread. Lookups are made before
// start(); every callback runs on the poll thread. Subclasses call stop() first in their
// destructors, so that no callback runs while they free their lookups.
class AvahiSession {
public:
    AvahiSession(const AvahiSession&) = delete;
    AvahiSession& operator=(const AvahiSession&) = delete;

protected:
    // Failures here are only recorded in error_ and are not reported yet. start() reports them, so
    // a session that could not be built still reports through failed_ exactly once.
    explicit AvahiSession(std::function<void(QString)> failed) : failed_(std::move(failed)) {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) {
            error_ = QStringLiteral("Avahi: cannot create its poll loop");
            return;
        }
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0),
                                   &AvahiSession::clientChanged, this, &error);
        if (!client_) error_ = QStringLiteral("Avahi: ") + avahiError(error);
    }

    // The poll thread is stopped before the client and the poll loop are freed, so that no
    // callback can be running while they are torn down.
    ~AvahiSession() {
        stop();
        if (client_) avahi_client_free(client_);
        if (poll_) avahi_threaded_poll_free(poll_);
    }

    // Starts the poll thread, or reports why the session could not be made.
    void start() {
        // Reports the recorded construction error, or a generic text if the client is missing. The
        // poll thread is never started in that case, so no callback can follow.
        if (!error_.isEmpty() || !client_) {
            failed_(error_.isEmpty() ? QStringLiteral("Avahi: no client") : error_);
            return;
        }
        if (avahi_threaded_poll_start(poll_) < 0) {
            failed_(QStringLiteral("Avahi: cannot start its poll thread"));
            return;
        }
        started_ = true;
    }

    // started_ makes a second call do nothing; both the subclass destructors and this base
    // destructor call stop().
    void stop() {
        if (started_) avahi_threaded_poll_stop(poll_);
        started_ = false;
    }

    QString lastError() const {
        return QStringLiteral("Avahi: ") + avahiError(avahi_client_errno(client_));
    }

    // Returns null whenever construction recorded an error. Subclasses then skip making their
    // lookups and leave the report to start().
    AvahiClient* client() const { return error_.isEmpty() ? client_ : nullptr; }
    void failed(const QString& text) const { failed_(text); }

private:
    // Only AVAHI_CLIENT_FAILURE is reported; every other client state change is ignored.
    static void clientChanged(AvahiClient* client, AvahiClientState state, void* self) {
        if (state != AVAHI_CLIENT_FAILURE) return;
        static_cast<AvahiSession*>(self)->failed_(QStringLiteral("Avahi: ") +
                                                  avahiError(avahi_client_errno(client)));
    }

    std::function<void(QString)> failed_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    QString error_;
    bool started_ = false;
};

// Walks the TXT list one key=value entry at a time. An entry that cannot be split is skipped, and
// a key without a value maps to a null QString. The value is read with the length Avahi gives
// rather than up to a terminator. Keys are lowercased so that lookups by "id", "api" and so on
// ignore case.
TolvekBrowser::TxtRecord readTxt(AvahiStringList* list) {
    TolvekBrowser::TxtRecord txt;
    for (; list; list = avahi_string_list_get_next(list)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(list, &key, &value, &size) < 0) continue;
        txt.insert(QString::fromUtf8(key).toLower(),
                   value ? QString::fromUtf8(value, qsizetype(size)) : QString());
        avahi_free(key);
        avahi_free(value);
    }
    return txt;
}

// The interface index is stored as a plain int. AVAHI_IF_UNSPEC is negative, and AvahiResolve maps
// any negative index back to it.
ServiceEndpoint endpointOf(AvahiIfIndex interface, const char* name, const char* type,
                           const char* domain) {
    return {QString::fromUtf8(name), QString::fromUtf8(type), QString::fromUtf8(domain),
            int(interface)};
}

struct BrowseResult {
    QString instance;
    TolvekBrowser::TxtRecord txt;
    ServiceEndpoint endpoint;
};

// Browses one service type and looks up the TXT record of every instance; reports the complete
// set of looked-up instances on every change.
class AvahiBrowse : AvahiSession {
public:
    using Changed = std::function<void(const QList<BrowseResult>&)>;

    // Browses on every interface and protocol. If the client is missing, no browser is made and
    // start() reports why. If the browser cannot be made, the failure is reported and the poll
    // thread is never started.
    AvahiBrowse(const QString& type, Changed changed, std::function<void(QString)> failed)
        : AvahiSession(std::move(failed)), changed_(std::move(changed)) {
        if (client()) {
            browser_ = avahi_service_browser_new(client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                 type.toUtf8().constData(), nullptr,
                                                 AvahiLookupFlags(0), &AvahiBrowse::browsed, this);
            if (!browser_) {
                failed(lastError());
                return;
            }
        }
        start();
    }

    // The thread is stopped first, so that no browsed or resolved callback touches entries_ while
    // the resolvers are freed.
    ~AvahiBrowse() {
        stop();
        for (auto& [key, entry] : entries_) {
            if (entry.resolver) avahi_service_resolver_free(entry.resolver);
        }
        if (browser_) avahi_service_browser_free(browser_);
    }

private:
    using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;
    // An entry whose result is empty is still waiting for its TXT record and is left out of every
    // report.
    struct Entry {
        AvahiServiceResolver* resolver = nullptr;
        std::optional<BrowseResult> result;
    };

    // The key includes the interface and the protocol, so one instance seen over both IPv4 and
    // IPv6 gets two entries. Events other than NEW, REMOVE and FAILURE are ignored.
    static void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* self) {
        auto& browse = *static_cast<AvahiBrowse*>(self);
        if (event == AVAHI_BROWSER_FAILURE) {
            browse.failed(browse.lastError());
            return;
        }
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
        const Key key{interface, protocol, name, type, domain};
        if (event == AVAHI_BROWSER_NEW) {
            // A repeated NEW for a key already held would otherwise leak the first resolver.
            if (browse.entries_.contains(key)) return;
            // The address is not needed to list a service; only its TXT record.
            browse.entries_[key].resolver = avahi_service_resolver_new(
                browse.client(), interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                AVAHI_LOOKUP_NO_ADDRESS, &AvahiBrowse::resolved, self);
            return;
        }
        const auto it = browse.entries_.find(key);
        if (it == browse.entries_.end()) return;
        // Removing an entry that was never listed does not change the reported set, so no report
        // is sent for it.
        const bool listed = it->second.result.has_value();
        if (it->second.resolver) avahi_service_resolver_free(it->second.resolver);
        browse.entries_.erase(it);
        if (listed) browse.report();
    }

    static void resolved(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* name, const char* type,
                         const char* domain, const char*, const AvahiAddress*, uint16_t,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* self) {
        auto& browse = *static_cast<AvahiBrowse*>(self);
        // An instance whose lookup fails stays pending; it is never listed, but it is still
        // removed on REMOVE.
        if (event != AVAHI_RESOLVER_FOUND) return;  // an instance without a record is not listed
        const auto it = browse.entries_.find(Key{interface, protocol, name, type, domain});
        // The instance may already have been removed by a REMOVE event before its record arrived.
        if (it == browse.entries_.end()) return;
        it->second.result = BrowseResult{QString::fromUtf8(name), readTxt(txt),
                                         endpointOf(interface, name, type, domain)};
        browse.report();
    }

    // Sends the whole current set in key order, not a difference from the last report.
    void report() const {
        QList<BrowseResult> results;
        for (const auto& [key, entry] : entries_) {
            if (entry.result) results.append(*entry.result);
        }
        changed_(results);
    }

    Changed changed_;
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<Key, Entry> entries_;
};

// make() filters each result into an Element or drops it. Failure of the Avahi session finishes
// the sequence, and its error text is dropped.
template <typename Element, typename Make>
AsyncSequence<QList<Element>> browse(const QString& type, Make make) {
    auto [sequence, continuation] = AsyncSequence<QList<Element>>::make();
    auto changed = [continuation, make](const QList<BrowseResult>& results) {
        // Entries for the same id, for example one instance seen over IPv4 and over IPv6, collapse
        // into one element; the entry later in key order wins.
        QMap<QString, Element> table;  // sorted by id
        for (const auto& result : results) {
            if (auto element = make(result.instance, result.txt, result.endpoint)) {
                table.insert(element->id, std::move(*element));
            }
        }
        continuation.yield(table.values());
    };
    auto failed = [continuation](const QString&) { continuation.finish(); };
    // After browse() returns, the termination handler holds the only reference to the session, so
    // the session is destroyed together with that handler.
    auto browser = std::make_shared<AvahiBrowse>(type, std::move(changed), std::move(failed));
    sequence.onTermination([browser] {});  // dropping the handler ends the browse
    return std::move(sequence);
}

// Looks up the address of one service instance over IPv4.
class AvahiResolve : AvahiSession {
public:
    using Found = std::function<void(QHostAddress, quint16)>;

    // The instance is looked up on any protocol, but only an IPv4 address is requested
    // (AVAHI_PROTO_INET). The failure paths match those of AvahiBrowse.
    AvahiResolve(const ServiceEndpoint& endpoint, Found found, std::function<void(QString)> failed)
        : AvahiSession(std::move(failed)), found_(std::move(found)) {
        if (client()) {
            resolver_ = avahi_service_resolver_new(
                client(), endpoint.interfaceIndex < 0 ? AVAHI_IF_UNSPEC : endpoint.interfaceIndex,
                AVAHI_PROTO_UNSPEC, endpoint.name.toUtf8().constData(),
                endpoint.type.toUtf8().constData(), endpoint.domain.toUtf8().constData(),
                AVAHI_PROTO_INET, AvahiLookupFlags(0), &AvahiResolve::resolved, this);
            if (!resolver_) {
                failed(lastError());
                return;
            }
        }
        start();
    }

    ~AvahiResolve() {
        stop();
        if (resolver_) avahi_service_resolver_free(resolver_);
    }

private:
    static void resolved(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char* name, const char*, const char*,
                         const char*, const AvahiAddress* address, uint16_t port, AvahiStringList*,
                         AvahiLookupResultFlags, void* self) {
        auto& resolve = *static_cast<AvahiResolve*>(self);
        // Any event other than FOUND, or a missing address, is reported as a failure that names
        // the instance.
        if (event != AVAHI_RESOLVER_FOUND || !address) {
            resolve.failed(QStringLiteral("resolving %1: ").arg(QString::fromUtf8(name)) +
                           resolve.lastError());
            return;
        }
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        // The address is printed to text and parsed back, which turns Avahi's address into a
        // QHostAddress.
        avahi_address_snprint(text, sizeof text, address);
        resolve.found_(QHostAddress(QString::fromLatin1(text)), port);
    }

    Found found_;
    AvahiServiceResolver* resolver_ = nullptr;
};

}  // namespace

namespace TolvekBrowser {

// Each call opens its own Avahi session, which lasts as long as the returned sequence.
AsyncSequence<QList<DiscoveredDevice>> devices() {
    return browse<DiscoveredDevice>(serviceType, &makeDevice);
}

AsyncSequence<QList<DiscoveredBridge>> bridges() {
    return browse<DiscoveredBridge>(bridgeServiceType, &makeBridge);
}

namespace {
struct Found {
    QHostAddress address;
    quint16 port = 0;
};
struct Failed {
    QString text;
};
struct Connected {};
struct TimedOut {};
using Step = std::variant<Found, Failed, Connected, TimedOut>;
}  // namespace

// The timer, the Avahi lookup and the socket all feed steps. The first Found starts a connection;
// Connected returns the URL; a Failed step from Avahi or from the socket throws NetworkError;
// TimedOut throws TolvekError. Locals are destroyed in reverse order, so the Avahi session stops
// its thread before the timer and the socket go away.
QCoro::Task<QUrl> resolve(ServiceEndpoint endpoint, std::chrono::nanoseconds timeout,
                          std::stop_token stop) {
    // Every source of an outcome feeds one queue that this coroutine reads on its own thread,
    // so the first outcome wins and later ones are dropped with the queue.
    auto [steps, sink] = AsyncSequence<Step>::make();

    QTcpSocket socket;
    // The socket forgets its peer when the connection fails, so the error names what was tried.
    Found tried;
    QObject::connect(&socket, &QTcpSocket::connected, [sink] { sink.yield(Connected{}); });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, [sink, &socket, &tried] {
        sink.yield(Failed{QStringLiteral("connecting to %1 port %2: %3")
                              .arg(tried.address.toString())
                              .arg(tried.port)
                              .arg(socket.errorString())});
    });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [sink] { sink.yield(TimedOut{}); });
    // A negative timeout is clamped to zero, and it is rounded up so the wait is never cut short:
    // 1500 µs becomes 2 ms.
    timer.start(std::chrono::ceil<std::chrono::milliseconds>(std::max(timeout, {})));

    AvahiResolve avahi(
        endpoint,
        [sink](QHostAddress address, quint16 port) {
            sink.yield(Found{address, port});
        },
        [sink](QString text) { sink.yield(Failed{std::move(text)}); });

    while (const auto step = co_await steps.next(stop)) {
        if (const auto* found = std::get_if<Found>(&*step)) {
            // Only the first address is tried. Later Found steps, for example from other
            // interfaces, are ignored while a connection is in progress or open.
            if (socket.state() == QAbstractSocket::UnconnectedState) {
                tried = *found;
                socket.connectToHost(found->address, found->port);
            }
        } else if (std::holds_alternative<Connected>(*step)) {
            const auto url = bridgeURL(socket.peerAddress(), socket.peerPort());
            // The connection only proves the address is reachable, so it is dropped before the URL
            // is returned.
            socket.abort();
            if (!url)
                throw TolvekError(0, QStringLiteral("could not resolve bridge"),
                                  endpoint.description());
            co_return *url;
        } else if (const auto* failed = std::get_if<Failed>(&*step)) {
            throw NetworkError(failed->text);
        } else {
            throw TolvekError(0, QStringLiteral("resolving bridge timed out"),
                              endpoint.description());
        }
    }
    // Running out of steps without an outcome is reported as cancellation.
    throw CancelledError();
}

}  // namespace TolvekBrowser

}  // namespace tolvek
