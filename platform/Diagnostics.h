#pragma once
// Diagnostic lines on standard output ("[Component] text"), one whole line at a
// time even when several threads write, and the number form they use.

#include <QString>
#include <functional>

namespace platform {

// Writes "[component] text" and a line break, flushed at once, or, while a
// DiagnosticBatch lives on the calling thread, with the batch. Control
// characters in it are escaped (escapedControlCharacters), so every call is
// exactly one line, whatever a text taken from outside holds.
void diagnostic(const QString& component, const QString& text);

// The text with each control character (C0, DEL, C1) written out: line feed,
// carriage return and tab as "\n", "\r" and "\t", every other one as "\x"
// and two lower-case hex digits of its code point (escape: "\x1b"). Other
// characters, the backslash included, stay as they are.
QString escapedControlCharacters(const QString& text);

// Holds the lines its thread prints while it lives and writes them in one go, in
// their order, when it ends or flush() is called: a step of work that prints
// several lines costs one write instead of one each. Lines of other threads go
// before or after the held ones, never between them. Lines still held when the
// process exits are written by the exit, so none is lost. Batches on one thread
// do not nest: an inner one only adds to the outer one.
class DiagnosticBatch {
public:
    DiagnosticBatch();
    ~DiagnosticBatch();
    DiagnosticBatch(const DiagnosticBatch&) = delete;
    DiagnosticBatch& operator=(const DiagnosticBatch&) = delete;

    // Writes the lines held so far (for example before work is handed to
    // another thread whose lines must come after them).
    static void flush();

private:
    bool outermost_;
};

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
