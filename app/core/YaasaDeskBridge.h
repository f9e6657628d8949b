#pragma once
// The application's binding of libhelmor: the blocking C calls become operations
// the main thread awaits; it keeps the one desk handle, its height listener and
// the keepalive, and reports heights and connection changes to its owner.

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/Async.h"
#include "core/DeskTimings.h"
#include "core/DeskTypes.h"

namespace orvane {

class NetworkBridgeSettings;
struct ActiveBridge;

// How the core fails: a desk operation throws a YaasaError (from the co_await of
// its task); the controller ends it as a diagnostic line, a view as a text it shows.
class YaasaError : public std::exception {
public:
    enum class Kind { scanFailed, connectionFailed, commandFailed, notConnected };

    static YaasaError scanFailed(QString text) { return {Kind::scanFailed, std::move(text)}; }
    static YaasaError connectionFailed(QString text) {
        return {Kind::connectionFailed, std::move(text)};
    }
    static YaasaError commandFailed(QString text) { return {Kind::commandFailed, std::move(text)}; }
    static YaasaError notConnected() { return {Kind::notConnected, QString()}; }

    Kind kind() const { return kind_; }
    QString text() const { return text_; }
    QString description() const;
    const char* what() const noexcept override { return what_.constData(); }

private:
    YaasaError(Kind kind, QString text);
    Kind kind_;
    QString text_;
    QByteArray what_;
};

struct SitStandTotals {
    qint64 standSecs = 0;
    qint64 sitSecs = 0;
};

class YaasaDeskBridge {
public:
    // Reads the transport choice from settings before every scan and connect.
    explicit YaasaDeskBridge(NetworkBridgeSettings& settings, DeskTimings timings = {});
    YaasaDeskBridge(const YaasaDeskBridge&) = delete;
    YaasaDeskBridge& operator=(const YaasaDeskBridge&) = delete;
    ~YaasaDeskBridge();

    // Called on the main thread: every height in centimetres, and true after a
    // connect, false after a failed connect, a failed wake or disconnect().
    std::function<void(double)> onHeightChanged;
    std::function<void(bool)> onConnectionChanged;

    QCoro::Task<QList<YaasaDevice>> scanForDevices(int timeout);
    // Tears the current link down and connects in the background.
    void connect(const QString& address);
    void disconnect();
    // Disconnects on the calling thread; reports nothing.
    void disconnectSync();

    QCoro::Task<double> getCurrentHeight();
    QCoro::Task<> moveToHeight(double cm);
    QCoro::Task<> moveToPreset(qint64 id);
    QCoro::Task<> moveUp(double cm);
    QCoro::Task<> moveDown(double cm);
    void cancelCommand();
    QCoro::Task<SitStandTotals> fetchStats();

    bool isConnected() const { return isConnected_; }

    // The pulse a move of cm centimetres sends, or nothing when it cannot be sent.
    static std::optional<long long> pulseLength(double cm);

private:
    class CleanupToken;
    static QCoro::Task<> connectWorker(WeakRef<YaasaDeskBridge> weak,
                                       std::shared_ptr<Completion> previous,
                                       std::optional<ActiveBridge> bridge, QString address,
                                       std::chrono::milliseconds timeout);
    static QCoro::Task<> keepaliveLoop(WeakRef<YaasaDeskBridge> weak, unsigned long handle,
                                       std::chrono::milliseconds interval, CancelToken token);
    void teardown();
    void connected(unsigned long handle);
    void stopKeepalive();
    std::unique_ptr<CleanupToken> startListening(unsigned long handle);
    void startKeepalive(unsigned long handle);
    unsigned long requireHandle() const;
    QCoro::Task<> movePulse(double cm, bool up);

    NetworkBridgeSettings& settings_;
    const DeskTimings timings_;
    unsigned long deskHandle_ = 0;
    bool isConnected_ = false;
    std::unique_ptr<CleanupToken> activeCleanup_;
    std::optional<CancelSource> keepaliveTask_;
    std::shared_ptr<Completion> disconnectTask_;
    Lifeline<YaasaDeskBridge> lifeline_{this};
};

}  // namespace orvane
