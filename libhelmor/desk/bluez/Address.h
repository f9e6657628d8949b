#pragma once
// BlueZ device addresses: six colon-separated hex pairs, "AA:BB:CC:DD:EE:FF".

#include <string>
#include <string_view>

#include "internal/Errors.h"

namespace helmor::bluez {

// The address in BlueZ's upper-case form, or an error naming what is wrong
// (its length, or a character or separator).
Result<std::string> parseAddress(std::string_view text);

// Two addresses name the same device whatever their letter case.
bool sameAddress(std::string_view a, std::string_view b);

}  // namespace helmor::bluez
