#pragma once
// A simulated Tolvek bridge: the REST API and the per-device WebSocket on
// loopback, with simulated desks behind it and fault switches for tests.
// Everything runs on the one thread that runs the io_context given to it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "SimDesk.h"

namespace desksim {

struct BridgeOptions {
    std::string apiKey;  // empty: every caller is let in
    std::string prefix;  // a path prefix in front of /api/v1, e.g. "/bridge"
    std::chrono::milliseconds connectDelay{150};
    std::chrono::milliseconds replyDelay{0};  // added to every REST reply
};

// A desk within the bridge's radio range, with its fault switches.
struct AirDeskOptions {
    std::string address = "C0:FF:EE:00:00:01";
    std::string name = "Yaasa Desk";
    int rssi = -55;
    bool fe60 = true;            // false: a device without the desk service
    bool held = false;           // the bridge already holds it, connected
    bool neverConnects = false;  // stays "connecting", with lastError
    std::string connectError = "le-connection-abort-by-local";
    std::string hello = "hello";        // type of the first stream message; "nodevice": no device
    std::map<std::string, int> slowMs;  // per characteristic: delay of its stream results
    SimDesk::Config desk;               // the desk behind it (address and name come from above)
};

struct HttpReply {
    unsigned status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::chrono::milliseconds delay{0};
};

struct HttpCall {
    std::string method;
    std::string target;                          // as received, percent-encoding kept
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class WsSession;

class SimBridge {
public:
    SimBridge(boost::asio::io_context& ioc, BridgeOptions options);
    ~SimBridge();
    SimBridge(const SimBridge&) = delete;
    SimBridge& operator=(const SimBridge&) = delete;

    // Binds 127.0.0.1:port (0 picks a free port) and returns the port.
    unsigned short listen(unsigned short port);
    void addDesk(const AirDeskOptions& options);
    // Sends one text message to the open streams of a device (id or address);
    // returns how many there were. On the io thread.
    std::size_t sendToStreams(const std::string& device, const std::string& text);

    // Used by the sessions, on the io thread.
    HttpReply handle(const HttpCall& call);
    // A WebSocket upgrade: a reply to refuse it, or the device id to stream.
    std::variant<HttpReply, std::string> upgrade(const HttpCall& call);
    void attach(const std::shared_ptr<WsSession>& session);
    void onStreamMessage(WsSession& session, const std::string& text);
    nlohmann::ordered_json helloFor(const std::string& deviceId);

private:
    struct Device {
        std::string id, address, name;
        bool enabled = false;
        std::string state = "disabled";
        std::string lastError;
        std::optional<std::chrono::system_clock::time_point> connectedSince;
        int reconnects = 0;
        std::chrono::system_clock::time_point createdAt;
        unsigned generation = 0;  // invalidates pending connect attempts
    };
    struct AirDesk {
        AirDeskOptions options;
        std::unique_ptr<SimDesk> desk;
    };
    struct Override {
        std::string method, path;
        HttpReply reply;
        int times = 1;  // < 0: for ever
    };
    struct Scan {
        bool scanning = false;
        std::optional<std::chrono::system_clock::time_point> startedAt, endsAt;
        std::shared_ptr<void> timer;
    };

    void accept();
    HttpReply route(const HttpCall& call, const std::vector<std::string>& path);
    HttpReply deviceRoute(const HttpCall& call, const std::vector<std::string>& path);
    HttpReply scanRoute(const std::string& method, const std::string& body);
    HttpReply control(const HttpCall& call, const std::vector<std::string>& path);
    std::optional<HttpReply> takeOverride(const HttpCall& call, const std::string& path);

    Device* findDevice(const std::string& idOrAddress);
    AirDesk* findDesk(const std::string& address);
    Device& addDevice(const std::string& address, const std::string& name, bool enabled);
    void removeDevice(const std::string& id);
    void setEnabled(Device& device, bool enabled);
    void attempt(const std::string& id, unsigned generation);
    void after(std::chrono::milliseconds delay, std::function<void()> fn);

    nlohmann::ordered_json deviceJson(const Device& d) const;
    nlohmann::ordered_json gattJson(const AirDesk* desk) const;
    nlohmann::ordered_json scanJson() const;
    std::optional<Bytes> readValue(const Device& d, const std::string& uuid) const;
    std::string writeValue(const Device& d, const std::string& uuid, const Bytes& value);

    std::vector<std::shared_ptr<WsSession>> sessionsOf(const std::string& deviceId);
    void broadcastState(const Device& d);
    void notify(const std::string& address, const Bytes& value);

    boost::asio::io_context& ioc_;
    BridgeOptions options_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::list<Device> devices_;
    std::map<std::string, AirDesk> desks_;  // by upper-case address
    std::list<std::weak_ptr<WsSession>> sessions_;
    std::vector<Override> overrides_;
    std::vector<HttpCall> calls_;
    std::vector<nlohmann::json> streamMessages_;
    Scan scan_;
    int nextDeviceId_ = 1;
};

}  // namespace desksim
