#pragma once
// The end-to-end scenario of libhelmor's C interface, shared by every
// transport's tests (in-process, fake BlueZ, simulated bridge).
//
// Use: from a GoogleTest TEST body, call
//     runCApiScenario(connect, config);
// where
// - `connect` makes one new connection through the transport under test and
//   returns what yaasa_connect would: a desk handle, or 0 with *err_out set.
//   For in-process tests: [&](char** err) { return helmor::clib::connectWithAdapter(adapter,
//   address, 0, err); } (libhelmor/bridge/clib/Internal.h); for other transports yaasa_connect or
//   yaasa_connect_bridge with the fake service's address.
// - `config` is the desksim::SimDesk::Config of the simulated desk behind the
//   transport. The desk must stand at config.heightMm with no fault switched
//   on, at least 150 mm below config.maxMm and with preset 2 at least 20 mm
//   away from the heights the scenario visits; fastDeskConfig() gives one that
//   keeps the scenario to a few seconds.
//
// The scenario uses only the C interface, so the desk may live in another
// process. It checks identity, the warm height cache, a wait for a height with
// its progress and height listeners, a preset with the default settle time,
// an unsupported preset, sit/stand totals with a stats listener, a move
// pulse, stop and wake, a stop made from inside a height callback, cancelling a
// running wait, and that the handle is dead after yaasa_disconnect. Failures
// are reported as GoogleTest failures; it always disconnects the handle it made.
// `stopsSeen`, when given, counts the stop frames the desk has received so far;
// the scenario then also checks that the stop from the callback arrived.

#include <functional>

#include "SimDesk.h"

namespace helmor::testing {

using ConnectFunction = std::function<unsigned long(char** err_out)>;
using StopCounter = std::function<std::size_t()>;

void runCApiScenario(const ConnectFunction& connect, const desksim::SimDesk::Config& config,
                     const StopCounter& stopsSeen = nullptr);

// A simulated desk that moves fast and reports often.
desksim::SimDesk::Config fastDeskConfig();

}  // namespace helmor::testing
