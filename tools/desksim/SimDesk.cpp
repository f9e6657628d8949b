/*
 * Simulates a desk controller on its own thread. write records every value and parses one F1 F1
 * command frame, which either queues an F2 F2 reply at once or sets a movement target. The run
 * loop steps the height toward that target, queues height reports, and delivers queued frames
 * through the notifier after applying the fault switches. All state is guarded by mu_, and cv_
 * wakes the loop on a write, an injection or shutdown.
 */
#include "SimDesk.h"

#include <algorithm>
#include <cmath>

namespace desksim {
namespace {

// Builds F2 F2, opcode, length, payload, checksum, 7E, where the checksum is the low byte of
// opcode plus length plus the payload bytes; heightReport(720) gives F2 F2 01 03 02 D0 00 D6 7E.
// The length byte is truncated to 8 bits.
Bytes replyFrame(std::uint8_t opcode, const Bytes& payload) {
    Bytes f;
    f.reserve(payload.size() + 6);
    f.push_back(0xF2);
    f.push_back(0xF2);
    f.push_back(opcode);
    f.push_back(static_cast<std::uint8_t>(payload.size()));
    unsigned sum = opcode + payload.size();
    for (auto b : payload) {
        sum += b;
        f.push_back(b);
    }
    f.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    f.push_back(0x7E);
    return f;
}

// One valid F1 F1 command frame at the start of the value, or nothing.
std::optional<std::pair<std::uint8_t, Bytes>> parseCommand(const Bytes& v) {
    // Example: F1 F1 1B 02 03 20 40 7E is opcode 1B with payload 03 20, since 1B+02+03+20 = 40.
    // Any bytes after the 7E are ignored.
    if (v.size() < 6 || v[0] != 0xF1 || v[1] != 0xF1) return std::nullopt;
    const std::size_t n = v[3];
    if (v.size() < n + 6 || v[5 + n] != 0x7E) return std::nullopt;
    unsigned sum = v[2] + n;
    for (std::size_t i = 0; i < n; ++i) sum += v[4 + i];
    if (v[4 + n] != (sum & 0xFF)) return std::nullopt;
    return std::pair{v[2], Bytes(v.begin() + 4, v.begin() + 4 + n)};
}

}  // namespace

SimDesk::SimDesk(Config config) : config_(std::move(config)), height_(config_.heightMm) {
    // The thread starts in the body, after every member initializer has run, so run sees a fully
    // built desk.
    thread_ = std::thread([this] { run(); });
}

SimDesk::~SimDesk() {
    {
        std::lock_guard lock(mu_);
        // quit_ is set under the lock so that the run loop cannot miss it between its check and
        // its wait.
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void SimDesk::setNotifier(std::function<void(const Bytes&)> notify) {
    std::lock_guard lock(mu_);
    notify_ = std::move(notify);
}

void SimDesk::write(const Bytes& value) {
    std::lock_guard lock(mu_);
    // Every written value is recorded, even one that is not a valid command.
    written_.push_back({Clock::now(), value});
    if (auto cmd = parseCommand(value)) handle(cmd->first, cmd->second);
    cv_.notify_all();
}

int SimDesk::heightMm() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::lround(height_));
}

bool SimDesk::moving() const {
    std::lock_guard lock(mu_);
    return target_.has_value();
}

void SimDesk::setHeightMm(int mm) {
    std::lock_guard lock(mu_);
    height_ = mm;
}

void SimDesk::setFaults(Faults faults) {
    std::lock_guard lock(mu_);
    faults_ = faults;
}

Faults SimDesk::faults() const {
    std::lock_guard lock(mu_);
    return faults_;
}

std::vector<WrittenFrame> SimDesk::written() const {
    std::lock_guard lock(mu_);
    return written_;
}

void SimDesk::clearWritten() {
    std::lock_guard lock(mu_);
    written_.clear();
}

void SimDesk::inject(Bytes value) {
    std::lock_guard lock(mu_);
    outbox_.push_back(std::move(value));
    cv_.notify_all();
}

Bytes SimDesk::heightReport(int mm) {
    return replyFrame(0x01, {static_cast<std::uint8_t>((mm >> 8) & 0xFF),
                             static_cast<std::uint8_t>(mm & 0xFF), 0x00});
}

Bytes SimDesk::sitStandReport(long long standSecs, long long sitSecs) {
    auto hms = [](long long s) {
        // Hours are capped at 255, so 3725 seconds becomes 1, 2, 5.
        return Bytes{static_cast<std::uint8_t>(std::min(255LL, s / 3600)),
                     static_cast<std::uint8_t>(s / 60 % 60), static_cast<std::uint8_t>(s % 60)};
    };
    Bytes payload = hms(standSecs);
    Bytes sit = hms(sitSecs);
    payload.insert(payload.end(), sit.begin(), sit.end());
    return replyFrame(0xA2, payload);
}

// Called with mu_ held.
void SimDesk::handle(std::uint8_t opcode, const Bytes& payload) {
    // Replies report the height as last stepped by run, rounded to whole millimetres.
    const int now = static_cast<int>(std::lround(height_));
    switch (opcode) {
        case 0x00:  // wake
        case 0x07:  // height limits
            queueReply(heightReport(now));
            break;
        case 0x01:
            startMove(config_.maxMm);
            break;
        case 0x02:
            startMove(config_.minMm);
            break;
        case 0x05:
            startMove(config_.preset1Mm);
            break;
        case 0x06:
            startMove(config_.preset2Mm);
            break;
        case 0x1B:
            // The target is big-endian millimetres: a payload of 03 20 asks for 800, which
            // startMove then clamps.
            if (payload.size() == 2) startMove(payload[0] << 8 | payload[1]);
            break;
        case 0x2B:
            // A stop is answered only while the desk is moving.
            if (target_) {
                target_.reset();
                queueReply(heightReport(now));
            }
            break;
        case 0xA2:
            queueReply(sitStandReport(config_.standSecs, config_.sitSecs));
            break;
        default:
            break;
    }
}

// Called with mu_ held.
void SimDesk::startMove(int targetMm) {
    targetMm = std::clamp(targetMm, config_.minMm, config_.maxMm);
    // Like the real controller: a desk already standing at the target does not
    // move and therefore sends no report.
    if (!target_ && targetMm == static_cast<int>(std::lround(height_))) return;
    const auto now = Clock::now();
    // Timing restarts only when idle, so a new target during a move keeps the current report
    // cadence. Each command extends motorUntil_, and the move ends there even short of the target.
    if (!target_) {
        lastStep_ = now;
        nextReport_ = now + config_.reportPeriod;
    }
    target_ = targetMm;
    motorUntil_ = now + config_.motorHold;
}

// Called with mu_ held.
void SimDesk::queueReply(Bytes frame) {
    // The silent fault drops replies but not injected frames, which go straight to outbox_.
    if (faults_.silent) return;
    outbox_.push_back(std::move(frame));
}

// Called with mu_ held: applies the notification faults to one reply frame.
Bytes SimDesk::shape(const Bytes& frame) const {
    Bytes out = frame;
    // Flips the checksum byte, which is the second to last.
    if (faults_.corruptNotifications) out[out.size() - 2] ^= 0x5A;
    if (faults_.garbageBetweenFrames) {
        out.insert(out.begin(), {0x13, 0xF2, 0x37});
        out.insert(out.end(), {0xF2, 0x00});
    }
    return out;
}

void SimDesk::run() {
    std::unique_lock lock(mu_);
    while (!quit_) {
        const auto now = Clock::now();
        if (target_) {
            const double dt = std::chrono::duration<double>(now - lastStep_).count();
            lastStep_ = now;
            const double step = config_.speedMmPerSec * dt;
            const double distance = *target_ - height_;
            bool arrived = false;
            if (std::abs(distance) <= step) {
                height_ = *target_;
                arrived = true;
            } else {
                height_ += distance > 0 ? step : -step;
            }
            // Arrival or the motor time running out ends the move with a final report; in between,
            // a report goes out every reportPeriod.
            if (arrived || now >= motorUntil_) {
                target_.reset();
                queueReply(heightReport(static_cast<int>(std::lround(height_))));
            } else if (now >= nextReport_) {
                nextReport_ = now + config_.reportPeriod;
                queueReply(heightReport(static_cast<int>(std::lround(height_))));
            }
        }
        if (!outbox_.empty() && notify_) {
            std::vector<Bytes> values;
            for (const auto& frame : outbox_) {
                Bytes shaped = shape(frame);
                if (faults_.splitNotifications) {
                    const auto half = shaped.begin() + static_cast<long>(shaped.size() / 2);
                    values.emplace_back(shaped.begin(), half);
                    values.emplace_back(half, shaped.end());
                } else {
                    values.push_back(std::move(shaped));
                }
            }
            outbox_.clear();
            // The notifier is copied and called with the lock released, so it can call back into
            // the desk, for example write, without deadlocking. The continue then steps again
            // without waiting.
            auto notify = notify_;
            lock.unlock();
            for (const auto& v : values) notify(v);
            lock.lock();
            continue;
        }
        // Frames queued while no notifier is set are discarded.
        outbox_.clear();
        if (target_) {
            // While moving, the loop ticks every 20 ms, or sooner on a notify. When idle, it
            // sleeps until quit, a target or a queued frame.
            cv_.wait_for(lock, std::chrono::milliseconds(20));
        } else {
            cv_.wait(lock, [&] { return quit_ || target_ || !outbox_.empty(); });
        }
    }
}

}  // namespace desksim
