/*
 * Reads and raises RLIMIT_NOFILE through getrlimit and setrlimit, and turns a failing errno into
 * its text.
 */
#include "platform/ResourceLimits.h"

#include <sys/resource.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace platform {

namespace {

QString errorText(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}

}  // namespace

std::optional<QString> raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errorText(errno);
    // When the soft limit already equals the hard limit there is nothing to do, so no setrlimit
    // call is made.
    if (limit.rlim_cur == limit.rlim_max) return std::nullopt;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return errorText(errno);
    return std::nullopt;
}

quint64 descriptorLimit() {
    rlimit limit{};
    // A failed read also counts as unlimited, so caps sized from it are not narrowed.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<quint64>::max();
    return quint64(limit.rlim_cur);
}

}  // namespace platform
