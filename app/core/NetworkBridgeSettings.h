#pragma once
// The desk backend (direct Bluetooth or a Tolvek network bridge), the bridge URL
// and the bridge API key, kept across launches.

#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>

namespace platform {
class UserDefaults;
}

namespace orvane {

enum class DeskBackend { bluetooth, networkBridge };

QString rawValue(DeskBackend backend);
std::optional<DeskBackend> deskBackendFromRawValue(const QString& raw);
QString displayText(DeskBackend backend);

// The API key's item in the keychain.
class BridgeKeychain {
public:
    static std::optional<QString> load();
    // Replaces the key; an empty key only removes it.
    static void store(const QString& key);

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

public:
    // The application's instance, on the standard user defaults (main thread).
    static NetworkBridgeSettings& shared();

    explicit NetworkBridgeSettings(platform::UserDefaults& defaults, QObject* parent = nullptr);

    DeskBackend backend() const { return backend_; }
    QString bridgeURL() const { return bridgeURL_; }
    QString apiKey() const { return apiKey_; }

    // Every assignment stores the value (also an equal one).
    void setBackend(DeskBackend backend);
    void setBridgeURL(const QString& url);
    void setApiKey(const QString& key);

    // The bridge URL when it is an http or https URL with a host.
    std::optional<QUrl> url() const;
    // The bridge to use: only with the network-bridge backend, a URL and a key.
    std::optional<ActiveBridge> activeBridge() const;

signals:
    void backendChanged();
    void bridgeURLChanged();
    void apiKeyChanged();

private:
    platform::UserDefaults& defaults_;
    DeskBackend backend_ = DeskBackend::bluetooth;
    QString bridgeURL_;
    QString apiKey_;
};

}  // namespace orvane
