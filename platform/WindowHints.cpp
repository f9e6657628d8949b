/*
 * Sets X11 window-manager hints on a Qt window over the xcb connection Qt exposes. atom() interns
 * each EWMH name, and makeFloatingPanel appends three window states, puts the window on all
 * desktops, empties both title properties, then flushes; without X11 it does nothing.
 */
#include "platform/WindowHints.h"

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// Waits for the server's reply; a failed intern yields XCB_ATOM_NONE, and the malloc'd reply is
// freed here.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t result = reply->atom;
    free(reply);
    return result;
}

}  // namespace

void makeFloatingPanel(QWindow& window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // Wayland and offscreen platforms offer no X11 interface, so the function returns without
    // setting anything.
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window.winId());

    // Qt merges its own states (above, for stay-on-top) into this list when it maps
    // the window.
    const std::vector<xcb_atom_t> states = {atom(connection, "_NET_WM_STATE_STICKY"),
                                            atom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                                            atom(connection, "_NET_WM_STATE_SKIP_PAGER")};
    // Appending keeps states already in the list instead of replacing them.
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, id, atom(connection, "_NET_WM_STATE"),
                        XCB_ATOM_ATOM, 32, static_cast<uint32_t>(states.size()), states.data());
    // EWMH reads 0xFFFFFFFF as every desktop.
    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_DESKTOP"),
                        XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    // Qt names a window without title after the application; the panel has none.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_NAME"),
                        atom(connection, "UTF8_STRING"), 8, 0, nullptr);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        0, nullptr);
    // xcb buffers requests; flushing sends them now rather than whenever Qt next flushes.
    xcb_flush(connection);
}

}  // namespace platform
