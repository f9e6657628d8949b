// Placeholder until the BlueZ transport lands.
#include "desk/DirectAdapter.h"

namespace helmor {
namespace {
// Each operation fails at once with the same text: connect returns it as the error of its Result,
// scan as its Error.
class Unavailable : public Adapter {
public:
    Result<Connected> connect(const std::string&, Duration) override {
        return Error("direct Bluetooth transport not available");
    }
    Error scan(Duration, const ScanCallback&) override {
        return Error("direct Bluetooth transport not available");
    }
};
}  // namespace

Adapter& directAdapter() {
    // Built on the first call and shared by every later caller.
    static Unavailable adapter;
    return adapter;
}

}  // namespace helmor
