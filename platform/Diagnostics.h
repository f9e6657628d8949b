#pragma once
// Diagnostic lines on standard output ("[Component] text"), one whole line at a
// time even when several threads write, and the number form they use.

#include <QString>
#include <functional>

namespace platform {

// Writes "[component] text" and a line break, flushed at once.
void diagnostic(const QString& component, const QString& text);

// The shortest decimal text that reads back to the same double, always with a
// fractional part: 110 gives "110.0", 72.5 gives "72.5".
QString formatDouble(double value);

// Sees every diagnostic line (without its line break) while it lives, for tests.
// The observer runs on the printing thread, under the output lock.
class DiagnosticObserver {
public:
    explicit DiagnosticObserver(std::function<void(const QString&)> observer);
    ~DiagnosticObserver();
    DiagnosticObserver(const DiagnosticObserver&) = delete;
    DiagnosticObserver& operator=(const DiagnosticObserver&) = delete;
};

}  // namespace platform
