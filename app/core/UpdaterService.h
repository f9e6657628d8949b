#pragma once
// The wrapper around the update framework (updater/): background checks every
// 15 minutes when the framework allows them, checks by hand, and the update
// channels this build may take. Main thread only.

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>

#include "updater/Updater.h"

namespace orvane {

class UpdaterService : public QObject, public updater::UpdaterDelegate {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)

public:
    static constexpr std::chrono::seconds kBackgroundCheckInterval{900};

    // The build's feed, public key and version, on the standard user defaults.
    explicit UpdaterService(QObject* parent = nullptr);
    // The framework made with config (its delegate is this service); the version
    // that the channel answer reads is config.currentVersion.
    UpdaterService(updater::UpdaterConfig config, std::chrono::milliseconds checkInterval,
                   QObject* parent = nullptr);
    ~UpdaterService() override;

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    // Brings the program to the front, then checks interactively.
    void checkForUpdates();

    // {"dev"} for a pre-release version (one with a "-"), otherwise none.
    QSet<QString> allowedChannels(const updater::Updater& updater) const override;

    updater::Updater& updaterController() const { return *updaterController_; }

signals:
    void canCheckForUpdatesChanged();

private slots:
    void checkForUpdatesInBackground();

private:
    void setCanCheckForUpdates(bool canCheck);

    const QString version_;
    std::unique_ptr<updater::Updater> updaterController_;
    QTimer timer_;
    bool canCheckForUpdates_ = false;
};

}  // namespace orvane
