#pragma once
// The program's own options, read before anything else starts: no display, no
// lock file, no bus. Qt's own options (-platform, -session, -style and the rest)
// pass through untouched: the application object takes them from the same
// arguments afterwards, as in every Qt program.

#include <optional>

namespace orvane {

// Answers --help and --version on standard output and refuses anything else on
// the command line that is not Qt's with a usage line on standard error. Gives
// the exit status when the program ends here, nothing when it starts. argv is
// left as it was.
std::optional<int> handleCommandLine(int argc, char** argv);

}  // namespace orvane
