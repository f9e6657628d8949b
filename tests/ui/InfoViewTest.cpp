/*
 * Checks the info window: duration formatting, the rows shown in its "Connection Status" and
 * "Activity" group boxes, refreshes of the totals, closing and reopening, and its header icon.
 * Settings and the library's script are set before the controller is built, since the controller
 * reads them when created. The helpers collect the rows not hidden in a group box of a given title
 * and extract their labels or values, so the tests can compare whole columns as string lists. The
 * refreshes are counted as yaasa_fetch_stats calls recorded by the library.
 */
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "ConnectedDesk.h"
#include "ui/InfoView.h"
#include "ui/ViewStyle.h"

using namespace testsupport;
using orvane::ConnectionState;
using orvane::DeskController;
using orvane::InfoRow;
using orvane::InfoView;
using orvane::InfoWindow;

namespace {

// The rows on screen in the section of that title, top to bottom.
QList<InfoRow*> shownRows(const InfoView& view, const QString& section) {
    // Only rows not hidden count, so the connection section shows two or four rows depending on
    // whether a desk is known; rows come in the order findChildren returns them.
    QList<InfoRow*> rows;
    for (const QGroupBox* box : view.findChildren<QGroupBox*>())
        if (box->title() == section)
            for (InfoRow* row : box->findChildren<InfoRow*>())
                if (!row->isHidden()) rows.append(row);
    return rows;
}
QList<InfoRow*> connectionRows(const InfoView& view) {
    return shownRows(view, QStringLiteral("Connection Status"));
}
QList<InfoRow*> activityRows(const InfoView& view) {
    return shownRows(view, QStringLiteral("Activity"));
}

QStringList labels(const QList<InfoRow*>& rows) {
    QStringList result;
    for (const InfoRow* row : rows) result << row->label();
    return result;
}

QStringList values(const QList<InfoRow*>& rows) {
    QStringList result;
    for (const InfoRow* row : rows) result << row->value();
    return result;
}

TEST(FormatDuration, WholeSecondsAsTheWindowShowsThem) {
    // Zero, negative and the minimum value show a dash; below a minute only seconds; below an hour
    // minutes and two-digit seconds; from an hour on, hours and two-digit minutes with seconds
    // dropped, and 90061 gives 25 hours since hours do not wrap at a day.
    const std::pair<qint64, QString> cases[] = {
        {0, "—"},           {-5, "—"},
        {1, "1s"},          {59, "59s"},
        {60, "1m 00s"},     {3599, "59m 59s"},
        {3600, "1h 00m"},   {3661, "1h 01m"},
        {90061, "25h 01m"}, {std::numeric_limits<qint64>::min(), "—"},
    };
    for (const auto& [secs, text] : cases) EXPECT_EQ(orvane::formatDuration(secs), text) << secs;
}

class InfoTest : public ::testing::Test {
protected:
    InfoView& show(DeskController& c) {
        owner = std::make_unique<InfoWindow>(c);
        owner->show();
        return *viewOf<InfoView>(*owner);
    }
    QWidget& window() const { return *owner->window(); }
    size_t refreshes() const { return desk.env.library.count("yaasa_fetch_stats"); }

    ConnectedDesk desk;
    std::unique_ptr<InfoWindow> owner;
};

TEST_F(InfoTest, WithoutARememberedDeskShowsTwoConnectionRows) {
    // 3661 seconds shows as "1h 01m" and 59 as "59s" in the Activity rows.
    desk.env.defaults->set("lastStandSecs", 3661);
    desk.env.defaults->set("lastSitSecs", 59);
    InfoView& view = show(desk.idle());
    EXPECT_EQ(window().windowTitle(), "Orvane Info");
    EXPECT_EQ(view.width(), 400);
    EXPECT_GE(view.height(), 500);
    EXPECT_EQ(labels(connectionRows(view)), (QStringList{"Status", "Current Height"}));
    // The info window shows a zero height as "0 cm", where the desk widget shows a dash.
    EXPECT_EQ(values(connectionRows(view)), (QStringList{"Never Connected", "0 cm"}));
    // The refresh fails without a desk: the stored totals stay.
    spinFor(100ms);
    EXPECT_EQ(labels(activityRows(view)), (QStringList{"Standing", "Sitting"}));
    EXPECT_EQ(values(activityRows(view)), (QStringList{"1h 01m", "59s"}));
    QStringList groups;
    for (const QGroupBox* box : view.findChildren<QGroupBox*>()) groups << box->title();
    EXPECT_EQ(groups, (QStringList{"Connection Status", "Activity"}));
}

TEST_F(InfoTest, ConnectedDeskShowsItsNameShortIdentifierAndTotals) {
    desk.env.defaults->set("lastConnectedDeviceUUID",
                           QStringLiteral("123e4567-e89b-12d3-a456-426614174000"));
    desk.env.defaults->set("lastDeviceName", QStringLiteral("Office Desk"));
    desk.env.library.script([](auto& s) {
        s.standSecs = 7200;
        s.sitSecs = 61;
    });
    DeskController& controller = desk.idle();
    // Waits until the controller has read the scripted totals, so the view opens with them: 7200
    // gives "2h 00m" and 61 gives "1m 01s".
    ASSERT_TRUE(spinUntil([&] { return controller.standSecs() == 7200; }));
    InfoView& view = show(controller);
    EXPECT_EQ(labels(connectionRows(view)),
              (QStringList{"Status", "Device", "UUID", "Current Height"}));
    EXPECT_EQ(values(connectionRows(view)),
              (QStringList{"Connected", "Office Desk", "123e4567-e89b...", "72 cm"}));
    EXPECT_EQ(values(activityRows(view)), (QStringList{"2h 00m", "1m 01s"}));

    // Disconnecting forgets the desk for the rows.
    controller.disconnect();
    EXPECT_TRUE(spinUntil([&] {
        // After disconnecting, the Device and UUID rows are hidden and the last height stays.
        return values(connectionRows(view)) == QStringList{"Disconnected", "72 cm"};
    }));
}

TEST_F(InfoTest, StatusFollowsTheConnectionState) {
    InfoView& view = show(desk.idle());
    const std::pair<ConnectionState, QString> cases[] = {
        {ConnectionState::connecting, "Connecting..."},
        {ConnectionState::disconnected, "Disconnected"},
        {ConnectionState::neverConnected, "Never Connected"},
    };
    for (const auto& [state, text] : cases) {
        // The state is set on the controller directly; the first connection row must then show its
        // text.
        desk.controller->setConnectionState(state);
        EXPECT_TRUE(spinUntil([&] { return connectionRows(view).at(0)->value() == text; }))
            << text.toStdString();
    }
}

TEST_F(InfoTest, EveryShowKeepsOneWindowAndRefreshesTheTotals) {
    DeskController& controller = desk.connected();
    const size_t atStart = refreshes();
    // The first show refreshes, and so does the view as it comes on screen.
    show(controller);
    // The count is taken after connected() has read once, so two more calls are expected from the
    // first show.
    ASSERT_TRUE(desk.env.library.waitForCall("yaasa_fetch_stats", atStart + 2, 5s));
    QWidget* first = &window();
    owner->show();
    ASSERT_TRUE(desk.env.library.waitForCall("yaasa_fetch_stats", atStart + 3, 5s));
    spinFor(100ms);
    // After a pause, exactly one more fetch than before proves the second show refreshed once and
    // started nothing extra.
    EXPECT_EQ(refreshes(), atStart + 3);
    EXPECT_EQ(&window(), first);
    int infoWindows = 0;
    // Counted across all top-level widgets by title, so a second info window would be found even
    // if owner kept only one.
    for (QWidget* top : QApplication::topLevelWidgets())
        infoWindows += top->windowTitle() == "Orvane Info";
    EXPECT_EQ(infoWindows, 1);
}

TEST_F(InfoTest, CloseAndReturnCloseTheWindowAndItComesBackCurrent) {
    InfoView& view = show(desk.connected());
    // One fetch from connecting and two from the first show give three.
    ASSERT_TRUE(spinUntil([&] { return refreshes() == 3; }));
    QTest::mouseClick(named<QPushButton>(view, "closeButton"), Qt::LeftButton);
    EXPECT_FALSE(window().isVisible());
    owner->show();
    EXPECT_TRUE(window().isVisible());
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_FALSE(window().isVisible());

    // The new sit total is scripted while the window is hidden, so only the refresh on the next
    // show can bring "1h 00m" into the second Activity row.
    desk.env.library.script([](auto& s) { s.sitSecs = 3600; });
    owner->show();
    EXPECT_EQ(viewOf<InfoView>(*owner), &view);
    ASSERT_TRUE(spinUntil([&] { return activityRows(view)[1]->value() == "1h 00m"; }));
}

TEST_F(InfoTest, HeaderShowsTheProgramsOwnIcon) {
    InfoView& view = show(desk.idle());
    const QImage expected = orvane::style::applicationIcon().pixmap(96, 96).toImage();
    ASSERT_FALSE(expected.isNull());
    QList<QImage> pictures;
    for (const QLabel* label : view.findChildren<QLabel*>())
        if (!label->pixmap().isNull()) pictures << label->pixmap().toImage();
    // Exactly one label carries a picture, and it must match the application icon drawn at 96 by
    // 96.
    ASSERT_EQ(pictures.size(), 1);
    EXPECT_EQ(pictures[0], expected);
}

}  // namespace
