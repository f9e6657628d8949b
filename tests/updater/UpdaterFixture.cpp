#include "UpdaterFixture.h"

#include <stdexcept>

#include "TestSupport.h"

namespace updatertest {

Results::Results(updater::Updater& updater) {
    QObject::connect(&updater, &updater::Updater::checkFinished, &updater,
                     [this](const updater::CheckResult& result) { results_.append(result); });
}

updater::CheckResult Results::next() {
    using namespace std::chrono_literals;
    if (!testsupport::spinUntil([this] { return results_.size() > taken_; }, 20s))
        throw std::runtime_error("no check result");
    return results_[taken_++];
}

}  // namespace updatertest
