#include "UpdaterService.h"

namespace orvane {

UpdaterService::UpdaterService(QObject* parent) : QObject(parent) {}

UpdaterService::~UpdaterService() = default;

void UpdaterService::checkForUpdates() {}

}  // namespace orvane
