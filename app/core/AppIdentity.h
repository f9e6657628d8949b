#pragma once

namespace orvane {

// The application's bundle identifier: names its keychain items and its single
// instance. Fixed at build time, never read from the running program.
inline constexpr char kBundleIdentifier[] = "dev.orvane.Orvane";

}  // namespace orvane
