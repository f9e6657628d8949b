#include "protocol/Decoder.h"

namespace helmor::protocol {

std::vector<Notification> DecodeResponses(const Bytes&) { return {}; }  // TODO

}  // namespace helmor::protocol
