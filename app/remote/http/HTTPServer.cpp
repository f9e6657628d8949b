#include "HTTPServer.h"

namespace orvane {

HTTPServer& HTTPServer::shared() {
    static auto* instance = new HTTPServer;  // lives for the process
    return *instance;
}

void HTTPServer::start(DeskController&) {}

void HTTPServer::stop() {}

}  // namespace orvane
