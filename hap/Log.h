#pragma once
// The accessory server's diagnostic lines ("[hap] ..."). Its threads write them
// through one sink, a whole line per call, so that they never interleave with
// each other or with the program's own lines.

#include <functional>
#include <string_view>

namespace hap {

// Receives the text of one line, after "[hap] " and without the line break.
using LogSink = std::function<void(std::string_view text)>;
// Replaces the sink; an empty one restores the default: one write per line to
// standard output.
void setLogSink(LogSink sink);

namespace detail {
void log(std::string_view text);
}

}  // namespace hap
