#pragma once

namespace orvane {

class DeskController;

// The local HTTP control interface on 127.0.0.1:51423.
class HTTPServer {
public:
    static HTTPServer& shared();

    // Does nothing while the server runs.
    void start(DeskController& controller);
    // Does nothing while the server is stopped.
    void stop();
};

}  // namespace orvane
