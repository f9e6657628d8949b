#pragma once
// Diagnostic lines on standard output ("[Component] ..."), safe to print from any
// thread, and the number form every diagnostic line uses.

#include <QString>
#include <functional>

namespace orvane {

// Prints one line and flushes, so lines of different threads never interleave.
void printLine(const QString& line);

// The shortest decimal text that reads back to the same double, always with a
// fractional part: 110 gives "110.0", 72.5 gives "72.5".
QString formatDouble(double value);

// Sees every printed line while it lives (tests); the observer may run on any thread.
class DiagnosticsObserver {
public:
    explicit DiagnosticsObserver(std::function<void(const QString&)> observer);
    ~DiagnosticsObserver();
    DiagnosticsObserver(const DiagnosticsObserver&) = delete;
    DiagnosticsObserver& operator=(const DiagnosticsObserver&) = delete;
};

}  // namespace orvane
