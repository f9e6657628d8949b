#pragma once
// The desk backend (direct Bluetooth or a Tolvek network bridge), the bridge URL
// and the bridge API key, kept across launches; and, for the settings window, the
// bridges found on the local network and a test of the bridge connection.

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <optional>
#include <stop_token>

#include "core/Async.h"
#include "tolvek/TolvekBrowser.h"

namespace platform {
class UserDefaults;
}

namespace orvane {

enum class DeskBackend { bluetooth, networkBridge };

QString rawValue(DeskBackend backend);
QString displayText(DeskBackend backend);

// The API key's item in the keychain.
class BridgeKeychain {
public:
    static std::optional<QString> load();
    // Replaces the key; an empty key only removes it. False when a key could not
    // be stored (no default keyring, a locked or missing collection).
    static bool store(const QString& key);

private:
    struct Query {
        QString service;
        QString account;
    };
    static Query query();
};

struct ActiveBridge {
    QString url;
    QString apiKey;
};

class NetworkBridgeSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(orvane::DeskBackend backend READ backend WRITE setBackend NOTIFY backendChanged)
    Q_PROPERTY(QString bridgeURL READ bridgeURL WRITE setBridgeURL NOTIFY bridgeURLChanged)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY apiKeyChanged)
    Q_PROPERTY(bool apiKeyStoreFailed READ apiKeyStoreFailed NOTIFY apiKeyStoreFailedChanged)

public:
    // The application's instance, on the standard user defaults (main thread).
    static NetworkBridgeSettings& shared();

    explicit NetworkBridgeSettings(platform::UserDefaults& defaults, QObject* parent = nullptr);
    ~NetworkBridgeSettings() override;

    DeskBackend backend() const { return backend_; }
    QString bridgeURL() const { return bridgeURL_; }
    QString apiKey() const { return apiKey_; }
    // The last key assigned could not be kept in the keyring: it serves until the
    // program ends. Cleared when a later assignment is stored.
    bool apiKeyStoreFailed() const { return apiKeyStoreFailed_; }

    // Every assignment stores the value (also an equal one).
    void setBackend(DeskBackend backend);
    void setBridgeURL(const QString& url);
    void setApiKey(const QString& key);

    // The bridge URL when it is an http or https URL with a host.
    std::optional<QUrl> url() const;
    // The bridge to use: only with the network-bridge backend, a URL and a key.
    std::optional<ActiveBridge> activeBridge() const;

    // A bridge's base URL as an example for the user: "http://desk-gw.local:8088".
    static QString exampleURL();

    // Bridges on the local network, sorted by identifier; kept after discovery stops.
    QList<tolvek::DiscoveredBridge> discoveredBridges() const { return discoveredBridges_; }
    // The outcome of the last test or failed resolution to finish; none while a test runs.
    std::optional<QString> testResult() const { return testResult_; }
    bool testFailed() const { return testFailed_; }

    // Follows the bridges on the network into discoveredBridges() and takes the first
    // one while the bridge URL is empty. Does nothing while a discovery is held, also
    // one whose browser has failed, until stopDiscovery().
    void startDiscovery();
    void stopDiscovery();
    bool isDiscoveryHeld() const { return discovery_.has_value(); }

    // Resolves the bridge (at most 5 s) and takes its URL; a failure shows as the test
    // result. Never throws.
    QCoro::Task<> use(tolvek::DiscoveredBridge bridge);
    // Asks the bridge at url() for its health, the caller's identity and its devices,
    // with the API key; the outcome lands in testResult() and testFailed(). Never throws.
    // Calls may overlap: the last to finish wins.
    QCoro::Task<> test();

signals:
    void backendChanged();
    void bridgeURLChanged();
    void apiKeyChanged();
    void apiKeyStoreFailedChanged();
    void discoveredBridgesChanged();
    void testResultChanged();

private:
    static QCoro::Task<> discover(QPointer<NetworkBridgeSettings> weak, CancelToken token);
    QCoro::Task<> resolveAndTake(tolvek::DiscoveredBridge bridge, std::stop_token stop);
    void setDiscoveredBridges(QList<tolvek::DiscoveredBridge> bridges);
    void setTestOutcome(std::optional<QString> result, bool failed);

    platform::UserDefaults& defaults_;
    DeskBackend backend_ = DeskBackend::bluetooth;
    QString bridgeURL_;
    QString apiKey_;
    bool apiKeyStoreFailed_ = false;
    QList<tolvek::DiscoveredBridge> discoveredBridges_;
    std::optional<QString> testResult_;
    bool testFailed_ = false;
    // The running discovery task, held so that stopDiscovery() can end it.
    std::optional<CancelSource> discovery_;
};

}  // namespace orvane
