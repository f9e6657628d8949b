#include "NetworkBridgeSettings.h"

#include "AppIdentity.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"

namespace orvane {

namespace {

const QString kBackendKey = QStringLiteral("deskBackend");
const QString kURLKey = QStringLiteral("bridge.url");

QString trimBlanksAndTabs(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

}  // namespace

QString rawValue(DeskBackend backend) {
    return backend == DeskBackend::networkBridge ? QStringLiteral("networkBridge")
                                                 : QStringLiteral("bluetooth");
}

std::optional<DeskBackend> deskBackendFromRawValue(const QString& raw) {
    if (raw == u"bluetooth") return DeskBackend::bluetooth;
    if (raw == u"networkBridge") return DeskBackend::networkBridge;
    return std::nullopt;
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

void BridgeKeychain::store(const QString& key) {
    const Query q = query();
    platform::Keychain::remove(q.service, q.account);
    if (key.isEmpty()) return;
    platform::Keychain::add(q.service, q.account, key.toUtf8());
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
    BridgeKeychain::store(key);
    emit apiKeyChanged();
}

std::optional<QUrl> NetworkBridgeSettings::url() const {
    const QString text = trimBlanksAndTabs(bridgeURL_);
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
    return ActiveBridge{trimBlanksAndTabs(bridgeURL_), apiKey_};
}

}  // namespace orvane
