/*
 * Connects one desk through an adapter and turns its notification bytes into height and sit/stand
 * reports. A shared Reports object decodes each notification, caches the latest value of each
 * kind, and delivers it to copy-on-write listener lists. The blocking operations install a
 * listener that feeds a Mailbox, send a command, and then wait with a deadline. While waiting,
 * move and preset commands are resent every kResendPeriod. Once the wait loop starts, a result, a
 * timeout, a cancellation or a resend failure each send one Stop. Cancellation through the
 * stop_token interrupts the mailbox, which ends the wait.
 */
#include "desk/Desk.h"

#include <cmath>
#include <cstdio>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "desk/Frames.h"
#include "desk/Mailbox.h"
#include "internal/protocol/Decoder.h"

namespace helmor {
namespace {

using namespace std::chrono_literals;

constexpr Duration kResendPeriod = 200ms;
constexpr Duration kWakePause = 100ms;
// A floor for reply waits: a caller timeout of 1 s still waits 5 s.
constexpr Duration kMinimumReplyWait = 5s;
constexpr Duration kDefaultSettle = 500ms;

constexpr const char* kNoHeightYet =
    "no height data yet — the desk only reports height during movement.\n"
    "Run any movement command first (up/down/preset/move) to warm the cache,\n"
    "then height will return instantly.";

constexpr const char* kPowerCycleHint =
    "\n"
    "Try power-cycling the desk (mains off for at least 30 s, then on) and reconnect.\n"
    "A power-cycle clears the Lierda BLE module's CCCD state, which is what causes\n"
    "\"Insufficient Resources\" (ATT 0x11) after repeated reconnects.  A factory reset\n"
    "of the desk controller is NOT enough — the Lierda module needs actual power loss.";

// An ordered list of callbacks. Delivery takes a snapshot (one reference
// count) and calls it outside the lock; changes replace the snapshot.
template <class Callback>
class ListenerList : public std::enable_shared_from_this<ListenerList<Callback>> {
public:
    struct Entry {
        std::uint64_t id;
        Callback callback;
    };
    using Snapshot = std::shared_ptr<const std::vector<Entry>>;

    // Copies the current vector, appends the entry and swaps it in under the lock, so a snapshot
    // already taken by deliver never changes. Ids start at 1 and are not reused. The remove
    // function holds only a weak_ptr, so it does nothing once the list is gone. shared_from_this
    // needs the list to be owned by a shared_ptr, as the make_shared members of Reports ensure.
    RemoveFunction add(Callback callback) {
        std::uint64_t id;
        {
            std::lock_guard lock(mu_);
            id = nextId_++;
            auto next = std::make_shared<std::vector<Entry>>(*entries_);
            next->push_back({id, std::move(callback)});
            entries_ = std::move(next);
        }
        std::weak_ptr<ListenerList> weak = this->shared_from_this();
        return [weak, id] {
            if (auto list = weak.lock()) list->remove(id);
        };
    }

    Snapshot snapshot() const {
        std::lock_guard lock(mu_);
        return entries_;
    }

    template <class Value>
    void deliver(const Value& value) const {
        // A callback added or removed during delivery does not change this pass. A callback
        // removed after the snapshot was taken may still be called once from it.
        const Snapshot copy = snapshot();
        for (const auto& entry : *copy) entry.callback(value);
    }

private:
    // Rebuilds the vector without the id, and swaps it in only when something was dropped. A
    // second call with the same id therefore leaves the current snapshot untouched.
    void remove(std::uint64_t id) {
        std::lock_guard lock(mu_);
        auto next = std::make_shared<std::vector<Entry>>();
        next->reserve(entries_->size());
        for (const auto& entry : *entries_)
            if (entry.id != id) next->push_back(entry);
        if (next->size() != entries_->size()) entries_ = std::move(next);
    }

    mutable std::mutex mu_;
    Snapshot entries_ = std::make_shared<const std::vector<Entry>>();
    std::uint64_t nextId_ = 1;
};

// Interrupts a wait's mailbox when its stop is requested: at once if it already was.
// Destroying it waits for an interrupt still running on another thread.
template <class T>
auto interruptOnStop(const std::stop_token& cancel, const std::shared_ptr<Mailbox<T>>& box) {
    // The callback holds its own reference to box, so interrupt() always has a live mailbox. The
    // returned stop_callback must be kept in a named variable; dropping it unregisters the
    // callback.
    return std::stop_callback(cancel, [box] { box->interrupt(); });
}

// Runs the remove function of a listener on every way out.
class ListenerGuard {
public:
    explicit ListenerGuard(RemoveFunction remove) : remove_(std::move(remove)) {}
    ~ListenerGuard() { remove_(); }
    ListenerGuard(const ListenerGuard&) = delete;
    ListenerGuard& operator=(const ListenerGuard&) = delete;

private:
    RemoveFunction remove_;
};

// Payload bytes 0–2 are stand hours, minutes and seconds, and bytes 3–5 are the same for sit, in
// the field order of SitStandTime. Callers check that there are at least 6 bytes.
SitStandTime sitStandFrom(const Bytes& p) {
    return SitStandTime{p[0], p[1], p[2], p[3], p[4], p[5]};
}

}  // namespace

std::string Height::text() const {
    char buf[64];
    // For example, mm = 712 gives "712.0 mm".
    std::snprintf(buf, sizeof buf, "%.1f mm", mm);
    return buf;
}

struct Desk::Reports {
    // The shared_mutex lets lastKnownHeight readers share the lock, while handle takes it
    // exclusively to write.
    mutable std::shared_mutex lastHeightMu;
    Height lastHeight;
    bool hasHeight = false;
    std::shared_ptr<ListenerList<HeightCallback>> listeners =
        std::make_shared<ListenerList<HeightCallback>>();

    mutable std::shared_mutex lastStatsMu;
    SitStandTime lastStats;
    bool hasStats = false;
    std::shared_ptr<ListenerList<SitStandCallback>> statsListeners =
        std::make_shared<ListenerList<SitStandCallback>>();

    // The cache is written before any callback runs, so a callback that reads
    // it sees the value it was given.
    void handle(const Bytes& value) {
        // One notification can carry several frames. Frames with other opcodes, or with payloads
        // too short, are skipped.
        for (const auto& frame : protocol::DecodeResponses(value)) {
            if (frame.opcode == frames::kHeightReport && frame.payload.size() >= 3) {
                // The height is read big-endian from the first two bytes: payload 0x02, 0xC8 gives
                // 2*256+200 = 712 mm.
                const Height h{static_cast<double>(frame.payload[0] * 256 + frame.payload[1])};
                {
                    std::unique_lock lock(lastHeightMu);
                    lastHeight = h;
                    hasHeight = true;
                }
                listeners->deliver(h);
            } else if (frame.opcode == frames::kSitStandReport && frame.payload.size() >= 6) {
                const SitStandTime t = sitStandFrom(frame.payload);
                {
                    std::unique_lock lock(lastStatsMu);
                    lastStats = t;
                    hasStats = true;
                }
                statsListeners->deliver(t);
            }
        }
    }
};

// Token is private to Desk, so only Desk's own members can construct one. That makes connectWith
// the only way to build a Desk while keeping the constructor public for make_shared.
Desk::Desk(Token) : reports_(std::make_shared<Reports>()) {}

Desk::~Desk() = default;

Result<std::shared_ptr<Desk>> Desk::connectWith(Adapter& adapter, const std::string& address,
                                                Duration timeout) {
    auto desk = std::make_shared<Desk>(Token{});
    auto connected = adapter.connect(address, timeout);
    // On a failed connect the adapter's error is returned and the new Desk is discarded.
    if (!connected.ok()) return connected.error;
    desk->address_ = address;
    desk->info_ = std::move(connected.value.info);
    desk->conn_ = std::move(connected.value.connection);
    // A failure to enable notifications does not fail the connect. It is stored and appended to
    // later time-out texts. The callback captures only reports_, not the Desk.
    desk->notifyErr_ = desk->conn_->enableNotifications(
        [reports = desk->reports_](const Bytes& value) { reports->handle(value); });
    // Provoke a height report so the cache is warm before the first query.
    (void)desk->conn_->writeCommand(frames::command(frames::kWake));
    (void)desk->conn_->writeCommand(frames::command(frames::kRequestHeightLimits));
    return desk;
}

Error Desk::write(std::uint8_t opcode) {
    return conn_->writeCommand(frames::command(opcode));
}

Error Desk::moveUp() {
    return write(frames::kMoveUp);
}
Error Desk::moveDown() {
    return write(frames::kMoveDown);
}
Error Desk::stop() {
    return write(frames::kStop);
}
Error Desk::requestHeightLimits() {
    return write(frames::kRequestHeightLimits);
}
Error Desk::requestSitStandTime() {
    return write(frames::kRequestSitStandTime);
}

Error Desk::moveToHeight(double millimetres) {
    // A target that is not a number would otherwise send the desk to 0 mm.
    if (!std::isfinite(millimetres)) return Error("target height is not a finite number");
    return conn_->writeCommand(frames::moveToHeight(millimetres));
}

Error Desk::goPreset(long long preset) {
    if (preset != 1 && preset != 2)
        return Error("preset " + std::to_string(preset) +
                     " unsupported: uplift-ble documents move commands only for presets 1 and 2");
    return write(preset == 1 ? frames::kPreset1 : frames::kPreset2);
}

Error Desk::wake() {
    // Three Wake frames, each followed by a 100 ms pause, so a full wake takes about 300 ms. The
    // first failed write ends it early.
    for (int i = 0; i < 3; ++i) {
        if (auto err = write(frames::kWake)) return Error::wrap("wake", err);
        std::this_thread::sleep_for(kWakePause);
    }
    return {};
}

std::pair<Height, bool> Desk::lastKnownHeight() const {
    std::shared_lock lock(reports_->lastHeightMu);
    return {reports_->lastHeight, reports_->hasHeight};
}

RemoveFunction Desk::addHeightListener(HeightCallback callback) {
    return reports_->listeners->add(std::move(callback));
}

RemoveFunction Desk::addSitStandListener(SitStandCallback callback) {
    return reports_->statsListeners->add(std::move(callback));
}

Error Desk::disconnect() {
    return conn_->disconnect();
}

void Desk::handleNotification(const Bytes& value) {
    reports_->handle(value);
}

Error Desk::heightTimeoutError(const std::string& what, Duration timeout) const {
    std::string text = what + " after " + durationText(timeout);
    // The stored notification-setup error and the power-cycle hint are appended only when enabling
    // notifications failed.
    if (notifyErr_)
        text += "\n\n(FE62 notification setup returned an error: " + notifyErr_.text() + ")" +
                kPowerCycleHint;
    return Error(std::move(text));
}

Result<Height> Desk::currentHeight(Duration timeout) {
    // A cached height returns at once, with no command sent.
    if (auto [height, known] = lastKnownHeight(); known) return height;
    auto box = std::make_shared<Mailbox<Height>>(1);
    // The listener is installed before the request so a fast reply is not missed. The guard
    // removes it on every return path.
    ListenerGuard listener(addHeightListener([box](Height h) { box->offer(h); }));
    if (auto err = requestHeightLimits()) return Error::wrap("request height", err);
    const auto got =
        box->waitUntil(deadlineAfter(Clock::now(), std::max(timeout, kMinimumReplyWait)));
    if (got.event == Mailbox<Height>::Event::value) return got.value;
    // If no report arrives within the wait, the result is the no-height-yet text.
    return Error(kNoHeightYet);
}

Error Desk::waitForHeight(std::stop_token cancel, Height target, Height tolerance, Duration timeout,
                          const HeightCallback& progress) {
    using Event = Mailbox<Height>::Event;
    auto box = std::make_shared<Mailbox<Height>>(1);
    // Copied: a report already in delivery may reach the listener after we return.
    ListenerGuard listener(addHeightListener([box, progress, target, tolerance](Height h) {
        if (progress) progress(h);
        // A tolerance that is not a number never matches.
        if (std::abs(h.mm - target.mm) <= tolerance.mm) box->offer(h);
    }));
    // Kept alive until return, so a stop request during the wait interrupts the mailbox.
    const auto cancelled = interruptOnStop(cancel, box);

    // Errors from wake or the first move return before the loop, without a Stop.
    if (auto err = wake()) return Error::wrap("wake", err);
    if (auto err = moveToHeight(target.mm)) return Error::wrap("move to height", err);

    // From here on every way out sends exactly one Stop; its error is ignored.
    const auto start = Clock::now();
    const auto deadline = deadlineAfter(start, timeout);
    Ticker tick(start, kResendPeriod);
    for (;;) {
        // The wait wakes at the earlier of the next resend tick and the deadline.
        const auto got = box->waitUntil(std::min(tick.next(), deadline));
        if (got.event == Event::value) {
            (void)stop();
            return {};
        }
        if (got.event == Event::interrupted) {
            (void)stop();
            return Error("move cancelled");
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            (void)stop();
            return heightTimeoutError("desk did not reach " + target.text(), timeout);
        }
        // The move command is resent only when the tick is due. The loop then waits again.
        if (!tick.due(now)) continue;
        tick.advance(now);
        if (auto err = moveToHeight(target.mm)) {
            (void)stop();
            return Error::wrap("move to height", err);
        }
    }
}

Error Desk::waitForPreset(std::stop_token cancel, long long preset, Duration timeout,
                          Duration settle, const HeightCallback& progress) {
    using Event = Mailbox<Height>::Event;
    // Up to four queued reports, since every report is offered, not just the matching ones.
    auto box = std::make_shared<Mailbox<Height>>(4);
    ListenerGuard listener(addHeightListener([box, progress](Height h) {
        if (progress) progress(h);
        box->offer(h);
    }));
    const auto cancelled = interruptOnStop(cancel, box);

    if (auto err = wake()) return Error::wrap("wake", err);
    if (auto err = goPreset(preset)) return Error::wrap("go preset", err);

    // A settle time of zero or below becomes 500 ms.
    if (settle <= Duration::zero()) settle = kDefaultSettle;
    const auto start = Clock::now();
    const auto deadline = deadlineAfter(start, timeout);
    Ticker tick(start, kResendPeriod);
    std::optional<Clock::time_point> settleAt;
    for (;;) {
        auto until = std::min(tick.next(), deadline);
        if (settleAt) until = std::min(until, *settleAt);
        const auto got = box->waitUntil(until);
        // Success needs at least one report, because settleAt stays empty until one arrives. For
        // example, with a settle of 500 ms and a last report at time t, the preset completes at t
        // + 500 ms if nothing else arrives. Without any report the loop ends only at the deadline
        // or on cancellation.
        if (got.event == Event::value) {
            // Every report restarts the settle time; a pending expiry is discarded.
            settleAt = deadlineAfter(Clock::now(), settle);
            continue;
        }
        if (got.event == Event::interrupted) {
            (void)stop();
            return Error("preset cancelled");
        }
        const auto now = Clock::now();
        // Settle is checked before the deadline, so if both have passed the preset counts as
        // complete.
        if (settleAt && now >= *settleAt) {
            (void)stop();
            return {};
        }
        if (now >= deadline) {
            (void)stop();
            return heightTimeoutError("preset " + std::to_string(preset) + " did not complete",
                                      timeout);
        }
        if (!tick.due(now)) continue;
        tick.advance(now);
        if (auto err = goPreset(preset)) {
            (void)stop();
            return Error::wrap("go preset", err);
        }
    }
}

Result<SitStandTime> Desk::fetchSitStandTime(Duration timeout) {
    auto box = std::make_shared<Mailbox<SitStandTime>>(1);
    ListenerGuard listener(addSitStandListener([box](SitStandTime t) { box->offer(t); }));
    if (auto err = requestSitStandTime()) return Error::wrap("request sit/stand time", err);
    // The wait actually used, after applying the 5 s floor, is the one named in the error text.
    const Duration waited = std::max(timeout, kMinimumReplyWait);
    const auto got = box->waitUntil(deadlineAfter(Clock::now(), waited));
    if (got.event == Mailbox<SitStandTime>::Event::value) return got.value;
    return Error("no sit/stand time response from desk (timeout " + durationText(waited) + ")");
}

}  // namespace helmor
