#pragma once
// Diagnostic lines on standard output ("[Component] text"), one whole line at a
// time even when several threads write.

#include <QString>

namespace platform {

// Writes "[component] text" and a line break, flushed at once.
void diagnostic(const QString& component, const QString& text);

}  // namespace platform
