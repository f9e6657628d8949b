// Placeholder until the bridge transport lands.
#include "bridge/BridgeAdapter.h"

namespace helmor::bridge {

Result<std::unique_ptr<Adapter>> NewAdapter(const std::string&, const std::string&) {
    return Error("bridge transport not available");
}

}  // namespace helmor::bridge
