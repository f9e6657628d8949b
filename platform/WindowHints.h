#pragma once
// Hints to the desktop that Qt has no flag for. On X11 (EWMH window managers) they
// are window properties; on other platforms (Wayland, offscreen) they do nothing.

class QWindow;

namespace platform {

// Keeps a top-level window on every workspace, out of the task bar and the pager,
// and without title text. Call it from the window's showEvent: the window manager
// drops these properties when the window is hidden, and they must be set again
// before the window is mapped.
void makeFloatingPanel(QWindow& window);

}  // namespace platform
