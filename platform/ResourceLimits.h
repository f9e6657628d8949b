#pragma once
// The process's limit on open descriptors. Desktop sessions start programs with
// a soft limit of 1024 and a far higher hard limit: the program raises its own
// soft limit once at start, and its servers size their connection caps from
// what it then is.

#include <QString>
#include <optional>

namespace platform {

// Raises the soft limit on open descriptors to the hard limit; the error's text
// when that fails (the limit then stays as it was).
std::optional<QString> raiseDescriptorLimit();

// The soft limit on open descriptors; the largest quint64 when unlimited.
quint64 descriptorLimit();

}  // namespace platform
