#pragma once
// The program's own options, read before anything else starts: no display, no
// lock file, no bus. Qt's settings come from its environment variables
// (QT_QPA_PLATFORM and the like), not from options.

#include <optional>

namespace orvane {

// Answers --help and --version on standard output and refuses anything else on
// the command line with a usage line on standard error. Gives the exit status
// when the program ends here, nothing when it starts.
std::optional<int> handleCommandLine(int argc, char** argv);

}  // namespace orvane
