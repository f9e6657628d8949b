#include "core/UpdaterService.h"

#include <QApplication>
#include <QWidget>

#include "platform/UserDefaults.h"

namespace orvane {

namespace {

// Fixed at build time (ORVANE_VERSION, ORVANE_UPDATE_FEED_URL, ORVANE_UPDATE_PUBLIC_KEY).
updater::UpdaterConfig buildConfig() {
    updater::UpdaterConfig config;
    config.feedUrl = QUrl(QStringLiteral(ORVANE_UPDATE_FEED_URL));
    config.publicKey = QByteArrayLiteral(ORVANE_UPDATE_PUBLIC_KEY);
    config.currentVersion = QStringLiteral(ORVANE_VERSION);
    config.defaults = &platform::UserDefaults::standard();
    return config;
}

// The nearest a Linux desktop has to bringing an application to the front: its
// visible windows are raised above the others'.
void activateApplication() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible()) window->raise();
}

}  // namespace

UpdaterService::UpdaterService(QObject* parent)
    : UpdaterService(buildConfig(), kBackgroundCheckInterval, parent) {}

UpdaterService::UpdaterService(updater::UpdaterConfig config,
                               std::chrono::milliseconds checkInterval, QObject* parent)
    : QObject(parent), version_(config.currentVersion) {
    config.delegate = this;
    updaterController_ = std::make_unique<updater::Updater>(std::move(config));

    setCanCheckForUpdates(updaterController_->canCheckForUpdates());
    connect(updaterController_.get(), &updater::Updater::canCheckForUpdatesChanged, this,
            [this] { setCanCheckForUpdates(updaterController_->canCheckForUpdates()); });

    // Qt timers take no tolerance; a coarse timer may fire up to 5 % late (45 s
    // of 900 s), inside the minute that this check may drift. First firing one
    // interval after creation; it runs as long as the service.
    timer_.setTimerType(Qt::CoarseTimer);
    timer_.setInterval(checkInterval);
    connect(&timer_, &QTimer::timeout, this, &UpdaterService::checkForUpdatesInBackground);
    timer_.start();
}

UpdaterService::~UpdaterService() = default;

void UpdaterService::checkForUpdatesInBackground() {
    const updater::Updater& updater = *updaterController_;
    if (updater.automaticallyChecksForUpdates() && updater.canCheckForUpdates() &&
        !updater.sessionInProgress())
        updaterController_->checkForUpdatesInBackground();
}

void UpdaterService::checkForUpdates() {
    activateApplication();
    updaterController_->checkForUpdates();
}

QSet<QString> UpdaterService::allowedChannels(const updater::Updater&) const {
    if (version_.contains(u'-')) return {QStringLiteral("dev")};
    return {};
}

void UpdaterService::setCanCheckForUpdates(bool canCheck) {
    if (canCheck == canCheckForUpdates_) return;
    canCheckForUpdates_ = canCheck;
    emit canCheckForUpdatesChanged();
}

}  // namespace orvane
