#pragma once
#include "desk/Transport.h"

namespace helmor {

// The process-wide adapter of the computer's own Bluetooth (BlueZ).
Adapter& directAdapter();

}  // namespace helmor
