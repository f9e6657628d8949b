#include "FakeEnvironment.h"

namespace testsupport {

Environment::Environment() {
    library.reset();
}

Environment::~Environment() {
    // Closing every handle ends waits that would otherwise block until a cancel.
    library.reset();
    drain();
}

}  // namespace testsupport
