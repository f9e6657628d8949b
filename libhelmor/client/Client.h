#pragma once
// libhelmor's client of the Tolvek bridge API: REST requests and the per-device
// stream. Calls run on the caller's thread; a Client may be shared by threads.

#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "client/Net.h"
#include "client/Records.h"
#include "client/Stream.h"

namespace helmor::client {

class Client {
public:
    static constexpr Duration kRequestLimit = std::chrono::seconds(30);

    Client() = default;

    Outcome<client::Device> Device(Deadline deadline, const std::string& id) const;
    Outcome<client::Device> AddDevice(Deadline deadline, const std::string& address,
                                      const std::string& name, bool enabled) const;
    Outcome<client::Device> ConnectDevice(Deadline deadline, const std::string& id) const;
    Outcome<std::vector<Service>> GATT(Deadline deadline, const std::string& id) const;
    Outcome<ScanStatus> StartScan(Deadline deadline, Duration duration) const;
    // Enables the device when needed and polls it every 250 ms until it is connected.
    Outcome<client::Device> WaitConnected(Deadline deadline, const std::string& id) const;
    // Opens the device's stream; the deadline covers the handshake and the hello.
    Outcome<std::unique_ptr<client::Stream>> Stream(Deadline deadline, const std::string& id,
                                                    EventHandler handler) const;

    // The generic request: body (or none) as JSON, reply decoded into *reply
    // (or ignored) when the status is below 300 and not 204.
    template <class Reply>
    Failure Do(Deadline deadline, const std::string& method, const std::string& path,
               const nlohmann::ordered_json* body, Reply* reply) const {
        auto response = exchange(deadline, method, path, body);
        if (!response.ok()) return response.failure;
        if (!reply || response.value.status == 204) return {};
        auto j = nlohmann::json::parse(response.value.body, nullptr, false);
        if (j.is_discarded()) return Error("decode " + path + ": invalid JSON reply");
        return Error::wrap("decode " + path, decode(j, *reply));
    }

    const std::string& base() const { return base_; }

private:
    friend Result<Client> New(const std::string& baseURL, const std::string& apiKey);

    Outcome<net::Response> exchange(Deadline deadline, const std::string& method,
                                    const std::string& path,
                                    const nlohmann::ordered_json* body) const;

    std::string base_;  // without trailing "/"
    net::Url url_;
    std::string apiKey_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
};

// A client of the bridge at baseURL (http or https); apiKey may be empty.
Result<Client> New(const std::string& baseURL, const std::string& apiKey);

// "/api/v1/devices/" + id as one escaped path segment.
std::string devicePath(const std::string& id);

}  // namespace helmor::client
