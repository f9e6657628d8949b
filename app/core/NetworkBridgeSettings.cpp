#include "core/NetworkBridgeSettings.h"

#include <QNetworkAccessManager>

#include "core/AppIdentity.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "tolvek/Models.h"
#include "tolvek/TolvekClient.h"

namespace orvane {

namespace {

const QString kBackendKey = QStringLiteral("deskBackend");
const QString kURLKey = QStringLiteral("bridge.url");
constexpr std::chrono::seconds kResolveTimeout{5};

// The session that carries the bridge test's requests (main thread).
QNetworkAccessManager& urlSession() {
    static auto* session = new QNetworkAccessManager;  // lives for the process
    return *session;
}

}  // namespace

QString rawValue(DeskBackend backend) {
    return backend == DeskBackend::networkBridge ? QStringLiteral("networkBridge")
                                                 : QStringLiteral("bluetooth");
}

QString displayText(DeskBackend backend) {
    return backend == DeskBackend::networkBridge ? QStringLiteral("Network bridge (tolvek)")
                                                 : QStringLiteral("Bluetooth");
}

BridgeKeychain::Query BridgeKeychain::query() {
    return {QString::fromLatin1(kBundleIdentifier) + QStringLiteral(".tolvek"),
            QStringLiteral("api-key")};
}

std::optional<QString> BridgeKeychain::load() {
    const Query q = query();
    const std::optional<QByteArray> data = platform::Keychain::load(q.service, q.account);
    if (!data) return std::nullopt;
    QString text = QString::fromUtf8(*data);
    // Bytes that are not UTF-8 give no key rather than a mangled one.
    if (text.toUtf8() != *data) return std::nullopt;
    return text;
}

bool BridgeKeychain::store(const QString& key) {
    const Query q = query();
    if (!key.isEmpty()) return platform::Keychain::store(q.service, q.account, key.toUtf8());
    // An empty key leaves nothing to keep: whatever a keyring that can't be reached
    // still holds can't be read either.
    platform::Keychain::remove(q.service, q.account);
    return true;
}

NetworkBridgeSettings& NetworkBridgeSettings::shared() {
    static NetworkBridgeSettings* instance =
        new NetworkBridgeSettings(platform::UserDefaults::standard());  // lives for the process
    return *instance;
}

NetworkBridgeSettings::NetworkBridgeSettings(platform::UserDefaults& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults) {
    if (defaults_.string(kBackendKey).value_or(QString()) == u"networkBridge")
        backend_ = DeskBackend::networkBridge;
    bridgeURL_ = defaults_.string(kURLKey).value_or(QString());
    apiKey_ = BridgeKeychain::load().value_or(QString());
}

NetworkBridgeSettings::~NetworkBridgeSettings() {
    stopDiscovery();
}

void NetworkBridgeSettings::setBackend(DeskBackend backend) {
    backend_ = backend;
    defaults_.set(kBackendKey, rawValue(backend));
    emit backendChanged();
}

void NetworkBridgeSettings::setBridgeURL(const QString& url) {
    bridgeURL_ = url;
    defaults_.set(kURLKey, url);
    emit bridgeURLChanged();
}

void NetworkBridgeSettings::setApiKey(const QString& key) {
    apiKey_ = key;
    const bool failed = !BridgeKeychain::store(key);
    const bool failureChanged = failed != apiKeyStoreFailed_;
    apiKeyStoreFailed_ = failed;
    emit apiKeyChanged();
    if (failureChanged) emit apiKeyStoreFailedChanged();
}

std::optional<QUrl> NetworkBridgeSettings::url() const {
    const QString text = tolvek::trimBlanks(bridgeURL_);
    const QUrl parsed(text, QUrl::StrictMode);
    if (!parsed.isValid()) return std::nullopt;
    // The scheme counts as written ("HTTP" is not taken), which QUrl would lower-case.
    const QString scheme = text.section(u':', 0, 0);
    if (scheme != u"http" && scheme != u"https") return std::nullopt;
    if (parsed.host().isEmpty()) return std::nullopt;
    return parsed;
}

std::optional<ActiveBridge> NetworkBridgeSettings::activeBridge() const {
    if (backend_ != DeskBackend::networkBridge || apiKey_.isEmpty()) return std::nullopt;
    if (!url()) return std::nullopt;
    // The text as typed (trimmed), not QUrl's rendering, which decodes escapes such
    // as %20 into characters a URL cannot carry and lower-cases the host.
    return ActiveBridge{tolvek::trimBlanks(bridgeURL_), apiKey_};
}

QString NetworkBridgeSettings::exampleURL() {
    return QStringLiteral("http://desk-gw.local:8088");
}

void NetworkBridgeSettings::setDiscoveredBridges(QList<tolvek::DiscoveredBridge> bridges) {
    discoveredBridges_ = std::move(bridges);
    emit discoveredBridgesChanged();
}

void NetworkBridgeSettings::setTestOutcome(std::optional<QString> result, bool failed) {
    testResult_ = std::move(result);
    testFailed_ = failed;
    emit testResultChanged();
}

void NetworkBridgeSettings::startDiscovery() {
    if (discovery_) return;
    discovery_.emplace();
    startMainTask([weak = QPointer<NetworkBridgeSettings>(this), token = discovery_->token()] {
        return discover(weak, token);
    });
}

void NetworkBridgeSettings::stopDiscovery() {
    if (!discovery_) return;
    discovery_->cancel();
    discovery_.reset();
}

QCoro::Task<> NetworkBridgeSettings::discover(QPointer<NetworkBridgeSettings> weak,
                                              CancelToken token) {
    const std::stop_token stop = stopToken(token);
    // Dropping the sequence at the end of the task ends the browse.
    auto bridges = tolvek::TolvekBrowser::bridges();
    try {
        while (true) {
            auto next = bridges.next(stop);
            const std::optional<QList<tolvek::DiscoveredBridge>> list = co_await std::move(next);
            NetworkBridgeSettings* self = weak.data();
            if (!list || !self) co_return;
            self->setDiscoveredBridges(*list);
            // Checked on every list, so a failed automatic choice is tried again with
            // the then-first bridge, until the URL holds any text.
            if (self->bridgeURL_.isEmpty() && !list->isEmpty()) {
                auto taking = self->resolveAndTake(list->first(), stop);
                co_await std::move(taking);
            }
        }
    } catch (const std::exception&) {
        // A failed browser ends the discovery quietly; the last list stays.
    }
}

QCoro::Task<> NetworkBridgeSettings::use(tolvek::DiscoveredBridge bridge) {
    return resolveAndTake(std::move(bridge), std::stop_token());
}

QCoro::Task<> NetworkBridgeSettings::resolveAndTake(tolvek::DiscoveredBridge bridge,
                                                    std::stop_token stop) {
    QPointer<NetworkBridgeSettings> self(this);
    std::optional<QUrl> resolved;
    QString failure;
    try {
        auto resolving = bridge.resolveURL(kResolveTimeout, stop);
        resolved = co_await std::move(resolving);
    } catch (const std::exception& error) {
        failure = tolvek::describe(error);
    }
    // A resolution ended by stopping the discovery that asked for it is no failure
    // to show: nobody waits for its outcome any more.
    if (!self || stop.stop_requested()) co_return;
    if (resolved) {
        setBridgeURL(resolved->toString(QUrl::FullyEncoded));
        co_return;
    }
    setTestOutcome(
        QStringLiteral("Could not resolve ") + bridge.name() + QStringLiteral(": ") + failure,
        true);
}

QCoro::Task<> NetworkBridgeSettings::test() {
    QPointer<NetworkBridgeSettings> self(this);
    setTestOutcome(std::nullopt, testFailed_);
    const std::optional<QUrl> base = url();
    if (!base) {
        setTestOutcome(QStringLiteral("Enter the bridge URL, e.g. ") + exampleURL(), true);
        co_return;
    }
    std::optional<QString> success;
    QString failure;
    try {
        const tolvek::TolvekClient client(*base, apiKey_, &urlSession());
        auto asking = client.health();
        const tolvek::Health health = co_await std::move(asking);
        auto identifying = client.whoami();
        const tolvek::SessionInfo session = co_await std::move(identifying);
        auto listing = client.devices();
        const QList<tolvek::Device> devices = co_await std::move(listing);
        success = QStringLiteral("OK: client ") + session.clientName.value_or(session.kind) +
                  QStringLiteral(", bridge ") + health.version + QStringLiteral(", ") +
                  QString::number(devices.size()) + QStringLiteral(" bridged device(s)");
    } catch (const std::exception& error) {
        failure = tolvek::describe(error);
    }
    if (!self) co_return;
    if (success)
        setTestOutcome(*success, false);
    else
        setTestOutcome(failure, true);
}

}  // namespace orvane
