#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "FakeEnvironment.h"
#include "core/DeskController.h"
#include "ui/DeviceSelectionView.h"

using namespace testsupport;
using orvane::ConnectionState;
using orvane::DeskController;
using orvane::DeviceSelectionView;
using orvane::DeviceSelectionWindow;
using orvane::YaasaDevice;

namespace {

const QList<YaasaDevice> kTwoDesks = {YaasaDevice("Desk A", "AA:00"),
                                      YaasaDevice("Desk B", "BB:00")};

// The chooser's rows, in the order of its list.
QList<orvane::DeviceRow*> rows(const DeviceSelectionView& view) {
    return view.findChildren<orvane::DeviceRow*>(QStringLiteral("deviceRow"));
}

// The desk whose row carries the checkmark, if one does.
std::optional<YaasaDevice> checkedDevice(const DeviceSelectionView& view) {
    // This relies on at most one row being checked and returns the first one found.
    for (const orvane::DeviceRow* row : rows(view))
        if (row->isChecked()) return row->device();
    return std::nullopt;
}

class ChooserTest : public ::testing::Test {
protected:
    ChooserTest() {
        DeskController::Hooks hooks;
        // Hooks are static and shared by every controller, so the destructor installs empty hooks
        // to keep later tests from opening windows.
        hooks.showDeviceChooser = [](const auto& devices, auto& c) {
            DeviceSelectionWindow::shared().show(devices, c);
        };
        DeskController::installHooks(hooks);
        // Connecting is set up front so the tests can check that the chooser's actions leave this
        // state unchanged.
        controller.setConnectionState(ConnectionState::connecting);
    }
    ~ChooserTest() override { DeskController::installHooks({}); }

    DeviceSelectionView& open(const QList<YaasaDevice>& devices) {
        DeviceSelectionWindow::shared().show(devices, controller);
        return *viewOf<DeviceSelectionView>(DeviceSelectionWindow::shared());
    }
    QWidget& window() const { return *DeviceSelectionWindow::shared().window(); }

    Environment env;
    // Declared after env because it is built from env's defaults and bridge settings.
    DeskController controller{*env.defaults, *env.bridgeSettings};
};

TEST_F(ChooserTest, ScanWithDesksOpensTheChooserWithTheFirstDeskSelected) {
    env.library.script([](auto& s) {
        s.scanReports = {{"AA:00", -40, "Desk A"}, {"BB:00", -50, "Desk B"}};
    });
    // The scan finds two desks, and the installed hook opens the chooser with them.
    await(controller.scanAndConnect());
    DeviceSelectionView* view = viewOf<DeviceSelectionView>(DeviceSelectionWindow::shared());
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().windowTitle(), QStringLiteral("Select Yaasa Desk"));
    EXPECT_EQ(controller.connectionState(), ConnectionState::connecting);
    // The first desk is preselected, so the connect button is enabled without a click.
    EXPECT_EQ(checkedDevice(*view), kTwoDesks[0]);
    ASSERT_EQ(rows(*view).size(), 2);
    EXPECT_TRUE(rows(*view)[0]->isChecked());
    EXPECT_FALSE(rows(*view)[1]->isChecked());
    EXPECT_TRUE(named<QPushButton>(*view, "connectButton")->isEnabled());
}

TEST_F(ChooserTest, RowSymbolsArePicturesNotCharactersOfSomeFont) {
    DeviceSelectionView& view = open(kTwoDesks);
    for (orvane::DeviceRow* row : rows(view)) {
        QStringList texts;
        int pictures = 0;
        for (const QLabel* label : row->findChildren<QLabel*>()) {
            // Labels with a picture are the row's symbols, and the rest hold text.
            if (!label->pixmap().isNull())
                ++pictures;
            else
                texts << label->text();
        }
        // The sensor and the checkmark; the rest are the name and the identifier.
        EXPECT_EQ(pictures, 2);
        // Both ids are shorter than 18 characters, so the second text line is the whole id
        // followed by "...".
        EXPECT_EQ(texts, QStringList({row->device().name, row->device().id + "..."}));
    }
}

TEST_F(ChooserTest, ReturnConnectsToTheSelectedDeskAndCloses) {
    DeviceSelectionView& view = open(kTwoDesks);
    // Return connects to the preselected first desk and hides the window. The connect runs later,
    // hence waitForCall.
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_FALSE(window().isVisible());
    EXPECT_EQ(controller.connectedDevice(), kTwoDesks[0]);
    EXPECT_TRUE(env.library.waitForCall("yaasa_connect", 1, 5s));
    EXPECT_EQ(env.library.calls("yaasa_connect")[0].text, "AA:00");
}

TEST_F(ChooserTest, ClickAnywhereOnARowSelectsItsDesk) {
    DeviceSelectionView& view = open(kTwoDesks);
    orvane::DeviceRow* second = rows(view)[1];
    // The blank space right of the name, left of where the checkmark goes.
    QTest::mouseClick(second, Qt::LeftButton, {},
                      QPoint(second->width() * 2 / 3, second->height() / 2));
    EXPECT_EQ(checkedDevice(view), kTwoDesks[1]);
    EXPECT_TRUE(rows(view)[1]->isChecked());
    EXPECT_FALSE(rows(view)[0]->isChecked());
    // Connect stores the selected desk's identifier as the remembered one.
    QTest::mouseClick(named<QPushButton>(view, "connectButton"), Qt::LeftButton);
    EXPECT_EQ(controller.lastConnectedDeviceUUID(), QStringLiteral("BB:00"));
}

TEST_F(ChooserTest, EscapeClosesWithoutTellingTheController) {
    DeviceSelectionView& view = open(kTwoDesks);
    QTest::keyClick(&view, Qt::Key_Escape);
    EXPECT_FALSE(window().isVisible());
    EXPECT_EQ(controller.connectionState(), ConnectionState::connecting);
    // Gives a late connect or scan time to appear before checking that the library saw no calls.
    spinFor(50ms);
    EXPECT_TRUE(env.library.calls().empty());
}

TEST_F(ChooserTest, EmptyListShowsTheEmptyStateAndCannotConnect) {
    DeviceSelectionView& view = open({});
    EXPECT_FALSE(named<QPushButton>(view, "connectButton")->isEnabled());
    bool foundHeadline = false;
    for (QLabel* label : view.findChildren<QLabel*>())
        foundHeadline |= label->text() == "No Devices Found";
    EXPECT_TRUE(foundHeadline);
    // With no desks, Return neither closes the window nor remembers a desk.
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_TRUE(window().isVisible());
    EXPECT_FALSE(controller.lastConnectedDeviceUUID());
}

TEST_F(ChooserTest, EveryShowReplacesTheOpenChooser) {
    open(kTwoDesks);
    QWidget* first = &window();
    DeviceSelectionView& second = open({YaasaDevice("Desk C", "CC:00")});
    // Lets the event loop act on the replacement before the visible windows are counted.
    spinFor(20ms);
    EXPECT_NE(&window(), first);
    EXPECT_EQ(rows(second).size(), 1);
    EXPECT_EQ(checkedDevice(second), YaasaDevice("Desk C", "CC:00"));
    int visibleChoosers = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        visibleChoosers += top->isVisible() && top->windowTitle() == "Select Yaasa Desk";
    EXPECT_EQ(visibleChoosers, 1);
}

TEST_F(ChooserTest, RescanRunsANewScanWhileTheChooserStaysOpen) {
    DeviceSelectionView& view = open(kTwoDesks);
    // Rescan runs a new scan with the default script and leaves this chooser open.
    QTest::mouseClick(named<QPushButton>(view, "rescanButton"), Qt::LeftButton);
    ASSERT_TRUE(env.library.waitForCall("yaasa_scan", 1, 5s));
    ASSERT_TRUE(spinUntil([&] { return !controller.isScanning(); }));
    // Nothing found: this chooser stays open and usable.
    EXPECT_TRUE(window().isVisible());
    // The shared window still holds this same view, so no new chooser replaced it.
    EXPECT_EQ(viewOf<DeviceSelectionView>(DeviceSelectionWindow::shared()), &view);
}

TEST(ChooserRows, IdentifierLineKeepsEighteenCharactersAndAlwaysAddsDots) {
    // The 36-character identifier keeps its first 18 characters, and a short one still gets the
    // dots.
    EXPECT_EQ(DeviceSelectionView::shortIdentifier("123e4567-e89b-12d3-a456-426614174000"),
              "123e4567-e89b-12d3...");
    EXPECT_EQ(DeviceSelectionView::shortIdentifier("AB"), "AB...");
}

// Any window owner: closing hides the window, the next show() brings the same one back.
class TestWindow : public orvane::WindowOwner {
protected:
    // Returns a new widget on each call. The second show must reuse the first widget rather than
    // call this again.
    std::unique_ptr<QWidget> makeWindow() override { return std::make_unique<QWidget>(); }
    QString title() const override { return QStringLiteral("Test Window"); }
};

TEST(WindowOwner, ClosedWindowComesBackOnTheNextShow) {
    TestWindow owner;
    owner.show();
    QWidget* first = owner.window();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle(), "Test Window");
    first->close();
    EXPECT_FALSE(first->isVisible());
    owner.show();
    EXPECT_EQ(owner.window(), first);
    EXPECT_TRUE(first->isVisible());
}

}  // namespace
