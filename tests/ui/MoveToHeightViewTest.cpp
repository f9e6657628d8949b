/*
 * Drives the move-to-height dialog with Qt key and mouse events against a connected simulated desk
 * whose library records each yaasa_wait_for_height call. The fixture's open scripts the desk's
 * starting height, connects the controller and sets its unit system, and then show builds a
 * MoveToHeightWindow. Tests then type into heightField, press moveButton, Return or Escape, and
 * wait for the window to hide. They read the target from the recorded call's second number.
 * Heights in the library and in those calls are in millimetres, while the field shows centimetres
 * or inches in the controller's unit.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "ConnectedDesk.h"
#include "core/YaasaDeskBridge.h"
#include "ui/MoveToHeightView.h"

using namespace testsupport;
using orvane::ConnectionState;
using orvane::DeskController;
using orvane::MoveToHeightView;
using orvane::MoveToHeightWindow;
using orvane::UnitSystem;

namespace {

class MoveToHeightTest : public ::testing::Test {
protected:
    // Opens the dialog over a controller connected at the given height.
    MoveToHeightView& open(double heightMm = 720, UnitSystem unit = UnitSystem::metric) {
        // Sets the simulated desk's height in millimetres before the controller is connected, so
        // the dialog opens at it.
        desk.env.library.script([&](auto& s) { s.heightMm = heightMm; });
        DeskController& c = desk.connected();
        c.setUnitSystem(unit);
        return show(c);
    }
    MoveToHeightView& show(DeskController& c) {
        // Replacing owner destroys any earlier window. Keeping it in the fixture lets tests hide
        // and then reshow the same window.
        owner = std::make_unique<MoveToHeightWindow>(c);
        owner->show();
        return *viewOf<MoveToHeightView>(*owner);
    }
    QWidget& window() const { return *owner->window(); }
    // Replaces the field's text as the user would type it.
    static void type(MoveToHeightView& view, const QString& text) {
        // Selecting everything first makes the typed keys replace the whole text instead of
        // appending to the current value.
        named<QLineEdit>(view, "heightField")->selectAll();
        QTest::keyClicks(named<QLineEdit>(view, "heightField"), text);
    }
    // Each recorded wait call is one move the controller asked for. Its numbers[1] is the target
    // in millimetres, e.g. 805 for a typed 80.5 cm.
    std::vector<fakehelmor::Call> moves() const {
        return desk.env.library.calls("yaasa_wait_for_height");
    }

    ConnectedDesk desk;
    // Declared after desk, so it is destroyed first and the window never outlives the controller
    // it refers to.
    std::unique_ptr<MoveToHeightWindow> owner;
};

TEST_F(MoveToHeightTest, OpensAtTheCurrentHeightInTheDisplayUnit) {
    struct Case {
        const char* name;
        double heightMm;
        UnitSystem unit;
        QLocale locale;
        QString field, current, unitName;
    };
    // Worked values: 724 mm is 72.4 cm, and 72.4 / 2.54 = 28.5039 in, shown to three decimals as
    // 28.504. The current-height label drops the fraction (72 cm, 28 in), and 1000 mm shows as 100
    // with no decimal part.
    const Case cases[] = {
        {"metric", 724, UnitSystem::metric, QLocale::c(), "72.4", "72 cm", "cm"},
        {"imperial", 724, UnitSystem::imperial, QLocale::c(), "28.504", "28 in", "in"},
        {"comma locale", 724, UnitSystem::metric, QLocale(QLocale::German), "72,4", "72 cm", "cm"},
        {"whole number", 1000, UnitSystem::metric, QLocale::c(), "100", "100 cm", "cm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own desk and dialog, so no height or unit carries over between
        // cases.
        ConnectedDesk fresh;
        fresh.env.library.script([&](auto& s) { s.heightMm = c.heightMm; });
        DeskController& controller = fresh.connected();
        controller.setUnitSystem(c.unit);
        MoveToHeightWindow dialog(controller);
        // The default locale is changed only around show(), which is when the field is filled (the
        // German case reads 72,4). It is restored to C right after so later cases format with a
        // dot.
        QLocale::setDefault(c.locale);
        dialog.show();
        QLocale::setDefault(QLocale::c());
        MoveToHeightView& view = *viewOf<MoveToHeightView>(dialog);
        EXPECT_EQ(named<QLineEdit>(view, "heightField")->text(), c.field);
        EXPECT_EQ(named<QLabel>(view, "currentHeightLabel")->text(), c.current);
        EXPECT_EQ(named<QLabel>(view, "unitLabel")->text(), c.unitName);
    }
}

TEST_F(MoveToHeightTest, WithoutAKnownHeightOpensAtZero) {
    // idle() gives a controller with no known height. The field and label then read zero, the
    // label still in centimetres.
    MoveToHeightView& view = show(desk.idle());
    EXPECT_EQ(named<QLineEdit>(view, "heightField")->text(), "0");
    EXPECT_EQ(named<QLabel>(view, "currentHeightLabel")->text(), "0 cm");
}

TEST_F(MoveToHeightTest, TypedLocaleNumberIsTheTarget) {
    MoveToHeightView& view = open();
    // The view's own locale decides how typed text is parsed: 80,5 reads as 80.5 cm, i.e. 805 mm.
    view.setLocale(QLocale(QLocale::German));
    type(view, "80,5");
    EXPECT_EQ(named<QLineEdit>(view, "heightField")->text(), "80,5");
    QTest::mouseClick(named<QPushButton>(view, "moveButton"), Qt::LeftButton);
    // The dialog stays open while its move runs, so calls are counted only once it has hidden.
    ASSERT_TRUE(spinUntil([&] { return !window().isVisible(); }));
    ASSERT_EQ(moves().size(), 1u);
    EXPECT_NEAR(moves()[0].numbers[1], 805, 1e-9);
}

TEST_F(MoveToHeightTest, ImperialTargetIsAskedInCentimetres) {
    MoveToHeightView& view = open(724, UnitSystem::imperial);
    type(view, "30");
    QTest::mouseClick(named<QPushButton>(view, "moveButton"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !window().isVisible(); }));
    ASSERT_EQ(moves().size(), 1u);
    // 30 in × 25.4 = 762 mm, the value the library receives.
    EXPECT_NEAR(moves()[0].numbers[1], 762, 1e-9);
}

TEST(MoveToHeight, TargetsOutsideTheRangeAreLeftToTheController) {
    // The dialog passes the typed value on unclamped. The controller brings 1500 mm down to 1300
    // and raises 400 mm to 600, and the library receives these values.
    const std::pair<QString, double> cases[] = {{"150", 1300}, {"40", 600}};
    for (const auto& [typed, mm] : cases) {
        SCOPED_TRACE(typed.toStdString());
        ConnectedDesk desk;
        MoveToHeightWindow dialog(desk.connected());
        dialog.show();
        MoveToHeightView& view = *viewOf<MoveToHeightView>(dialog);
        named<QLineEdit>(view, "heightField")->selectAll();
        QTest::keyClicks(named<QLineEdit>(view, "heightField"), typed);
        QTest::mouseClick(named<QPushButton>(view, "moveButton"), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return !dialog.window()->isVisible(); }));
        // at(0) throws when no call was made, instead of reading past the end.
        EXPECT_EQ(desk.env.library.calls("yaasa_wait_for_height").at(0).numbers[1], mm);
    }
}

TEST_F(MoveToHeightTest, TextThatIsNoNumberKeepsThePreviousTarget) {
    MoveToHeightView& view = open();
    // After 100, appending cm and then replacing the text with abc and with inf each leaves text
    // that is not a finite number. The target stays 100 cm, i.e. 1000 mm.
    type(view, "100");
    QTest::keyClicks(named<QLineEdit>(view, "heightField"), "cm");
    type(view, "abc");
    type(view, "inf");
    QTest::mouseClick(named<QPushButton>(view, "moveButton"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !window().isVisible(); }));
    EXPECT_EQ(moves().at(0).numbers[1], 1000);
}

TEST_F(MoveToHeightTest, ReturnMovesAndEscapeCancels) {
    {
        MoveToHeightView& view = open();
        type(view, "90");
        // Escape hides the dialog without moving. spinFor gives any queued move time to show up
        // before checking that none was made.
        QTest::keyClick(named<QLineEdit>(view, "heightField"), Qt::Key_Escape);
        EXPECT_FALSE(window().isVisible());
        spinFor(50ms);
        EXPECT_TRUE(moves().empty());
    }
    // The same window is reshown, so Return is tried on the view that Escape closed.
    owner->show();
    MoveToHeightView& view = *viewOf<MoveToHeightView>(*owner);
    type(view, "90");
    QTest::keyClick(named<QLineEdit>(view, "heightField"), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return !window().isVisible(); }));
    ASSERT_EQ(moves().size(), 1u);
    EXPECT_EQ(moves()[0].numbers[1], 900);
}

TEST_F(MoveToHeightTest, RefusedMovesCloseAtOnce) {
    // Within 1 cm of the desk: the controller skips it.
    MoveToHeightView& view = open();
    // The desk is at 720 mm, so 72.6 cm is 0.6 cm away. That is under the 1 cm the controller
    // skips, so the dialog closes with no call.
    type(view, "72.6");
    QTest::mouseClick(named<QPushButton>(view, "moveButton"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !window().isVisible(); }));
    // Not connected: refused.
    desk.controller->setConnectionState(ConnectionState::disconnected);
    owner->show();
    type(view, "100");
    QTest::mouseClick(named<QPushButton>(view, "moveButton"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !window().isVisible(); }));
    // Neither the skipped nor the refused move reached the library.
    EXPECT_TRUE(moves().empty());
}

TEST_F(MoveToHeightTest, SecondMoveWhileTheFirstRunsClosesAtOnce) {
    // Waits now block until cancelled, so the first move keeps running.
    desk.env.library.script([](auto& s) { s.waitsBlockUntilCancelled = true; });
    MoveToHeightView& view = open();
    type(view, "100");
    QTest::mouseClick(named<QPushButton>(view, "moveButton"), Qt::LeftButton);
    // Blocks until the library has seen the first wait call, for up to 5 s.
    ASSERT_TRUE(desk.env.library.waitForCall("yaasa_wait_for_height", 1, 5s));
    spinFor(100ms);
    // The dialog stays open while the desk moves, and follows its height.
    EXPECT_TRUE(window().isVisible());
    // 805 mm reaches the label as 80 cm, with the fraction dropped.
    desk.env.library.emitHeight(805);
    ASSERT_TRUE(
        spinUntil([&] { return named<QLabel>(view, "currentHeightLabel")->text() == "80 cm"; }));

    // A second press while the first move runs closes the dialog without a second call, and the
    // first command keeps running.
    QTest::mouseClick(named<QPushButton>(view, "moveButton"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !window().isVisible(); }));
    EXPECT_TRUE(desk.controller->isCommandRunning());
    EXPECT_EQ(moves().size(), 1u);
    // Cancelling ends the blocked wait, so the controller is idle before the fixture is torn down.
    desk.env.library.cancelCommands();
    EXPECT_TRUE(spinUntil([&] { return !desk.controller->isCommandRunning(); }));
}

TEST_F(MoveToHeightTest, ClosedDialogComesBackAtTheCurrentHeight) {
    MoveToHeightView& view = open();
    EXPECT_EQ(window().windowTitle(), "Move to Height");
    EXPECT_EQ(view.width(), 350);
    type(view, "100");
    QTest::mouseClick(named<QPushButton>(view, "cancelButton"), Qt::LeftButton);
    EXPECT_FALSE(window().isVisible());
    desk.env.library.emitHeight(805);
    // currentHeight is in centimetres: 805 mm reads as 80.5.
    ASSERT_TRUE(spinUntil([&] { return desk.controller->currentHeight() == 80.5; }));
    QWidget* first = &window();
    owner->show();
    // Reshowing reuses the window and view, and refills the field from the current height rather
    // than the 100 typed before cancelling.
    EXPECT_EQ(&window(), first);
    EXPECT_EQ(viewOf<MoveToHeightView>(*owner), &view);
    EXPECT_EQ(named<QLineEdit>(view, "heightField")->text(), "80.5");
}

}  // namespace
