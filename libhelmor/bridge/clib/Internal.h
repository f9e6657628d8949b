#pragma once
// Entry points behind yaasa_connect and yaasa_scan that take the adapter as a
// parameter. The exported functions and the bridge entry points run through
// these same paths; tests use them to put any adapter behind the C interface.
// Not exported from the shared library.

#include "desk/Transport.h"
#include "helmor.h"

namespace helmor::clib {

// yaasa_connect over the given adapter: a new desk handle, or 0 with *err_out set.
unsigned long connectWithAdapter(Adapter& adapter, const char* address, long long timeout_ms,
                                 char** err_out) noexcept;

// yaasa_scan over the given adapter: 0, or -1 with *err_out set.
int scanWithAdapter(Adapter& adapter, long long timeout_ms, yaasa_scan_cb cb, void* user,
                    char** err_out) noexcept;

}  // namespace helmor::clib
