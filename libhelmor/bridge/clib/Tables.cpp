/*
 * Process-wide tables that map desk handles to desks, listener ids to remove functions, and desk
 * handles to the stop source of the wait running on them. Each map has its own mutex, and the id
 * counters are atomics bumped before the lock is taken. The take, invoke and fire calls all remove
 * the entry under the lock and then act on it outside the lock. That lets a remove function or
 * stop callback call back into these tables without deadlocking.
 */
#include "bridge/clib/Tables.h"

#include <atomic>
#include <map>
#include <mutex>

namespace helmor::clib {
namespace {

struct Tables {
    std::mutex handlesMu;
    // Starts at 0 and is pre-incremented, so the first handle is 1 and 0 is never issued.
    std::atomic<unsigned long> handleSeq{0};
    std::map<unsigned long, std::shared_ptr<Desk>> handles;

    std::mutex cancelMu;
    std::atomic<unsigned long long> cancelSeq{0};
    std::map<unsigned long long, RemoveFunction> cancelHandles;

    std::mutex cmdCancelMu;
    std::map<unsigned long, std::stop_source> cmdCancels;
};

// Made on first use and never destroyed: desks still connected at exit must
// not be torn down after the transports they use are already gone.
Tables& tables() {
    static Tables* const instance = new Tables();
    return *instance;
}

}  // namespace

unsigned long addDesk(std::shared_ptr<Desk> desk) {
    auto& t = tables();
    // The atomic increment gives each caller its own handle without holding handlesMu.
    const unsigned long handle = ++t.handleSeq;
    std::lock_guard lock(t.handlesMu);
    t.handles.emplace(handle, std::move(desk));
    return handle;
}

std::shared_ptr<Desk> findDesk(unsigned long handle) {
    auto& t = tables();
    std::lock_guard lock(t.handlesMu);
    auto it = t.handles.find(handle);
    // Hands back a copy of the shared_ptr, so the desk stays alive for this caller even if
    // takeDesk removes it at the same moment.
    return it == t.handles.end() ? nullptr : it->second;
}

std::shared_ptr<Desk> takeDesk(unsigned long handle) {
    auto& t = tables();
    std::lock_guard lock(t.handlesMu);
    auto it = t.handles.find(handle);
    if (it == t.handles.end()) return nullptr;
    // The caller gets the table's reference; once it drops it, the desk lives only as long as
    // other findDesk copies.
    auto desk = std::move(it->second);
    t.handles.erase(it);
    return desk;
}

unsigned long long registerCancel(RemoveFunction remove) {
    auto& t = tables();
    const unsigned long long id = ++t.cancelSeq;
    std::lock_guard lock(t.cancelMu);
    t.cancelHandles.emplace(id, std::move(remove));
    return id;
}

void invokeCancel(unsigned long long id) {
    auto& t = tables();
    RemoveFunction remove;
    {
        std::lock_guard lock(t.cancelMu);
        auto it = t.cancelHandles.find(id);
        if (it == t.cancelHandles.end()) return;
        remove = std::move(it->second);
        t.cancelHandles.erase(it);
    }
    // Called after the lock is released, so remove may itself register or invoke listeners.
    if (remove) remove();
}

void storeCommandCancel(unsigned long handle, std::stop_source stop) {
    auto& t = tables();
    std::lock_guard lock(t.cmdCancelMu);
    // Replaces any earlier wait's source, which fireCommandCancel then can no longer reach.
    t.cmdCancels.insert_or_assign(handle, std::move(stop));
}

void dropCommandCancel(unsigned long handle, const std::stop_source& stop) {
    auto& t = tables();
    std::lock_guard lock(t.cmdCancelMu);
    auto it = t.cmdCancels.find(handle);
    // stop_source equality compares the shared stop state, so only the wait that stored this exact
    // source can erase it.
    if (it != t.cmdCancels.end() && it->second == stop) t.cmdCancels.erase(it);
}

void fireCommandCancel(unsigned long handle) {
    auto& t = tables();
    // nostopstate avoids allocating a stop state that would only be overwritten.
    std::stop_source stop(std::nostopstate);
    {
        std::lock_guard lock(t.cmdCancelMu);
        auto it = t.cmdCancels.find(handle);
        if (it == t.cmdCancels.end()) return;
        stop = std::move(it->second);
        t.cmdCancels.erase(it);
    }
    // request_stop runs registered stop callbacks synchronously, hence outside cmdCancelMu.
    stop.request_stop();
}

}  // namespace helmor::clib
