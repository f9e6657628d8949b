// The application's wrapper: its channel answer, its mirror of "a check is
// possible now", its background timer and the menu entry.

#include <QSignalSpy>

#include "TestSupport.h"
#include "UpdaterFixture.h"
#include "core/UpdaterService.h"
#include "ui/CheckForUpdatesView.h"
#include "updater/UpdateWindow.h"

using namespace std::chrono_literals;
using namespace updatertest;
using orvane::UpdaterService;

namespace {

class Service : public UpdaterFixture {
protected:
    // A timer that never fires during a test unless the test asks for one.
    std::unique_ptr<UpdaterService> make(updater::UpdaterConfig config,
                                         std::chrono::milliseconds interval = 1h) {
        return std::make_unique<UpdaterService>(std::move(config), interval);
    }
    static void fireTimer(UpdaterService& service) {
        // Calls the slot by name through Qt's meta-object system, as the timer would; the
        // assertion fails when no invokable member of that name exists, and it then returns only
        // from this helper, not from the calling test.
        ASSERT_TRUE(QMetaObject::invokeMethod(&service, "checkForUpdatesInBackground"));
    }
};

TEST_F(Service, PreReleaseVersionsTakeTheDevChannel) {
    // A pre-release version maps to the single channel "dev"; a release and an empty version both
    // map to the empty set.
    const std::pair<const char*, QSet<QString>> cases[] = {
        {"1.4.0-beta2", {QStringLiteral("dev")}},
        {"1.4.0", {}},
        {"", {}},
    };
    for (const auto& [version, channels] : cases) {
        SCOPED_TRACE(version);
        const auto service = make(config(QString::fromUtf8(version)));
        EXPECT_EQ(service->allowedChannels(service->updaterController()), channels);
    }
}

TEST_F(Service, OnlyAPreReleaseIsOfferedTheDevChannel) {
    // The feed holds a release without a channel and a newer pre-release on "dev", so the offered
    // version shows which channels each running version may see: the pre-release reaches the beta,
    // the release only the plain 1.4.0.
    serveSigned({{"1.4.0", ""}, {"1.5.0-beta1", "dev"}});
    const std::pair<const char*, const char*> cases[] = {
        {"1.4.0-beta2", "1.5.0-beta1"},
        {"1.3.0", "1.4.0"},
    };
    for (const auto& [version, offered] : cases) {
        SCOPED_TRACE(version);
        const auto service = make(config(QString::fromUtf8(version)));
        Results results(service->updaterController());
        service->checkForUpdates();
        const updater::CheckResult result = results.next();
        ASSERT_TRUE(result.item) << result.error.toStdString();
        EXPECT_EQ(result.item->version.text(), QString::fromUtf8(offered));
        // Closes the window the interactive check opened before the next case builds a new
        // service.
        service->updaterController().window()->close();
    }
}

TEST_F(Service, MirrorsWhetherACheckIsPossibleAndTheMenuEntryFollows) {
    serveSigned({{"1.3.0", ""}});
    // Holding the server keeps the request pending, so the disabled state can be observed while
    // the check runs.
    server.hold();
    const auto service = make(config());
    orvane::CheckForUpdatesView entry(*service);
    EXPECT_EQ(entry.text(), QStringLiteral("Check for Updates…"));
    EXPECT_TRUE(service->canCheckForUpdates());
    EXPECT_TRUE(entry.isEnabled());
    // Attached after the initial checks, the spy counts only the two transitions caused below:
    // enabled to disabled on trigger, and back once the check completes.
    QSignalSpy changed(service.get(), &UpdaterService::canCheckForUpdatesChanged);

    entry.trigger();
    EXPECT_FALSE(service->canCheckForUpdates());
    EXPECT_FALSE(entry.isEnabled());

    server.release();
    ASSERT_TRUE(testsupport::spinUntil([&] { return service->canCheckForUpdates(); }, 20s));
    EXPECT_TRUE(entry.isEnabled());
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(server.requestCount(), 1);
    // The interactive check shows its result.
    ASSERT_NE(service->updaterController().window(), nullptr);
    EXPECT_TRUE(service->updaterController().window()->isVisible());
    service->updaterController().window()->close();
}

TEST_F(Service, WithoutAFeedTheMenuEntryIsDisabled) {
    updater::UpdaterConfig settings = config();
    settings.feedUrl.clear();
    const auto service = make(settings);
    orvane::CheckForUpdatesView entry(*service);
    EXPECT_FALSE(service->canCheckForUpdates());
    EXPECT_FALSE(entry.isEnabled());
}

TEST_F(Service, TheTimerChecksOnlyWhenAutomaticChecksAreOnAndNoneIsUnderWay) {
    serveSigned({{"1.3.0", ""}});
    const auto service = make(config());
    updater::Updater& updater = service->updaterController();

    updater.setAutomaticallyChecksForUpdates(false);
    fireTimer(*service);
    // Waiting a while proves a negative: a check that had started would have reached the server by
    // then.
    testsupport::spinFor(300ms);
    EXPECT_EQ(server.requestCount(), 0);

    updater.setAutomaticallyChecksForUpdates(true);
    server.hold();
    fireTimer(*service);
    ASSERT_TRUE(testsupport::spinUntil([&] { return server.requestCount() == 1; }));
    EXPECT_TRUE(updater.sessionInProgress());
    // A second tick while the held session is still running must not start another request.
    fireTimer(*service);
    server.release();
    ASSERT_TRUE(testsupport::spinUntil([&] { return !updater.sessionInProgress(); }, 20s));
    // Gives any check queued by the second tick time to reach the server before the count is read.
    testsupport::spinFor(300ms);
    EXPECT_EQ(server.requestCount(), 1);
    // Up to date in the background: nothing to see.
    EXPECT_EQ(updater.window(), nullptr);
}

TEST_F(Service, TheTimerRepeats) {
    serveSigned({{"1.3.0", ""}});
    const auto service = make(config(), 50ms);
    // With a 50 ms interval, two requests show that the timer fires again after the first check,
    // without any call from the test.
    EXPECT_TRUE(testsupport::spinUntil([&] { return server.requestCount() >= 2; }, 20s));
}

}  // namespace
