// The C interface. Every function catches at the boundary: no exception and
// no C++ type ever reaches the caller.

#pragma GCC visibility push(default)
#include "helmor.h"
#pragma GCC visibility pop

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include "bridge/BridgeAdapter.h"
#include "bridge/clib/Internal.h"
#include "bridge/clib/Tables.h"
#include "desk/DirectAdapter.h"
#include "desk/Mailbox.h"

namespace helmor::clib {
namespace {

using namespace std::chrono_literals;

// Defaults used when the caller passes 0 or a negative number of milliseconds.
constexpr Duration kScanDefault = 10s;
constexpr Duration kConnectDefault = 15s;
constexpr Duration kHeightDefault = 5s;
constexpr Duration kWaitDefault = 30s;
constexpr Duration kSettleDefault = 500ms;
constexpr Duration kPulseDefault = 500ms;
constexpr Duration kStatsDefault = 10s;
constexpr double kToleranceDefaultMm = 2;
// Spacing of the repeated move frames in movePulse.
constexpr Duration kPulsePeriod = 200ms;

// A malloc'd copy the caller releases with yaasa_free_string; NULL when memory is short.
char* copyText(const char* text, std::size_t size) noexcept {
    // One extra byte for the terminator. NUL bytes inside the text are copied as they are.
    auto* copy = static_cast<char*>(std::malloc(size + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, size);
    copy[size] = '\0';
    return copy;
}

char* copyText(const std::string& text) noexcept {
    return copyText(text.data(), text.size());
}

// Texts from peers (addresses, bridge and BlueZ messages) may carry any bytes;
// C callers get UTF-8.
void setErr(char** errOut, const Error& err) noexcept {
    // A null errOut means the caller wants no text. Otherwise it is set to NULL for success, so
    // callers can test it after every call.
    if (!errOut) return;
    *errOut = nullptr;
    if (!err) return;
    // Running out of memory leaves errOut NULL while the status still reports the failure.
    try {
        *errOut = copyText(validUtf8(err.text()));
    } catch (const std::bad_alloc&) {
    }
}

// Used while handling an exception, so it builds no std::string.
void setInternalErr(char** errOut, const char* what) noexcept {
    // Same null rule as setErr.
    if (!errOut) return;
    constexpr char prefix[] = "internal error: ";
    const std::size_t prefixSize = sizeof prefix - 1, whatSize = std::strlen(what);
    *errOut = static_cast<char*>(std::malloc(prefixSize + whatSize + 1));
    // If malloc fails the caller gets NULL, the same as no error text.
    if (!*errOut) return;
    std::memcpy(*errOut, prefix, prefixSize);
    // The copy includes the terminator of what.
    std::memcpy(*errOut + prefixSize, what, whatSize + 1);
}

// Runs body; an exception becomes the failure value and an error text.
template <class T, class Body>
T guarded(char** errOut, T failure, Body&& body) noexcept {
    // Everything is caught, so no exception crosses the C boundary; the caller gets failure and an
    // "internal error: " text.
    try {
        return body();
    } catch (const std::exception& e) {
        setInternalErr(errOut, e.what());
    } catch (...) {
        setInternalErr(errOut, "unknown exception");
    }
    return failure;
}

template <class Body>
void guardedVoid(Body&& body) noexcept {
    try {
        body();
    } catch (...) {  // nothing to report through: the function returns nothing
    }
}

// Turns an Error into the C convention: 0 and a NULL text for success, -1 and a copied text for
// failure.
int status(char** errOut, const Error& err) noexcept {
    setErr(errOut, err);
    return err ? -1 : 0;
}

// A NULL pointer from C becomes the empty string instead of being dereferenced.
std::string textOrEmpty(const char* text) {
    return text ? std::string(text) : std::string();
}

// Milliseconds from the caller, or the default for 0 or less.
Duration durationOr(long long ms, Duration fallback) {
    // For example, 0 or -7 give the fallback, and 1500 gives 1.5 seconds.
    if (ms <= 0) return fallback;
    // One hundred years in milliseconds; larger requests are cut down to it.
    constexpr long long kLongest = 100LL * 365 * 24 * 3600 * 1000;  // keeps nanoseconds in range
    return std::chrono::milliseconds(std::min(ms, kLongest));
}

Error noDesk(unsigned long handle) {
    return Error("handle " + std::to_string(handle) + " names no connected desk");
}

// A null callback is skipped. The strings are valid only during the call.
void call_scan_cb(yaasa_scan_cb cb, const std::string& address, short rssi, const std::string& name,
                  void* user) {
    if (cb) cb(address.c_str(), rssi, name.c_str(), user);
}

void call_height_cb(yaasa_height_cb cb, Height h, void* user) {
    if (cb) cb(h.mm, user);
}

void call_stats_cb(yaasa_stats_cb cb, SitStandTime t, void* user) {
    if (cb) cb(t.standSeconds(), t.sitSeconds(), user);
}

HeightCallback progressFrom(yaasa_height_cb cb, void* user) {
    // No callback gives an empty function, so the desk reports no progress.
    if (!cb) return nullptr;
    return [cb, user](Height h) { call_height_cb(cb, h, user); };
}

// Runs a blocking operation on the handle's desk: -1 and the invalid-handle text when there is
// none.
template <class Operation>
int withDesk(unsigned long handle, char** errOut, Operation&& operation) noexcept {
    // The handle lookup runs inside the guard, and both the missing desk and the operation's error
    // go through status, giving -1 and a text.
    return guarded(errOut, -1, [&] {
        auto desk = findDesk(handle);
        if (!desk) return status(errOut, noDesk(handle));
        return status(errOut, operation(*desk));
    });
}

// A wait that yaasa_cancel_command can end: its stop source sits in the command-cancel
// table meanwhile.
template <class Wait>
int cancellableWait(unsigned long handle, char** errOut, Wait&& wait) noexcept {
    return withDesk(handle, errOut, [&](Desk& desk) {
        // Release's destructor runs on return or exception: it takes the stop source out of the
        // table, then requests stop, so no entry for this wait outlives it.
        std::stop_source stop;
        storeCommandCancel(handle, stop);
        struct Release {
            unsigned long handle;
            std::stop_source& stop;
            ~Release() {
                dropCommandCancel(handle, stop);
                stop.request_stop();
            }
        } release{handle, stop};
        return wait(desk, stop.get_token());
    });
}

// One move frame right after the wake, one every 200 ms until the duration
// has passed, then a stop frame whose error fails the call.
Error movePulse(Desk& desk, bool up, Duration duration) {
    // wake must succeed before any movement frame is sent.
    auto move = [&] { return up ? desk.moveUp() : desk.moveDown(); };
    if (auto err = desk.wake()) return Error::wrap("wake", err);
    // When a move frame fails, a stop is still sent with its own error ignored, and the move error
    // is returned.
    if (auto err = move()) {
        (void)desk.stop();
        return err;
    }
    const auto start = Clock::now();
    const auto end = deadlineAfter(start, duration);
    Ticker tick(start, kPulsePeriod);
    for (;;) {
        // Wakes at the next tick or at the end, whichever comes first. A wake-up before the tick
        // is due just sleeps again.
        std::this_thread::sleep_until(std::min(tick.next(), end));
        const auto now = Clock::now();
        // Reaching the end sends the stop frame, and its error is the call's result.
        if (now >= end) return desk.stop();
        if (!tick.due(now)) continue;
        tick.advance(now);
        if (auto err = move()) {
            (void)desk.stop();
            return err;
        }
    }
}

template <class Register>
unsigned long long addListener(unsigned long handle, Register&& registerWith) noexcept {
    // Zero is the failure value: a missing desk or an exception gives 0 and no text.
    return guarded(nullptr, 0ULL, [&]() -> unsigned long long {
        auto desk = findDesk(handle);
        if (!desk) return 0;
        return registerCancel(registerWith(*desk));
    });
}

// field picks which Info string to copy. The result is NULL when the handle names no desk;
// otherwise the caller frees it with yaasa_free_string.
char* infoText(unsigned long handle, std::string Info::*field) noexcept {
    return guarded(nullptr, static_cast<char*>(nullptr), [&]() -> char* {
        auto desk = findDesk(handle);
        return desk ? copyText(desk->info().*field) : nullptr;
    });
}

}  // namespace

unsigned long connectWithAdapter(Adapter& adapter, const char* address, long long timeout_ms,
                                 char** err_out) noexcept {
    return guarded(err_out, 0UL, [&]() -> unsigned long {
        const std::string addr = textOrEmpty(address);
        // The address is passed on unchecked, so a NULL address reaches the adapter as an empty
        // string.
        auto desk = Desk::connectWith(adapter, addr, durationOr(timeout_ms, kConnectDefault));
        if (!desk.ok()) {
            setErr(err_out, desk.error);
            return 0;
        }
        // The desk moves into the handle table, and the returned handle is what every later call
        // uses.
        const unsigned long handle = addDesk(std::move(desk.value));
        // Clears the error text on success.
        setErr(err_out, {});
        return handle;
    });
}

int scanWithAdapter(Adapter& adapter, long long timeout_ms, yaasa_scan_cb cb, void* user,
                    char** err_out) noexcept {
    return guarded(err_out, -1, [&] {
        const auto found = [cb, user](const std::string& address, const std::string& name,
                                      std::int16_t rssi) {
            call_scan_cb(cb, address, rssi, name, user);
        };
        // The adapter's error, if any, becomes -1 and the text.
        return status(err_out, adapter.scan(durationOr(timeout_ms, kScanDefault), found));
    });
}

}  // namespace helmor::clib

using namespace helmor;
using namespace helmor::clib;

int yaasa_scan(long long timeout_ms, yaasa_scan_cb cb, void* user, char** err_out) {
    // The outer guard also covers an exception from directAdapter itself.
    return guarded(err_out, -1,
                   [&] { return scanWithAdapter(directAdapter(), timeout_ms, cb, user, err_out); });
}

unsigned long yaasa_connect(const char* address, long long timeout_ms, char** err_out) {
    return guarded(err_out, 0UL, [&] {
        return connectWithAdapter(directAdapter(), address, timeout_ms, err_out);
    });
}

int yaasa_scan_bridge(const char* base_url, const char* api_key, long long timeout_ms,
                      yaasa_scan_cb cb, void* user, char** err_out) {
    return guarded(err_out, -1, [&] {
        // A new bridge adapter is built on each call.
        auto adapter = bridge::NewAdapter(textOrEmpty(base_url), textOrEmpty(api_key));
        if (!adapter.ok()) return status(err_out, adapter.error);
        // The adapter lives only for this scan.
        return scanWithAdapter(*adapter.value, timeout_ms, cb, user, err_out);
    });
}

unsigned long yaasa_connect_bridge(const char* base_url, const char* api_key, const char* address,
                                   long long timeout_ms, char** err_out) {
    return guarded(err_out, 0UL, [&]() -> unsigned long {
        auto adapter = bridge::NewAdapter(textOrEmpty(base_url), textOrEmpty(api_key));
        // A failure to build the adapter returns 0 with its text, like a failed connect.
        if (!adapter.ok()) {
            setErr(err_out, adapter.error);
            return 0;
        }
        return connectWithAdapter(*adapter.value, address, timeout_ms, err_out);
    });
}

void yaasa_disconnect(unsigned long handle) {
    guardedVoid([&] {
        // takeDesk removes the handle first, so later calls with it report no desk. Disconnect
        // errors are dropped, since there is nowhere to report them.
        if (auto desk = takeDesk(handle)) (void)desk->disconnect();
    });
}

double yaasa_current_height_mm(unsigned long handle, long long timeout_ms, char** err_out) {
    return guarded(err_out, -1.0, [&] {
        auto desk = findDesk(handle);
        if (!desk) {
            setErr(err_out, noDesk(handle));
            return -1.0;
        }
        auto height = desk->currentHeight(durationOr(timeout_ms, kHeightDefault));
        // On success this sets the text to NULL. -1.0 is the failure value.
        setErr(err_out, height.error);
        return height.ok() ? height.value.mm : -1.0;
    });
}

// A released handle names no desk any more, so a wait still running on the old
// desk is out of its reach, like every other call with that handle.
void yaasa_cancel_command(unsigned long handle) {
    guardedVoid([&] {
        // Only a handle that still names a desk can fire its cancel.
        if (findDesk(handle)) fireCommandCancel(handle);
    });
}

int yaasa_wait_for_height(unsigned long handle, double target_mm, double tolerance_mm,
                          long long timeout_ms, yaasa_height_cb cb, void* user, char** err_out) {
    // A tolerance that is not a number passes on unchanged and never matches.
    const double tolerance = tolerance_mm <= 0 ? kToleranceDefaultMm : tolerance_mm;
    // A tolerance_mm of 0 or less becomes 2 mm, and a timeout_ms of 0 or less becomes 30 seconds.
    return cancellableWait(handle, err_out, [&](Desk& desk, std::stop_token cancel) {
        return desk.waitForHeight(cancel, Height{target_mm}, Height{tolerance},
                                  durationOr(timeout_ms, kWaitDefault), progressFrom(cb, user));
    });
}

int yaasa_wait_for_preset(unsigned long handle, int preset, long long timeout_ms,
                          long long settle_ms, yaasa_height_cb cb, void* user, char** err_out) {
    return cancellableWait(handle, err_out, [&](Desk& desk, std::stop_token cancel) {
        // A settle_ms of 0 or less becomes 500 ms.
        return desk.waitForPreset(cancel, preset, durationOr(timeout_ms, kWaitDefault),
                                  durationOr(settle_ms, kSettleDefault), progressFrom(cb, user));
    });
}

int yaasa_move_up(unsigned long handle, long long duration_ms, char** err_out) {
    return withDesk(handle, err_out, [&](Desk& desk) {
        // A duration of 0 or less pulses for 500 ms.
        return movePulse(desk, true, durationOr(duration_ms, kPulseDefault));
    });
}

int yaasa_move_down(unsigned long handle, long long duration_ms, char** err_out) {
    return withDesk(handle, err_out, [&](Desk& desk) {
        return movePulse(desk, false, durationOr(duration_ms, kPulseDefault));
    });
}

int yaasa_stop(unsigned long handle, char** err_out) {
    return withDesk(handle, err_out, [](Desk& desk) { return desk.stop(); });
}

int yaasa_wake(unsigned long handle, char** err_out) {
    return withDesk(handle, err_out, [](Desk& desk) { return desk.wake(); });
}

int yaasa_fetch_stats(unsigned long handle, long long timeout_ms, yaasa_stats* out,
                      char** err_out) {
    return withDesk(handle, err_out, [&](Desk& desk) -> Error {
        // The handle is checked first, so a bad handle reports no desk even when out is NULL.
        if (!out) return Error("fetch stats: out must not be NULL");
        auto stats = desk.fetchSitStandTime(durationOr(timeout_ms, kStatsDefault));
        if (!stats.ok()) return stats.error;
        // out is written only on success and left untouched on failure.
        out->stand_secs = stats.value.standSeconds();
        out->sit_secs = stats.value.sitSeconds();
        return {};
    });
}

unsigned long long yaasa_add_height_listener(unsigned long handle, yaasa_height_cb cb, void* user) {
    // The id from registerCancel is what yaasa_cancel_listener takes; 0 means nothing was
    // registered.
    return addListener(handle, [&](Desk& desk) {
        // cb and user are copied into the listener, so user must stay valid until the listener is
        // cancelled.
        return desk.addHeightListener([cb, user](Height h) { call_height_cb(cb, h, user); });
    });
}

unsigned long long yaasa_add_stats_listener(unsigned long handle, yaasa_stats_cb cb, void* user) {
    return addListener(handle, [&](Desk& desk) {
        return desk.addSitStandListener([cb, user](SitStandTime t) { call_stats_cb(cb, t, user); });
    });
}

void yaasa_cancel_listener(unsigned long long id) {
    // Any exception from the cancel is swallowed.
    guardedVoid([&] { invokeCancel(id); });
}

char* yaasa_device_name(unsigned long handle) {
    return infoText(handle, &Info::deviceName);
}

char* yaasa_device_model(unsigned long handle) {
    return infoText(handle, &Info::model);
}

// Frees strings from copyText, setInternalErr and the info getters. NULL is allowed, as for free.
void yaasa_free_string(char* s) {
    std::free(s);
}
