/*
 * Drives a desk through libhelmor's C calls, over Bluetooth or, when the settings give an active
 * bridge, through that network bridge. Blocking calls run on pool threads through runBlocking or
 * startBlocking, and the coroutines resume with their results or YaasaError. A nonzero deskHandle_
 * marks a held link. connect() tears down the old link and then connects on a pool thread once the
 * previous disconnect has finished. connected() adds a height listener and a keepalive loop;
 * teardown(), disconnectSync() and the destructor remove them in the order keepalive, listener,
 * handle. Callbacks reach the object through weak references, so a report that arrives after its
 * destruction is dropped.
 */
#include "core/YaasaDeskBridge.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "core/NetworkBridgeSettings.h"
#include "helmor.h"
#include "platform/Diagnostics.h"

namespace orvane {

using namespace std::chrono_literals;

namespace {

void log(const QString& text) {
    platform::diagnostic(QStringLiteral("YaasaDeskBridge"), text);
}

// Takes over libhelmor's error text (and frees it), or nothing when there is none.
std::optional<QString> takeErr(char** err) {
    if (!*err) return std::nullopt;
    QString text = QString::fromUtf8(*err);
    // The text is freed through libhelmor and the pointer is cleared, so a second takeErr on the
    // same err yields nothing rather than a freed string.
    yaasa_free_string(*err);
    *err = nullptr;
    return text;
}

QString errorText(char** err, const QString& fallback) {
    return takeErr(err).value_or(fallback);
}

class ScanAccumulator {
public:
    void append(const YaasaDevice& device) {
        // Devices reported without a name are left out of the result.
        if (device.name.isEmpty()) return;
        std::lock_guard lock(mutex_);
        // A repeated address keeps its first report and that report's name; the mutex lets reports
        // arrive on any thread.
        if (!seen_.insert(device.id).second) return;
        devices_.append(device);
    }
    QList<YaasaDevice> devices() const {
        std::lock_guard lock(mutex_);
        return devices_;
    }

private:
    mutable std::mutex mutex_;
    QList<YaasaDevice> devices_;
    std::set<QString> seen_;
};

// user is the ScanAccumulator that scanForDevices passes, and reports with null arguments are
// ignored.
void scanCallback(const char* address, short rssi, const char* name, void* user) {
    if (!user || !name || !address) return;
    const QString addressText = QString::fromUtf8(address);
    const QString nameText = QString::fromUtf8(name);
    log(QStringLiteral("scan: found '") + nameText + QStringLiteral("' addr=") + addressText +
        QStringLiteral(" rssi=") + QString::number(rssi));
    static_cast<ScanAccumulator*>(user)->append(YaasaDevice(nameText, addressText));
}

struct HeightListenerCtx {
    // The callback posts to the main thread, so it may be called from whichever thread libhelmor
    // reports on.
    std::function<void(double)> callback;  // millimetres
};

void heightCallback(double heightMm, void* user) {
    if (!user) return;
    static_cast<HeightListenerCtx*>(user)->callback(heightMm);
}

// Names the route in diagnostics: the bridge URL, or "Bluetooth" when no bridge is active.
QString transportText(const std::optional<ActiveBridge>& bridge) {
    return bridge ? bridge->url : QStringLiteral("Bluetooth");
}

}  // namespace

// what_ holds description() as UTF-8, built once when the error is made.
YaasaError::YaasaError(Kind kind, QString text)
    : kind_(kind), text_(std::move(text)), what_(description().toUtf8()) {}

QString YaasaError::description() const {
    switch (kind_) {
        case Kind::scanFailed:
            return QStringLiteral("Scan failed: ") + text_;
        case Kind::connectionFailed:
            return QStringLiteral("Connection failed: ") + text_;
        case Kind::commandFailed:
            return QStringLiteral("Command failed: ") + text_;
        case Kind::notConnected:
            break;
    }
    // notConnected falls through to here, and its text carries no detail.
    return QStringLiteral("Not connected to any desk");
}

// One height-listener registration. libhelmor holds a reference to the context
// while the registration lives; it is released a little after the cancel, so a
// report that was already under way still finds its context.
class YaasaDeskBridge::CleanupToken {
public:
    CleanupToken(unsigned long long listenerID, std::shared_ptr<HeightListenerCtx> libraryRef)
        : listenerID_(listenerID), libraryRef_(std::move(libraryRef)) {}
    CleanupToken(const CleanupToken&) = delete;
    CleanupToken& operator=(const CleanupToken&) = delete;
    ~CleanupToken() {
        // The listener is cancelled at once, but the context stays alive for another 250 ms on the
        // application's event loop, so a report already inside heightCallback still has a valid
        // context.
        yaasa_cancel_listener(listenerID_);
        QTimer::singleShot(250ms, QCoreApplication::instance(),
                           [ref = std::move(libraryRef_)]() mutable { ref.reset(); });
    }

private:
    unsigned long long listenerID_;
    std::shared_ptr<HeightListenerCtx> libraryRef_;
};

YaasaDeskBridge::YaasaDeskBridge(NetworkBridgeSettings& settings, DeskTimings timings)
    : settings_(settings), timings_(timings) {}

// The keepalive and the listener go before the handle, so neither uses a handle that is being
// released.
YaasaDeskBridge::~YaasaDeskBridge() {
    stopKeepalive();
    activeCleanup_.reset();
    if (deskHandle_ == 0) return;
    // Nobody waits for this disconnect: the process may be ending.
    blockingPool().start([handle = deskHandle_] { yaasa_disconnect(handle); });
}

QCoro::Task<QList<YaasaDevice>> YaasaDeskBridge::scanForDevices(int timeout) {
    const std::optional<ActiveBridge> bridge = settings_.activeBridge();
    log(QStringLiteral("scanForDevices: starting ") + QString::number(timeout) +
        QStringLiteral("s scan via ") + transportText(bridge));
    // The lambda captures the bridge by value, since the scan runs on a pool thread while the
    // settings may change. The timeout is given in seconds: 5 becomes 5000 ms.
    auto call = runBlocking([bridge, timeout] {
        ScanAccumulator accumulator;
        char* err = nullptr;
        const long long timeoutMs = static_cast<long long>(timeout) * 1000;
        const int ret = bridge ? yaasa_scan_bridge(bridge->url.toUtf8().constData(),
                                                   bridge->apiKey.toUtf8().constData(), timeoutMs,
                                                   scanCallback, &accumulator, &err)
                               : yaasa_scan(timeoutMs, scanCallback, &accumulator, &err);
        QList<YaasaDevice> devices = accumulator.devices();
        log(QStringLiteral("scan: finished ret=") + QString::number(ret) +
            QStringLiteral(" devices=") + QString::number(devices.size()));
        // A nonzero return throws scanFailed, and the devices gathered so far are discarded.
        if (ret == 0) return devices;
        const QString text = errorText(&err, QStringLiteral("scan failed"));
        log(QStringLiteral("scan: error – ") + text);
        throw YaasaError::scanFailed(text);
    });
    co_return co_await std::move(call);
}

void YaasaDeskBridge::connect(const QString& address) {
    std::optional<ActiveBridge> bridge = settings_.activeBridge();
    log(QStringLiteral("connect: initiating to ") + address + QStringLiteral(" via ") +
        transportText(bridge));
    // Any held handle is released first; its disconnect's completion goes to the worker as
    // previous, so the new link is made only after the old one is gone.
    teardown();
    startMainTask([weak = lifeline_.weak(), previous = disconnectTask_, bridge, address,
                   timeout = timings_.connectTimeout] {
        return connectWorker(weak, previous, bridge, address, timeout);
    });
}

QCoro::Task<> YaasaDeskBridge::connectWorker(WeakRef<YaasaDeskBridge> weak,
                                             std::shared_ptr<Completion> previous,
                                             std::optional<ActiveBridge> bridge, QString address,
                                             std::chrono::milliseconds timeout) {
    struct Outcome {
        unsigned long handle = 0;
        QString error;
    };
    // The wait for the previous disconnect happens on the pool thread, so the main thread is not
    // blocked.
    auto call = runBlocking([previous, bridge, address, timeout] {
        if (previous) {
            log(QStringLiteral("connect: waiting for previous disconnect…"));
            previous->wait();
            log(QStringLiteral("connect: previous disconnect done"));
        }
        log(QStringLiteral("connect: calling yaasa_connect") +
            (bridge ? QStringLiteral("_bridge") : QString()) + QStringLiteral(" (") +
            secondsText(timeout) + QStringLiteral(" s timeout)…"));
        char* err = nullptr;
        const QByteArray addressBytes = address.toUtf8();
        const unsigned long handle =
            bridge ? yaasa_connect_bridge(bridge->url.toUtf8().constData(),
                                          bridge->apiKey.toUtf8().constData(),
                                          addressBytes.constData(), timeout.count(), &err)
                   : yaasa_connect(addressBytes.constData(), timeout.count(), &err);
        log(QStringLiteral("connect: yaasa_connect returned handle=") + QString::number(handle));
        // A handle of 0 means the connect failed; otherwise the handle is passed back to the main
        // thread.
        if (handle != 0) return Outcome{handle, QString()};
        const QString text = errorText(&err, QStringLiteral("connection failed"));
        log(QStringLiteral("connect: failed – ") + text);
        return Outcome{0, text};
    });
    const Outcome outcome = co_await std::move(call);
    YaasaDeskBridge* self = weak.get();
    // The bridge was destroyed while the connect ran, so a handle that was obtained is released on
    // the pool and nothing is reported.
    if (!self) {
        // Nobody is left to own the link.
        if (outcome.handle != 0)
            blockingPool().start([h = outcome.handle] { yaasa_disconnect(h); });
        co_return;
    }
    if (outcome.handle == 0) {
        // A failure reaches users only as onConnectionChanged(false); the error text goes only to
        // the diagnostics.
        if (self->onConnectionChanged) self->onConnectionChanged(false);
        co_return;
    }
    self->connected(outcome.handle);
}

// The handle is stored before the listener and keepalive start, so both see the new link before
// users are told.
void YaasaDeskBridge::connected(unsigned long handle) {
    log(QStringLiteral("connect: success — firing onConnectionChanged(true)"));
    deskHandle_ = handle;
    isConnected_ = true;
    activeCleanup_ = startListening(handle);
    startKeepalive(handle);
    if (onConnectionChanged) onConnectionChanged(true);
}

void YaasaDeskBridge::disconnect() {
    teardown();
    // false is reported even when no link was held.
    if (onConnectionChanged) onConnectionChanged(false);
}

void YaasaDeskBridge::stopKeepalive() {
    if (keepaliveTask_) keepaliveTask_->cancel();
    keepaliveTask_.reset();
}

void YaasaDeskBridge::teardown() {
    stopKeepalive();
    activeCleanup_.reset();
    if (deskHandle_ == 0) {
        // With no handle there is nothing to wait for, so a later connect starts at once.
        disconnectTask_.reset();
        return;
    }
    const unsigned long handle = std::exchange(deskHandle_, 0);
    isConnected_ = false;
    // The disconnect runs on the pool; its completion is kept in disconnectTask_ for the next
    // connect to wait on.
    disconnectTask_ = startBlocking([handle] {
        log(QStringLiteral("disconnect: yaasa_disconnect start"));
        yaasa_disconnect(handle);
        log(QStringLiteral("disconnect: yaasa_disconnect done"));
    });
}

// Does what teardown() does but blocks the calling thread until libhelmor has released the handle,
// and it fires no callback.
void YaasaDeskBridge::disconnectSync() {
    stopKeepalive();
    activeCleanup_.reset();
    if (deskHandle_ == 0) return;
    const unsigned long handle = std::exchange(deskHandle_, 0);
    isConnected_ = false;
    log(QStringLiteral("disconnectSync: yaasa_disconnect start"));
    yaasa_disconnect(handle);
    log(QStringLiteral("disconnectSync: yaasa_disconnect done"));
}

std::unique_ptr<YaasaDeskBridge::CleanupToken> YaasaDeskBridge::startListening(
    unsigned long handle) {
    auto context = std::make_shared<HeightListenerCtx>();
    // The library calls this off the main thread, so the report is posted to the main thread.
    // Millimetres become centimetres: 725 mm is reported as 72.5.
    context->callback = [weak = lifeline_.weak()](double heightMm) {
        postToMainThread([weak, heightMm] {
            YaasaDeskBridge* self = weak.get();
            if (self && self->onHeightChanged) self->onHeightChanged(heightMm / 10);
        });
    };
    // libhelmor gets only the raw pointer; the CleanupToken keeps the shared owner alive while the
    // listener lives.
    const unsigned long long id = yaasa_add_height_listener(handle, heightCallback, context.get());
    return std::make_unique<CleanupToken>(id, std::move(context));
}

void YaasaDeskBridge::startKeepalive(unsigned long handle) {
    keepaliveTask_.emplace();
    startMainTask(
        [weak = lifeline_.weak(), handle, interval = timings_.keepaliveInterval,
         token = keepaliveTask_->token()] { return keepaliveLoop(weak, handle, interval, token); });
}

QCoro::Task<> YaasaDeskBridge::keepaliveLoop(WeakRef<YaasaDeskBridge> weak, unsigned long handle,
                                             std::chrono::milliseconds interval,
                                             CancelToken token) {
    // Each round sleeps one interval and then wakes the desk. Cancellation is checked after the
    // sleep and again after the wake, because either may finish after a teardown.
    while (!token.isCancelled()) {
        co_await sleepFor(interval, token);
        if (token.isCancelled()) co_return;
        auto wake = runBlocking([handle]() -> std::optional<QString> {
            char* err = nullptr;
            if (yaasa_wake(handle, &err) == 0) return std::nullopt;
            const QString text = errorText(&err, QStringLiteral("wake failed"));
            log(QStringLiteral("keepalive wake failed: ") + text);
            return text;
        });
        const std::optional<QString> failure = co_await std::move(wake);
        if (!failure) continue;
        // A teardown during the wake released the handle on purpose: no loss to report.
        if (token.isCancelled()) co_return;
        YaasaDeskBridge* self = weak.get();
        if (!self) co_return;
        // On a failed wake the link counts as lost and the loop ends. deskHandle_ is kept, so a
        // later teardown or disconnect still releases it.
        self->isConnected_ = false;
        if (self->onConnectionChanged) self->onConnectionChanged(false);
        co_return;
    }
}

unsigned long YaasaDeskBridge::requireHandle() const {
    // Every desk command throws notConnected when no handle is held.
    if (deskHandle_ == 0) throw YaasaError::notConnected();
    return deskHandle_;
}

QCoro::Task<double> YaasaDeskBridge::getCurrentHeight() {
    const unsigned long handle = requireHandle();
    auto call = runBlocking([handle, timeoutMs = timings_.heightReadTimeout.count()] {
        char* err = nullptr;
        const double mm = yaasa_current_height_mm(handle, timeoutMs, &err);
        // The test is written as !(mm >= 0) so that a NaN reading also counts as a failure, as a
        // negative one does.
        if (!(mm >= 0))
            throw YaasaError::commandFailed(errorText(&err, QStringLiteral("height read failed")));
        return mm / 10;
    });
    co_return co_await std::move(call);
}

QCoro::Task<> YaasaDeskBridge::moveToHeight(double cm) {
    const unsigned long handle = requireHandle();
    // The target goes to libhelmor in millimetres: 72.5 cm becomes 725.
    auto call = runBlocking([handle, targetMm = cm * 10, timeoutMs = timings_.moveTimeout.count()] {
        char* err = nullptr;
        if (yaasa_wait_for_height(handle, targetMm, 5.0, timeoutMs, nullptr, nullptr, &err) != 0)
            throw YaasaError::commandFailed(errorText(&err, QStringLiteral("move failed")));
    });
    co_await std::move(call);
}

QCoro::Task<> YaasaDeskBridge::moveToPreset(qint64 id) {
    const unsigned long handle = requireHandle();
    const QString fallback = QStringLiteral("preset %1 failed").arg(id);
    // A preset id outside the range of int fails before libhelmor is called, with the same text as
    // a failed move.
    if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max())
        throw YaasaError::commandFailed(fallback);
    auto call = runBlocking([handle, preset = static_cast<int>(id), fallback,
                             timeoutMs = timings_.moveTimeout.count()] {
        char* err = nullptr;
        if (yaasa_wait_for_preset(handle, preset, timeoutMs, 0, nullptr, nullptr, &err) != 0)
            throw YaasaError::commandFailed(errorText(&err, fallback));
    });
    co_await std::move(call);
}

std::optional<long long> YaasaDeskBridge::pulseLength(double cm) {
    // A pulse lasts 200 ms per centimetre: 2.5 cm gives 500 ms.
    const double ms = cm * 200;
    // 2^63 is the first double beyond the range of long long.
    constexpr double kLimit = 9223372036854775808.0;
    // Infinite, NaN or out-of-range lengths give no pulse, and movePulse turns that into
    // commandFailed.
    if (!std::isfinite(ms) || ms >= kLimit || ms < -kLimit) return std::nullopt;
    // The fraction is cut and the result raised to at least 200 ms, so 0.3 cm (60 ms), zero and
    // negative values all give 200 ms.
    return std::max(200LL, static_cast<long long>(std::trunc(ms)));
}

QCoro::Task<> YaasaDeskBridge::moveUp(double cm) {
    return movePulse(cm, true);
}

QCoro::Task<> YaasaDeskBridge::moveDown(double cm) {
    return movePulse(cm, false);
}

QCoro::Task<> YaasaDeskBridge::movePulse(double cm, bool up) {
    const unsigned long handle = requireHandle();
    const QString fallback =
        up ? QStringLiteral("move up failed") : QStringLiteral("move down failed");
    const std::optional<long long> pulse = pulseLength(cm);
    if (!pulse) throw YaasaError::commandFailed(fallback);
    auto call = runBlocking([handle, pulse = *pulse, up, fallback] {
        char* err = nullptr;
        const int ret =
            up ? yaasa_move_up(handle, pulse, &err) : yaasa_move_down(handle, pulse, &err);
        if (ret != 0) throw YaasaError::commandFailed(errorText(&err, fallback));
    });
    co_await std::move(call);
}

void YaasaDeskBridge::cancelCommand() {
    // Called straight on the calling thread, not on the pool, so it can reach a command that a
    // pool thread is waiting on; without a handle it does nothing.
    if (deskHandle_ != 0) yaasa_cancel_command(deskHandle_);
}

QCoro::Task<SitStandTotals> YaasaDeskBridge::fetchStats() {
    const unsigned long handle = requireHandle();
    auto call = runBlocking([handle, timeoutMs = timings_.statsTimeout.count()] {
        yaasa_stats totals{};
        char* err = nullptr;
        if (yaasa_fetch_stats(handle, timeoutMs, &totals, &err) != 0)
            throw YaasaError::commandFailed(errorText(&err, QStringLiteral("stats failed")));
        // The library's standing and sitting seconds become the totals, standing first.
        return SitStandTotals{totals.stand_secs, totals.sit_secs};
    });
    co_return co_await std::move(call);
}

}  // namespace orvane
