#pragma once
// Talks to the simulated bridge that tests/support/with-desksim-bridge.sh started:
// its address and key, and its test control routes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "client/Net.h"

namespace bridgetest {

using namespace std::chrono_literals;
using json = nlohmann::json;

class SimBridgeControl {
public:
    SimBridgeControl() {
        const char* url = std::getenv("DESKSIM_BRIDGE_URL");
        const char* key = std::getenv("DESKSIM_BRIDGE_KEY");
        if (!url || !key) {
            ADD_FAILURE() << "run under tests/support/with-desksim-bridge.sh";
            return;
        }
        url_ = url;
        key_ = key;
    }

    const std::string& url() const { return url_; }
    const std::string& key() const { return key_; }

    // One control call; the body is sent as it is.
    json call(const std::string& method, const std::string& path, const std::string& body = "") {
        helmor::client::net::Exchange x;
        x.method = method;
        x.url = url_ + path;
        if (!body.empty()) x.body = body;
        x.deadline = helmor::Clock::now() + 10s;
        x.limit = 10s;
        auto r = helmor::client::net::roundTrip(x, nullptr);
        EXPECT_TRUE(r.ok()) << r.failure.text();
        EXPECT_LT(r.value.status, 300u) << method << " " << path << ": " << r.value.body;
        if (r.value.body.empty()) return {};
        return json::parse(r.value.body, nullptr, false);
    }

    void addDesk(const json& options) { call("POST", "/_sim/desks", options.dump()); }
    void override(const json& o) { call("POST", "/_sim/overrides", o.dump()); }

    // Recorded bridge requests (not control calls) whose target contains the text.
    std::vector<json> requests(const std::string& containing = "") {
        std::vector<json> out;
        for (const auto& r : call("GET", "/_sim/requests"))
            if (r["target"].get<std::string>().find(containing) != std::string::npos)
                out.push_back(r);
        return out;
    }
    // Stream messages the bridge received for the device (id or address).
    std::vector<json> messages(const std::string& deviceId) {
        std::vector<json> out;
        for (const auto& m : call("GET", "/_sim/messages"))
            if (m["device"] == deviceId) out.push_back(json::parse(m["text"].get<std::string>()));
        return out;
    }
    // Closes the device's open streams; returns how many there were.
    int closeStreams(const std::string& device, int code, const std::string& reason = "") {
        return call("POST", "/_sim/streams/" + device + "/close",
                    json{{"code", code}, {"reason", reason}}.dump())["streams"];
    }
    int sendRaw(const std::string& device, const std::string& text) {
        return call("POST", "/_sim/streams/" + device + "/send", text)["streams"];
    }
    // Open streams of the device, counted by sending them an ignorable message.
    int openStreams(const std::string& device) { return sendRaw(device, R"({"type":"ping"})"); }

private:
    std::string url_;
    std::string key_;
};

}  // namespace bridgetest
