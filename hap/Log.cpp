/*
 * Sends diagnostic lines to the sink set by setLogSink, or, when none is set, to standard output
 * prefixed with "[hap] ".
 */
#include "hap/Log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace hap {
namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const LogSink>& sinkSlot() {
    static std::shared_ptr<const LogSink> sink;
    return sink;
}

}  // namespace

void setLogSink(LogSink sink) {
    auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sinkMutex());
    sinkSlot() = std::move(next);
}

namespace detail {

void log(std::string_view text) {
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = sinkSlot();
    }
    // The sink is copied under the lock and called after the lock is released, so replacing it
    // during a call keeps the running sink alive.
    if (sink) return (*sink)(text);
    std::string line = "[hap] ";
    line.append(text).push_back('\n');
    // One fwrite is one locked stdio operation: the line stays whole.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace detail
}  // namespace hap
