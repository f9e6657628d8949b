#pragma once
// The C interface's process-wide tables, each behind its own lock: desk
// handles, listener ids and the stop sources of running waits.

#include <memory>
#include <stop_token>

#include "desk/Desk.h"

namespace helmor::clib {

// Handle table: handles count from 1 and are never reused within a process.
unsigned long addDesk(std::shared_ptr<Desk> desk);
std::shared_ptr<Desk> findDesk(unsigned long handle);
// Takes the desk out of the table; nothing when the handle names none.
std::shared_ptr<Desk> takeDesk(unsigned long handle);

// Listener table: ids count from 1 for the whole process.
unsigned long long registerCancel(RemoveFunction remove);
// Removes the id and calls its remove function outside the lock; unknown ids do nothing.
void invokeCancel(unsigned long long id);

// Command-cancel table: one entry per handle, the stop source of the latest wait.
void storeCommandCancel(unsigned long handle, std::stop_source stop);
// Removes the handle's entry only while it is still this wait's source, so a
// wait that ends never takes away the entry of a later wait on the same handle.
void dropCommandCancel(unsigned long handle, const std::stop_source& stop);
// Takes the handle's entry out and requests its stop outside the lock.
void fireCommandCancel(unsigned long handle);

}  // namespace helmor::clib
