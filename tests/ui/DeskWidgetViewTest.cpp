/*
 * Checks the desk widget's view and its owning window, built each time over a controller from
 * ConnectedDesk that is either idle or connected to the remembered desk. The tests read the view's
 * height label and its four command buttons, found by object name, and drive them with QTest
 * clicks or sent events while counting the calls the environment's library records. Window tests
 * cover toggling, frameless tool flags, the close button, placement near the top right corner and
 * the "DeskWidget" frame kept in the settings. One test rereads the settings file through a new
 * UserDefaults to check that a moved panel reopens in the same place.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include "ConnectedDesk.h"
#include "core/YaasaDeskBridge.h"
#include "ui/DeskWidgetView.h"

using namespace testsupport;
using orvane::DeskController;
using orvane::DeskWidgetView;
using orvane::DeskWidgetWindow;
using orvane::UnitSystem;

namespace {

class DeskWidgetTest : public ::testing::Test {
protected:
    // Replaces any earlier owner, so each call builds a new window over the given controller with
    // the environment's settings, and returns its view.
    DeskWidgetView& show(DeskController& c) {
        owner = std::make_unique<DeskWidgetWindow>(c, *desk.env.defaults);
        owner->show();
        return *viewOf<orvane::DeskWidgetView>(*owner);
    }
    QWidget& panel() const { return *owner->window(); }
    // True only when every command button's enabled state equals the given value; with no buttons
    // it is vacuously true.
    static bool allEnabled(const DeskWidgetView& view, bool enabled) {
        for (const QPushButton* button : view.findChildren<QPushButton*>("commandButton"))
            if (button->isEnabled() != enabled) return false;
        return true;
    }

    ConnectedDesk desk;
    std::unique_ptr<DeskWidgetWindow> owner;
};

TEST_F(DeskWidgetTest, HeightTextAndColourFollowTheDesk) {
    struct Case {
        const char* name;
        bool connected;
        // In mm for a connected desk; for one that is not, the test stores heightMm / 10 as
        // "lastHeight", for example 1019 becomes 101.9.
        double heightMm;  // reported by a connected desk, or stored for one that is not
        UnitSystem unit;
        QString text;
    };
    // 1019 mm shows as "101 cm", so the whole centimetres are kept rather than rounded to 102;
    // imperial 1019 / 25.4 is about 40.1, giving "40 in"; a zero height shows a dash whether or
    // not the desk is connected.
    const Case cases[] = {
        {"connected", true, 1019, UnitSystem::metric, "101 cm"},
        {"connected imperial", true, 1019, UnitSystem::imperial, "40 in"},
        {"connected at zero", true, 0, UnitSystem::metric, "–"},
        {"stored height", false, 1019, UnitSystem::metric, "101 cm"},
        {"no height known", false, 0, UnitSystem::metric, "–"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh environment for each case, so one case's scripted height and stored settings do
        // not carry into the next.
        ConnectedDesk fresh;
        fresh.env.library.script([&](auto& s) { s.heightMm = c.heightMm; });
        if (!c.connected && c.heightMm > 0) fresh.env.defaults->set("lastHeight", c.heightMm / 10);
        DeskController& controller = c.connected ? fresh.connected() : fresh.idle();
        controller.setUnitSystem(c.unit);
        // The view is built here without a window, which is enough for reading texts, colours and
        // enabled states.
        DeskWidgetView view(controller);
        EXPECT_EQ(named<QLabel>(view, "heightLabel")->text(), c.text);
        EXPECT_EQ(isSecondary(*named<QLabel>(view, "heightLabel")), !c.connected);
        // The buttons are enabled exactly when the desk is connected, and the label is dimmed
        // exactly when it is not.
        EXPECT_TRUE(allEnabled(view, c.connected));
    }
}

TEST_F(DeskWidgetTest, ButtonsStartTheirCommands) {
    DeskWidgetView& view = show(desk.connected());
    ASSERT_EQ(view.findChildren<QPushButton*>("commandButton").size(), 4);
    struct Case {
        QString toolTip;
        std::string call;
        size_t argument;
        double value;
    };
    // Argument index 1 of each recorded call holds the preset number for the presets and 200 for
    // the up and down moves.
    const Case cases[] = {{"Preset 1", "yaasa_wait_for_preset", 1, 1},
                          {"Preset 2", "yaasa_wait_for_preset", 1, 2},
                          {"Up", "yaasa_move_up", 1, 200},
                          {"Down", "yaasa_move_down", 1, 200}};
    for (int i = 0; i < 4; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.toolTip.toStdString());
        QPushButton* button = view.findChildren<QPushButton*>("commandButton")[i];
        EXPECT_EQ(button->toolTip(), c.toolTip);
        const size_t before = desk.env.library.count(c.call);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(desk.env.library.waitForCall(c.call, before + 1, 5s));
        EXPECT_EQ(desk.env.library.calls(c.call).back().numbers[c.argument], c.value);
        // The next click waits until the command has finished, because the buttons are disabled
        // while one runs.
        ASSERT_TRUE(spinUntil([&] { return !desk.controller->isCommandRunning(); }));
    }
    EXPECT_EQ(view.findChildren<QPushButton*>("commandButton")[0]->text(), "1");
    EXPECT_EQ(view.findChildren<QPushButton*>("commandButton")[1]->text(), "2");
}

TEST_F(DeskWidgetTest, ButtonsAreDisabledWhileACommandRuns) {
    // Keeps a started command running until cancelCommands is called, so the disabled state can be
    // observed.
    desk.env.library.script([](auto& s) { s.waitsBlockUntilCancelled = true; });
    DeskWidgetView& view = show(desk.connected());
    EXPECT_TRUE(allEnabled(view, true));
    QTest::mouseClick(view.findChildren<QPushButton*>("commandButton")[0], Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return desk.controller->isCommandRunning(); }));
    EXPECT_TRUE(allEnabled(view, false));
    // Still connected, so the height keeps its primary colour.
    EXPECT_FALSE(isSecondary(*named<QLabel>(view, "heightLabel")));
    desk.env.library.cancelCommands();
    ASSERT_TRUE(spinUntil([&] { return !desk.controller->isCommandRunning(); }));
    EXPECT_TRUE(allEnabled(view, true));
    // The buttons and colour are checked straight after disconnect, with no waiting.
    desk.controller->disconnect();
    EXPECT_TRUE(allEnabled(view, false));
    EXPECT_TRUE(isSecondary(*named<QLabel>(view, "heightLabel")));
}

TEST_F(DeskWidgetTest, ToggleHidesAndShowsTheSamePanel) {
    show(desk.idle());
    QWidget* first = &panel();
    ASSERT_TRUE(first->isVisible());
    owner->toggle();
    EXPECT_FALSE(first->isVisible());
    owner->toggle();
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(&panel(), first);
    // Its close button hides it too; toggling brings it back.
    first->close();
    owner->toggle();
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(&panel(), first);
}

// Out of the way of the windows that open in the middle of the screen.
bool nearTopRight(const QWidget& window) {
    const QRect area = window.screen()->availableGeometry();
    const QRect frame = window.frameGeometry();
    return area.contains(frame) && area.right() - frame.right() <= 24 &&
           frame.top() - area.top() <= 24;
}

TEST_F(DeskWidgetTest, FirstShowEverIsNearTheTopRightCorner) {
    show(desk.idle());
    EXPECT_TRUE(nearTopRight(panel()))
        << panel().frameGeometry().x() << "," << panel().frameGeometry().y();
}

TEST_F(DeskWidgetTest, FramelessToolWindowThatShowsTooltipsAndClosesByItsButton) {
    show(desk.idle());
    const Qt::WindowFlags flags = panel().windowFlags();
    // The window type bits must be exactly Qt::Tool, not just include it.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(panel().testAttribute(Qt::WA_AlwaysShowToolTips));
    auto* close = panel().findChild<QToolButton*>("close");
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(panel().rect().contains(close->geometry()));
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_FALSE(panel().isVisible());
    owner->toggle();
    EXPECT_TRUE(panel().isVisible());
}

TEST_F(DeskWidgetTest, RightClickOpensTheMenuItWasGiven) {
    QMenu menu;
    menu.addAction("Quit");
    show(desk.idle());
    owner->setContextMenu(&menu);
    // On the height text, which leaves the click to the panel.
    QWidget* text = named<QLabel>(*viewOf<orvane::DeskWidgetView>(*owner), "heightLabel");
    // A mouse-reason context event at local (5,5) with its matching global point, sent straight to
    // the label.
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5),
                            text->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(text, &click);
    // Waited for, because the menu may not be visible by the time sendEvent returns.
    EXPECT_TRUE(spinUntil([&] { return menu.isVisible(); }));
    menu.hide();
}

// The columns in which a label's text leaves ink, as it is drawn.
std::pair<int, int> inkedColumns(QLabel& label, const QString& text) {
    // The label is grabbed as drawn and pixel (0,0) is taken as its background; every column
    // holding any other pixel counts as inked, and with no ink at all the result is {width, -1}.
    label.setText(text);
    const QImage image = label.grab().toImage();
    const QRgb background = image.pixel(0, 0);
    int first = image.width(), last = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (image.pixel(x, y) != background) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return {first, last};
}

TEST_F(DeskWidgetTest, HeightTextKeepsItsPlaceAsDigitsChange) {
    DeskWidgetView& view = show(desk.idle());
    QLabel& label = *named<QLabel>(view, "heightLabel");
    // The unit stays where it is whatever the digits before it.
    const int unitEnd = inkedColumns(label, "111 cm").second;
    for (const char* text : {"100 cm", "888 cm", "147 cm"})
        EXPECT_EQ(inkedColumns(label, text).second, unitEnd) << text;
    // The first digit stays where it is whatever the digits after it.
    const int firstDigit = inkedColumns(label, "811 cm").first;
    EXPECT_EQ(inkedColumns(label, "888 cm").first, firstDigit);
}

TEST_F(DeskWidgetTest, MovedPanelOpensWhereItWasAfterARestart) {
    DeskController& controller = desk.idle();
    show(controller);
    const QPoint moved = panel().pos() + QPoint(-120, 75);
    panel().move(moved);
    // The move is saved asynchronously, so the test waits for the frame to appear before
    // destroying the window and writing the settings to their file.
    ASSERT_TRUE(spinUntil([&] { return desk.env.defaults->dictionary("DeskWidget").has_value(); }));
    owner.reset();
    desk.env.defaults->synchronize();

    // A new start: the settings read again from their file.
    platform::UserDefaults reread(desk.env.defaultsPath());
    // Builds a new window with the same controller but settings read back from the file.
    DeskWidgetWindow restarted(controller, reread);
    restarted.show();
    EXPECT_EQ(restarted.window()->pos(), moved);
}

TEST_F(DeskWidgetTest, SavedFrameOffEveryScreenOrDamagedIsPlacedAsTheFirstTime) {
    // An off-screen frame, a frame with a non-numeric x, and a value that is a string rather than
    // a map; each must be ignored and the panel placed as on a first show.
    const QVariant stored[] = {
        QVariantMap{{"x", 50000}, {"y", 50000}, {"width", 190}, {"height", 90}},
        QVariantMap{{"x", "left"}, {"y", 10}, {"width", 190}, {"height", 90}},
        QStringLiteral("10 10 190 90"),
    };
    DeskController& controller = desk.idle();
    for (const QVariant& value : stored) {
        SCOPED_TRACE(value.toString().toStdString());
        desk.env.defaults->set("DeskWidget", value);
        // Built after the stored value is replaced, so each iteration reads only its own case.
        DeskWidgetWindow widget(controller, *desk.env.defaults);
        widget.show();
        EXPECT_TRUE(nearTopRight(*widget.window()));
    }
}

TEST_F(DeskWidgetTest, DraggingTheBackgroundMovesThePanelAndKeepsItsFrame) {
    DeskWidgetView& view = show(desk.idle());
    const QPoint start = panel().pos();
    QLabel* background = named<QLabel>(view, "heightLabel");
    // Pressing at (5,5) and releasing at (45,35) drags by (40,30), which both the window position
    // and the saved frame must reflect.
    QTest::mousePress(background, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseMove(background, QPoint(45, 35));
    QTest::mouseRelease(background, Qt::LeftButton, {}, QPoint(45, 35));
    ASSERT_TRUE(spinUntil([&] { return panel().pos() == start + QPoint(40, 30); }));
    const auto frame = desk.env.defaults->dictionary("DeskWidget");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->value("x").toInt(), start.x() + 40);
    EXPECT_EQ(frame->value("y").toInt(), start.y() + 30);
}

}  // namespace
