// The update window as the user sees it (offscreen).

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "TestSupport.h"
#include "updater/UpdateWindow.h"

using testsupport::named;
using updater::AppcastItem;
using updater::UpdateWindow;

namespace {

// Receives the addresses that would go to the browser.
class Browser : public QObject {
    Q_OBJECT
public:
    Browser() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
    ~Browser() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.append(url); }
};

AppcastItem release() {
    return AppcastItem{.version = *updater::Version::parse(QStringLiteral("1.5.0")),
                       .channel = {},
                       .releaseNotesLink = QUrl(QStringLiteral("https://example.org/notes/1.5.0")),
                       .downloadLink = QUrl(QStringLiteral("https://example.org/download/1.5.0"))};
}

// With UPDATER_SCREENSHOTS set to a folder, each state is saved there as a PNG.
void keepScreenshot(UpdateWindow& window, const char* name) {
    const QString folder = qEnvironmentVariable("UPDATER_SCREENSHOTS");
    if (folder.isEmpty()) return;
    QTest::qWait(50);
    window.grab().save(QDir(folder).filePath(QString::fromUtf8(name) + QStringLiteral(".png")));
}

class Window : public ::testing::Test {
protected:
    Window() { QGuiApplication::setApplicationDisplayName(QStringLiteral("Orvane")); }
    ~Window() override { QGuiApplication::setApplicationDisplayName({}); }
    void show() {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    UpdateWindow window;
    Browser browser;
};

TEST_F(Window, NewVersionDownloadOpensTheDownloadPageAndCloses) {
    window.showNewVersion(release(), QStringLiteral("1.4.0"));
    show();
    keepScreenshot(window, "new-version");
    EXPECT_EQ(named<QLabel>(window, "heading")->text(),
              QStringLiteral("A new version of Orvane is available"));
    EXPECT_TRUE(named<QLabel>(window, "message")
                    ->text()
                    .contains(QStringLiteral("Orvane 1.5.0 is available")));
    EXPECT_TRUE(
        named<QLabel>(window, "message")->text().contains(QStringLiteral("you have 1.4.0")));
    EXPECT_TRUE(named<QPushButton>(window, "downloadButton")->isVisible());
    EXPECT_TRUE(named<QPushButton>(window, "downloadButton")->isDefault());

    QTest::mouseClick(named<QPushButton>(window, "downloadButton"), Qt::LeftButton);
    EXPECT_EQ(browser.opened,
              QList<QUrl>{QUrl(QStringLiteral("https://example.org/download/1.5.0"))});
    EXPECT_FALSE(window.isVisible());
}

TEST_F(Window, ReleaseNotesLinkOpensInTheBrowser) {
    window.showNewVersion(release(), QStringLiteral("1.4.0"));
    show();
    QLabel* notes = named<QLabel>(window, "releaseNotes");
    ASSERT_TRUE(notes->isVisible());
    QTest::mouseClick(notes, Qt::LeftButton, {}, QPoint(5, notes->height() / 2));
    EXPECT_EQ(browser.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/notes/1.5.0"))});
    EXPECT_TRUE(window.isVisible());
}

TEST_F(Window, LaterClosesWithoutOpeningAnything) {
    window.showNewVersion(release(), QStringLiteral("1.4.0"));
    show();
    EXPECT_EQ(named<QPushButton>(window, "closeButton")->text(), QStringLiteral("Later"));
    QTest::mouseClick(named<QPushButton>(window, "closeButton"), Qt::LeftButton);
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(browser.opened.isEmpty());
}

TEST_F(Window, UpToDateAndFailureOfferOnlyOk) {
    window.showNewVersion(release(), QStringLiteral("1.4.0"));
    window.showUpToDate(QStringLiteral("1.4.0"));
    show();
    keepScreenshot(window, "up-to-date");
    EXPECT_EQ(named<QLabel>(window, "heading")->text(), QStringLiteral("You're up to date"));
    EXPECT_EQ(named<QLabel>(window, "message")->text(),
              QStringLiteral("Orvane 1.4.0 is the newest version available."));
    EXPECT_FALSE(named<QPushButton>(window, "downloadButton")->isVisible());
    EXPECT_FALSE(named<QLabel>(window, "releaseNotes")->isVisible());
    EXPECT_EQ(named<QPushButton>(window, "closeButton")->text(), QStringLiteral("OK"));

    const QString error = QStringLiteral("the feed is not signed");
    window.showFailure(error);
    keepScreenshot(window, "failure");
    EXPECT_EQ(named<QLabel>(window, "heading")->text(), QStringLiteral("Update error"));
    EXPECT_EQ(named<QLabel>(window, "details")->text(), error);
    EXPECT_TRUE(named<QLabel>(window, "details")->isVisible());
    EXPECT_FALSE(named<QPushButton>(window, "downloadButton")->isVisible());
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_FALSE(window.isVisible());
}

}  // namespace

#include "UpdateWindowTest.moc"
