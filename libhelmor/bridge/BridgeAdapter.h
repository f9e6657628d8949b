#pragma once
#include <memory>
#include <string>

#include "desk/Transport.h"

namespace helmor::bridge {

// An adapter that reaches desks through the Tolvek bridge at baseUrl.
Result<std::unique_ptr<Adapter>> NewAdapter(const std::string& baseUrl, const std::string& apiKey);

}  // namespace helmor::bridge
