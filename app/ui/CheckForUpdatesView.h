#pragma once

#include <QAction>

namespace orvane {

class UpdaterService;

// The menu entry "Check for Updates…": enabled exactly while a check is possible.
class CheckForUpdatesView : public QAction {
    Q_OBJECT

public:
    CheckForUpdatesView(UpdaterService& updater, QObject* parent = nullptr);
};

}  // namespace orvane
