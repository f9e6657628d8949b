/*
 * Mirrors the updater's check availability in the action's enabled state and starts a check when
 * triggered.
 */
#include "ui/CheckForUpdatesView.h"

#include "core/UpdaterService.h"

namespace orvane {

CheckForUpdatesView::CheckForUpdatesView(UpdaterService& updater, QObject* parent)
    : QAction(QStringLiteral("Check for Updates…"), parent) {
    const auto refresh = [this, &updater] { setEnabled(updater.canCheckForUpdates()); };
    // Sets the starting state; the signal reports only later changes.
    refresh();
    connect(&updater, &UpdaterService::canCheckForUpdatesChanged, this, refresh);
    connect(this, &QAction::triggered, &updater, &UpdaterService::checkForUpdates);
}

}  // namespace orvane
