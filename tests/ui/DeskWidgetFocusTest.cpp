// The desk widget on a real X server with a window manager: showing it and
// clicking its buttons leave the keyboard focus with the application in front, and
// the window manager keeps it above the others and on every workspace. Runs under
// with-openbox.sh; the application in front is this program started again with
// --other-application.

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ConnectedDesk.h"
#include "ui/DeskWidgetView.h"

using namespace testsupport;

namespace {

// Compared as a prefix of the active window's _NET_WM_NAME, and set as the window title of the
// line edit that main shows when started with --other-application.
const char kOtherTitle[] = "Other application";

// A client of the X server of its own, as a user's input and a pager would be.
class Display {
public:
    // Connects to the display named by the environment and keeps the root window of the first
    // screen; property queries and coordinate translations are made against this root, and faked
    // pointer input is sent relative to it.
    Display() : connection_(xcb_connect(nullptr, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~Display() { xcb_disconnect(connection_); }

    // Looks up an atom by name, creating it if needed because only_if_exists is 0; returns
    // XCB_ATOM_NONE when no reply comes, and frees the reply in either case.
    xcb_atom_t atom(const char* name) const {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return result;
    }

    // Reads a property as 32-bit values, at most 64 of them because the length argument counts
    // 32-bit units; a missing property or one of another format gives an empty vector.
    std::vector<uint32_t> property(xcb_window_t window, const char* name) const {
        auto* reply = xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
            nullptr);
        std::vector<uint32_t> values;
        if (reply && reply->format == 32) {
            const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply));
            // The value length is in bytes here, so dividing by 4 gives the number of 32-bit
            // values.
            values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        free(reply);
        return values;
    }

    // Reads a property's raw bytes, up to 256 32-bit units (1024 bytes), whatever its type; an
    // absent property gives an empty array, which expectFloatingPanel relies on for an untitled
    // window.
    QByteArray text(xcb_window_t window, const char* name) const {
        auto* reply = xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
            nullptr);
        QByteArray value;
        if (reply)
            value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        free(reply);
        return value;
    }

    // True when the EWMH state list of the window holds the named state atom.
    bool hasState(xcb_window_t window, const char* state) const {
        const auto states = property(window, "_NET_WM_STATE");
        return std::find(states.begin(), states.end(), atom(state)) != states.end();
    }

    // The window the window manager reports as active on the root; XCB_WINDOW_NONE when the
    // property is unset.
    xcb_window_t activeWindow() const {
        const auto values = property(root_, "_NET_ACTIVE_WINDOW");
        return values.empty() ? xcb_window_t(XCB_WINDOW_NONE) : values[0];
    }

    // A point of a window on the screen, as the X server has it (Qt may not have
    // heard yet where the window manager put the window).
    QPoint onScreen(xcb_window_t window, QPoint local) const {
        auto* reply = xcb_translate_coordinates_reply(
            connection_,
            xcb_translate_coordinates(connection_, window, root_, int16_t(local.x()),
                                      int16_t(local.y())),
            nullptr);
        const QPoint result = reply ? QPoint(reply->dst_x, reply->dst_y) : QPoint();
        free(reply);
        return result;
    }

    // The window the X server holds the keyboard focus on, which can differ from
    // _NET_ACTIVE_WINDOW, so the tests check both.
    xcb_window_t inputFocus() const {
        auto* reply =
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
        const xcb_window_t focus = reply ? reply->focus : xcb_window_t(XCB_WINDOW_NONE);
        free(reply);
        return focus;
    }

    // The mouse as a user moves it: to a point, then optionally pressed or released.
    void moveMouse(QPoint to) const {
        // Through the XTEST extension the motion goes through the server as real input would, so
        // the window manager and Qt both see it; the flush is needed because xcb buffers requests
        // until then.
        xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                            int16_t(to.x()), int16_t(to.y()), 0);
        xcb_flush(connection_);
    }
    void button(bool press) const {
        // Detail 1 is the first (left) mouse button; the position arguments are unused for button
        // events, which act at the pointer's current place.
        xcb_test_fake_input(connection_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1,
                            XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_flush(connection_);
    }
    // The pauses between moving, pressing and releasing let the move reach the window before the
    // press does.
    void click(QPoint at) const {
        moveMouse(at);
        spinFor(50ms);
        button(true);
        spinFor(50ms);
        button(false);
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_;
};

// SetUp starts the other application and records its window and focus, and each test then compares
// against these after acting on the panel; the panel window itself is created by each test into
// owner.
class DeskWidgetOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts this same binary with --other-application, so main shows only a line edit and
        // runs its event loop until TearDown kills it.
        other.start(QCoreApplication::applicationFilePath(), {"--other-application"});
        ASSERT_TRUE(other.waitForStarted());
        // The window manager has made it the active window and given it the keyboard.
        ASSERT_TRUE(spinUntil(
            [&] {
                // All three must hold at once: the active window is the other application's
                // (checked by its title, since it is another process) and it also holds the
                // keyboard focus; the wait may take up to 10 seconds.
                const xcb_window_t active = display.activeWindow();
                return active != XCB_WINDOW_NONE &&
                       display.text(active, "_NET_WM_NAME").startsWith(kOtherTitle) &&
                       display.inputFocus() == active;
            },
            10s));
        // Recorded after the wait, so later checks compare against the state the window manager
        // settled on before the panel appeared.
        otherWindow = display.activeWindow();
        otherFocus = display.inputFocus();
    }
    void TearDown() override {
        other.kill();
        other.waitForFinished();
    }
    // The X window id of the panel, from the native window Qt created for the owner's top-level
    // widget.
    xcb_window_t panelWindow() const { return xcb_window_t(owner->window()->winId()); }
    void expectFocusStaysWithTheOtherApplication() const {
        EXPECT_EQ(display.activeWindow(), otherWindow);
        EXPECT_EQ(display.inputFocus(), otherFocus);
        // A null focus window means none of this process's windows took the keyboard, as seen from
        // Qt's side.
        EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);
    }
    void expectFloatingPanel() const {
        EXPECT_TRUE(display.hasState(panelWindow(), "_NET_WM_STATE_ABOVE"));
        EXPECT_TRUE(display.hasState(panelWindow(), "_NET_WM_STATE_SKIP_TASKBAR"));
        // Under EWMH a desktop of 0xFFFFFFFF puts the window on every desktop.
        EXPECT_EQ(display.property(panelWindow(), "_NET_WM_DESKTOP"),
                  std::vector<uint32_t>{0xFFFFFFFF});
        // The panel sets no window title, so the name property is empty.
        EXPECT_EQ(display.text(panelWindow(), "_NET_WM_NAME"), QByteArray());
    }
    // Shows the panel and waits until the window manager has placed it.
    void showPanel() {
        owner->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(owner->window()));
        // Framed by the window manager, and Qt has heard where.
        ASSERT_TRUE(spinUntil([&] {
            // _NET_FRAME_EXTENTS holds four values (left, right, top, bottom) once the window
            // manager has framed the window; requiring the server's position to equal Qt's
            // geometry makes later mapTo results agree with where clicks land on screen.
            return display.property(panelWindow(), "_NET_FRAME_EXTENTS").size() == 4 &&
                   display.onScreen(panelWindow(), {}) == owner->window()->geometry().topLeft();
        }));
        // A further pause after both conditions hold before the test acts on the panel.
        spinFor(100ms);
    }

    Display display;
    QProcess other;
    xcb_window_t otherWindow = XCB_WINDOW_NONE;
    xcb_window_t otherFocus = XCB_WINDOW_NONE;
    ConnectedDesk desk;
    std::unique_ptr<orvane::DeskWidgetWindow> owner;
};

TEST_F(DeskWidgetOnX11, ShowingAndClickingLeaveTheFocusWithTheApplicationInFront) {
    // A connected controller, so the command buttons are enabled and a click starts a command.
    owner = std::make_unique<orvane::DeskWidgetWindow>(desk.connected(), *desk.env.defaults);
    showPanel();
    expectFocusStaysWithTheOtherApplication();
    expectFloatingPanel();

    // The first command button, which the view tests show to be Preset 1.
    QPushButton* preset =
        viewOf<orvane::DeskWidgetView>(*owner)->findChildren<QPushButton*>("commandButton")[0];
    // The button's centre is mapped to panel coordinates by Qt and then to screen coordinates by
    // the X server, and the click goes through XTEST.
    display.click(
        display.onScreen(panelWindow(), preset->mapTo(owner->window(), preset->rect().center())));

    // The preset call reaching the library proves the click was handled by the panel before focus
    // is checked.
    ASSERT_TRUE(spinUntil([&] { return desk.env.library.count("yaasa_wait_for_preset") == 1; }));
    // Time for any activation the click might cause to reach the window manager before the check.
    spinFor(300ms);
    expectFocusStaysWithTheOtherApplication();

    // Hidden and shown again, it is still a floating panel on every workspace.
    owner->toggle();
    // Lets the hide reach the window manager before the panel is shown and placed again.
    spinFor(200ms);
    showPanel();
    expectFloatingPanel();
    expectFocusStaysWithTheOtherApplication();
}

TEST_F(DeskWidgetOnX11, ButtonsShowTheirTooltipsWhileAnotherApplicationIsActive) {
    owner = std::make_unique<orvane::DeskWidgetWindow>(desk.connected(), *desk.env.defaults);
    showPanel();
    const QStringList tips = {"Preset 1", "Preset 2", "Up", "Down"};
    // Index i of the command buttons is matched to tips[i], so the list follows the order
    // findChildren returns them in.
    for (int i = 0; i < tips.size(); ++i) {
        SCOPED_TRACE(tips[i].toStdString());
        QPushButton* button =
            viewOf<orvane::DeskWidgetView>(*owner)->findChildren<QPushButton*>("commandButton")[i];
        const QPoint centre = button->mapTo(owner->window(), button->rect().center());
        // The pointer comes in and rests on the button, as a user's does.
        display.moveMouse(display.onScreen(panelWindow(), centre - QPoint(3, 3)));
        // Moving first to a point three pixels off and then onto the centre gives the button an
        // enter followed by a motion, with a pause between, before the tooltip is awaited for up
        // to 5 seconds.
        spinFor(50ms);
        display.moveMouse(display.onScreen(panelWindow(), centre));
        EXPECT_TRUE(
            spinUntil([&] { return QToolTip::isVisible() && QToolTip::text() == tips[i]; }, 5s));
    }
    expectFocusStaysWithTheOtherApplication();
}

TEST_F(DeskWidgetOnX11, DraggedPanelKeepsItsNewFrame) {
    // An idle controller is enough here, since dragging uses the panel's background and not the
    // command buttons.
    owner = std::make_unique<orvane::DeskWidgetWindow>(desk.idle(), *desk.env.defaults);
    showPanel();
    const QPoint start = owner->window()->pos();
    // The height label is pressed at (4,4) as the drag handle, since it passes mouse presses on to
    // the panel.
    QWidget* background = named<QLabel>(*viewOf<orvane::DeskWidgetView>(*owner), "heightLabel");
    QPoint at = display.onScreen(panelWindow(), background->mapTo(owner->window(), QPoint(4, 4)));
    display.moveMouse(at);
    spinFor(50ms);
    display.button(true);
    // Ten steps of (8,5) each, 20 ms apart, move the pointer (80,50) in all while the button is
    // held.
    for (int step = 0; step < 10; ++step) {
        at += QPoint(8, 5);
        spinFor(20ms);
        display.moveMouse(at);
    }
    spinFor(50ms);
    display.button(false);
    // The window must end exactly (80,50) from where it started, and the saved "DeskWidget" frame
    // in the settings must then hold the same x and y.
    ASSERT_TRUE(spinUntil([&] { return owner->window()->pos() == start + QPoint(80, 50); }));
    ASSERT_TRUE(spinUntil([&] {
        const auto frame = desk.env.defaults->dictionary("DeskWidget");
        return frame && frame->value("x").toInt() == start.x() + 80 &&
               frame->value("y").toInt() == start.y() + 50;
    }));
    expectFocusStaysWithTheOtherApplication();
}

}  // namespace

int main(int argc, char** argv) {
    // Set before QApplication is built so Qt uses the X11 platform both in the test run and in the
    // second instance it starts.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    // The second instance shows a line edit titled kOtherTitle and activates it, so that SetUp can
    // find it as the active window holding focus.
    if (argc > 1 && strcmp(argv[1], "--other-application") == 0) {
        QLineEdit field;
        field.setWindowTitle(QString::fromLatin1(kOtherTitle));
        field.resize(300, 40);
        field.show();
        field.activateWindow();
        return app.exec();
    }
    // Only the first instance runs the tests; InitGoogleTest comes after QApplication has consumed
    // Qt's own arguments.
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
