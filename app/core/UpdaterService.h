#pragma once
// The wrapper around the update framework (updater/): background checks every
// 15 minutes when the framework allows them, checks by hand, and the update
// channels this build may take. Main thread only.

#include <QObject>
#include <QSet>
#include <QString>

namespace orvane {

class UpdaterService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)

public:
    explicit UpdaterService(QObject* parent = nullptr);
    ~UpdaterService() override;

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    // Brings the program to the front, then checks interactively.
    void checkForUpdates();

signals:
    void canCheckForUpdatesChanged();

private:
    bool canCheckForUpdates_ = false;
};

}  // namespace orvane
