#pragma once
// A HomeKit controller for tests of a running accessory server: paired as admin
// by writing its pairing into the accessory's store file before the server
// starts, then connecting over TCP, passing pair-verify and sending requests in
// encrypted frames, the way the Home app does. Calls block (with deadlines) on
// the calling thread; the server answers on its own.
//
// The server's port comes from the process's listening sockets, so that tests
// need nothing from the code that started it.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace haptest {

// The TCP ports this process listens on.
std::set<std::uint16_t> listeningPorts();
// The one port listened on that is not among `known`; nothing when there is none
// (more than one fails the test).
std::optional<std::uint16_t> newListeningPort(const std::set<std::uint16_t>& known);

struct HapResponse {
    int status = 0;
    nlohmann::json body;  // null when there is none
};

class HapController {
public:
    // Writes the pairing (made with a key drawn here) into the store file,
    // creating the accessory's identity when the file has none.
    explicit HapController(const std::string& storePath);
    ~HapController();
    HapController(const HapController&) = delete;
    HapController& operator=(const HapController&) = delete;

    // Connects to the port on this host and passes pair-verify; false (with the
    // failure recorded) when that does not succeed.
    bool connect(std::uint16_t port);
    void disconnect();

    // Over the verified session; status 0 when no complete answer came.
    HapResponse get(const std::string& target);
    HapResponse put(const std::string& target, const nlohmann::json& body);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace haptest
