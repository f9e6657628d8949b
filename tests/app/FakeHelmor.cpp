/*
 * Implements the helmor.h C interface over one process-wide FakeLibrary that records calls and
 * answers as its Script says. Most extern "C" functions record their name, numbers and text with a
 * timestamp, then read a copy of the script. They then succeed, fail with a malloc'd error text,
 * or, for waits, block until the handle is cancelled or closed. A handle is a counter mapped to a
 * cancelled flag. Disconnect erases the handle and its listeners, which ends blocked waits and
 * makes later commands fail as not connected. State sits behind mutex_, and changed_ is notified
 * on each record, cancel, close and reset.
 */
#include "FakeHelmor.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include "helmor.h"

namespace fakehelmor {

FakeLibrary& FakeLibrary::instance() {
    // A function-local static, so every extern "C" function and every test share one instance.
    // Environment resets it before and after each test.
    static FakeLibrary library;
    return library;
}

// Clearing handles wakes any wait still blocked on one. nextHandle_ and nextListener_ are not
// reset, so the numbers keep growing across tests.
void FakeLibrary::reset(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    calls_.clear();
    handles_.clear();
    listeners_.clear();
    lastCancelled_.reset();
    lastOpened_ = 0;
    changed_.notify_all();
}

void FakeLibrary::script(const std::function<void(Script&)>& change) {
    std::lock_guard lock(mutex_);
    // The change is applied under the lock and takes effect on the next call that reads the
    // script. Waits already blocked are not woken.
    change(script_);
}

Script FakeLibrary::current() const {
    std::lock_guard lock(mutex_);
    // Returns a copy so callers can sleep or invoke callbacks without holding the lock.
    return script_;
}

void FakeLibrary::record(const std::string& name, std::vector<double> numbers, std::string text) {
    std::lock_guard lock(mutex_);
    // The Clock::now() stamp is what the timing tests subtract to measure gaps between calls.
    calls_.push_back(Call{name, std::move(numbers), std::move(text), Clock::now()});
    changed_.notify_all();
}

std::vector<Call> FakeLibrary::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<Call> FakeLibrary::calls(const std::string& name) const {
    std::vector<Call> matching;
    // Filters a locked copy, so the lock is not held during the loop.
    for (const Call& call : calls())
        if (call.name == name) matching.push_back(call);
    return matching;
}

size_t FakeLibrary::count(const std::string& name) const {
    return calls(name).size();
}

bool FakeLibrary::waitForCall(const std::string& name, size_t count,
                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate counts matching calls again after each notify. The result is false if the
    // count is not reached within the timeout.
    return changed_.wait_for(lock, timeout, [&] {
        size_t seen = 0;
        for (const Call& call : calls_) seen += call.name == name;
        return seen >= count;
    });
}

unsigned long FakeLibrary::openHandle() {
    std::lock_guard lock(mutex_);
    // A new handle starts with its cancelled flag false and becomes the one lastOpened reports.
    const unsigned long handle = nextHandle_++;
    handles_[handle] = false;
    lastOpened_ = handle;
    return handle;
}

unsigned long FakeLibrary::lastOpened() const {
    std::lock_guard lock(mutex_);
    return lastOpened_;
}

void FakeLibrary::cancelCommands() {
    std::lock_guard lock(mutex_);
    // Marks every open handle cancelled, so one call ends all blocked waits.
    for (auto& [handle, cancelled] : handles_) cancelled = true;
    changed_.notify_all();
}

bool FakeLibrary::isOpen(unsigned long handle) const {
    std::lock_guard lock(mutex_);
    return handles_.count(handle) != 0;
}

void FakeLibrary::closeHandle(unsigned long handle) {
    std::lock_guard lock(mutex_);
    handles_.erase(handle);
    // The handle's listeners go with it, so later height reports skip them. Waits blocked on this
    // handle wake and see it gone.
    std::erase_if(listeners_, [&](const auto& entry) { return entry.second.handle == handle; });
    changed_.notify_all();
}

unsigned long long FakeLibrary::addListener(unsigned long handle, void (*cb)(double, void*),
                                            void* user) {
    std::lock_guard lock(mutex_);
    // Returns 0 for a handle that is closed or was never opened, with nothing registered.
    if (handles_.count(handle) == 0) return 0;
    const unsigned long long id = nextListener_++;
    listeners_[id] = Listener{handle, cb, user};
    return id;
}

void FakeLibrary::removeListener(unsigned long long id) {
    std::lock_guard lock(mutex_);
    if (const auto it = listeners_.find(id); it != listeners_.end()) {
        // The removed listener is kept so emitLateHeight can deliver a report to it after
        // cancellation. Unknown ids are ignored.
        lastCancelled_ = it->second;
        listeners_.erase(it);
    }
}

size_t FakeLibrary::liveListeners() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
}

void FakeLibrary::emitHeight(double mm) {
    // Listeners are copied under the lock and called without it, on a thread other than the
    // caller's. The join makes emitHeight return only after every callback has run.
    std::thread library([this, mm] {
        std::vector<Listener> listeners;
        {
            std::lock_guard lock(mutex_);
            for (const auto& entry : listeners_) listeners.push_back(entry.second);
        }
        for (const Listener& listener : listeners)
            if (listener.cb) listener.cb(mm, listener.user);
    });
    library.join();
}

void FakeLibrary::emitLateHeight(double mm) {
    // Delivers one report to the most recently cancelled listener, as a report arriving after
    // cancellation would.
    std::thread library([this, mm] {
        std::optional<Listener> listener;
        {
            std::lock_guard lock(mutex_);
            listener = lastCancelled_;
        }
        if (listener && listener->cb) listener->cb(mm, listener->user);
    });
    library.join();
}

void FakeLibrary::blockUntilCancelled(unsigned long handle) {
    std::unique_lock lock(mutex_);
    // Ends when the handle is erased or its flag is set.
    changed_.wait(lock, [&] {
        const auto it = handles_.find(handle);
        return it == handles_.end() || it->second;
    });
    // Clears the flag on a still-open handle so one cancel ends one wait and the next wait blocks
    // again.
    if (auto it = handles_.find(handle); it != handles_.end()) it->second = false;
}

void FakeLibrary::cancel(unsigned long handle) {
    std::lock_guard lock(mutex_);
    // Only open handles are flagged, but waiters are woken either way.
    if (auto it = handles_.find(handle); it != handles_.end()) it->second = true;
    changed_.notify_all();
}

}  // namespace fakehelmor

using fakehelmor::FakeLibrary;

namespace {

FakeLibrary& lib() {
    return FakeLibrary::instance();
}

char* copyText(const std::string& text) {
    // Copies the terminating zero too. The caller releases the text with yaasa_free_string, which
    // uses free to match this malloc.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Sets err_out the way the library does: a new text, or none when the script
// gave an empty one.
int fail(const std::string& text, char** err_out) {
    // Returns -1 even when no text is set, and a null err_out is allowed.
    if (err_out && !text.empty()) *err_out = copyText(text);
    return -1;
}

int closedHandle(unsigned long handle, char** err_out) {
    return fail("desk handle " + std::to_string(handle) + " is not connected", err_out);
}

// A command on a handle: fails on a released handle, else as the script says.
int command(unsigned long handle, const std::optional<std::string>& error, char** err_out) {
    // A closed handle is checked before the scripted error. An empty optional means success.
    if (!lib().isOpen(handle)) return closedHandle(handle, err_out);
    return error ? fail(*error, err_out) : 0;
}

int wait(unsigned long handle, char** err_out) {
    // A wait on a closed handle fails at once with the not-connected text.
    if (!lib().isOpen(handle)) return closedHandle(handle, err_out);
    const fakehelmor::Script script = lib().current();
    // A cancel and a close both end the blocked wait with the same "command cancelled" failure.
    if (script.waitsBlockUntilCancelled) {
        lib().blockUntilCancelled(handle);
        return fail("command cancelled", err_out);
    }
    return script.waitError ? fail(*script.waitError, err_out) : 0;
}

int scan(const char* url, long long timeout_ms, yaasa_scan_cb cb, void* user, char** err_out) {
    // A null url means a direct scan, recorded without text. A bridge scan records the url as its
    // text.
    lib().record(url ? "yaasa_scan_bridge" : "yaasa_scan", {double(timeout_ms)}, url ? url : "");
    const fakehelmor::Script script = lib().current();
    // Reports are delivered synchronously before the scripted error is returned, so a failing scan
    // can still report desks.
    for (const auto& report : script.scanReports)
        cb(report.address.c_str(), report.rssi, report.name.c_str(), user);
    return script.scanError ? fail(*script.scanError, err_out) : 0;
}

unsigned long connect(const char* url, const char* address, long long timeout_ms, char** err_out) {
    // The address is recorded, plus " via <url>" for the bridge form, with the timeout as the only
    // number.
    lib().record(url ? "yaasa_connect_bridge" : "yaasa_connect", {double(timeout_ms)},
                 std::string(address) + (url ? std::string(" via ") + url : std::string()));
    const fakehelmor::Script script = lib().current();
    // The sleep runs on the script copy without the lock, so other calls continue during a
    // scripted slow connect.
    std::this_thread::sleep_for(script.connectDelay);
    if (script.connectError) {
        fail(*script.connectError, err_out);
        // Handle 0 signals failure, and no handle is opened.
        return 0;
    }
    return lib().openHandle();
}

}  // namespace

extern "C" {

int yaasa_scan(long long timeout_ms, yaasa_scan_cb cb, void* user, char** err_out) {
    return scan(nullptr, timeout_ms, cb, user, err_out);
}

// The bridge form's second text argument is ignored.
int yaasa_scan_bridge(const char* base_url, const char*, long long timeout_ms, yaasa_scan_cb cb,
                      void* user, char** err_out) {
    return scan(base_url, timeout_ms, cb, user, err_out);
}

unsigned long yaasa_connect(const char* address, long long timeout_ms, char** err_out) {
    return connect(nullptr, address, timeout_ms, err_out);
}

unsigned long yaasa_connect_bridge(const char* base_url, const char*, const char* address,
                                   long long timeout_ms, char** err_out) {
    return connect(base_url, address, timeout_ms, err_out);
}

void yaasa_disconnect(unsigned long handle) {
    lib().record("yaasa_disconnect", {double(handle)});
    // The handle stays open during the scripted delay and closes only afterwards.
    std::this_thread::sleep_for(lib().current().disconnectDelay);
    lib().closeHandle(handle);
}

double yaasa_current_height_mm(unsigned long handle, long long timeout_ms, char** err_out) {
    lib().record("yaasa_current_height_mm", {double(handle), double(timeout_ms)});
    const fakehelmor::Script script = lib().current();
    // Failure returns -1.0 with the error set, and success returns the scripted height in mm.
    if (command(handle, script.heightError, err_out) != 0) return -1.0;
    return script.heightMm;
}

void yaasa_cancel_command(unsigned long handle) {
    lib().record("yaasa_cancel_command", {double(handle)});
    // Only this handle's flag is set, unlike cancelCommands.
    lib().cancel(handle);
}

int yaasa_wait_for_height(unsigned long handle, double target_mm, double tolerance_mm,
                          long long timeout_ms, yaasa_height_cb cb, void* user, char** err_out) {
    // numbers[1] is target_mm. The last two numbers are 1 or 0 for whether cb and user were given.
    // cb is never called here, because heights come only from emitHeight.
    lib().record("yaasa_wait_for_height",
                 {double(handle), target_mm, tolerance_mm, double(timeout_ms),
                  double(cb != nullptr), double(user != nullptr)});
    return wait(handle, err_out);
}

int yaasa_wait_for_preset(unsigned long handle, int preset, long long timeout_ms,
                          long long settle_ms, yaasa_height_cb cb, void* user, char** err_out) {
    // numbers[1] is the preset number and numbers[3] is settle_ms.
    lib().record("yaasa_wait_for_preset",
                 {double(handle), double(preset), double(timeout_ms), double(settle_ms),
                  double(cb != nullptr), double(user != nullptr)});
    return wait(handle, err_out);
}

int yaasa_move_up(unsigned long handle, long long duration_ms, char** err_out) {
    // numbers[1] is the duration the tests compare.
    lib().record("yaasa_move_up", {double(handle), double(duration_ms)});
    return command(handle, lib().current().moveError, err_out);
}

int yaasa_move_down(unsigned long handle, long long duration_ms, char** err_out) {
    lib().record("yaasa_move_down", {double(handle), double(duration_ms)});
    return command(handle, lib().current().moveError, err_out);
}

int yaasa_stop(unsigned long handle, char** err_out) {
    lib().record("yaasa_stop", {double(handle)});
    // Stop has no scripted error, so it fails only on a closed handle.
    return command(handle, std::nullopt, err_out);
}

int yaasa_wake(unsigned long handle, char** err_out) {
    lib().record("yaasa_wake", {double(handle)});
    return command(handle, lib().current().wakeError, err_out);
}

int yaasa_fetch_stats(unsigned long handle, long long timeout_ms, yaasa_stats* out,
                      char** err_out) {
    lib().record("yaasa_fetch_stats", {double(handle), double(timeout_ms)});
    const fakehelmor::Script script = lib().current();
    if (command(handle, script.statsError, err_out) != 0) return -1;
    // out is written only after the command succeeds.
    out->stand_secs = script.standSecs;
    out->sit_secs = script.sitSecs;
    return 0;
}

unsigned long long yaasa_add_height_listener(unsigned long handle, yaasa_height_cb cb, void* user) {
    lib().record("yaasa_add_height_listener", {double(handle)});
    return lib().addListener(handle, cb, user);
}

// Returns 0 without recording, so no stats listener is ever registered.
unsigned long long yaasa_add_stats_listener(unsigned long, yaasa_stats_cb, void*) {
    return 0;
}

void yaasa_cancel_listener(unsigned long long id) {
    lib().record("yaasa_cancel_listener", {double(id)});
    lib().removeListener(id);
}

// Returns no name or model text for any handle.
char* yaasa_device_name(unsigned long) {
    return nullptr;
}
char* yaasa_device_model(unsigned long) {
    return nullptr;
}

void yaasa_free_string(char* s) {
    std::free(s);
}

}  // extern "C"
