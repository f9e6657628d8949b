#pragma once
// One device's WebSocket stream: requests matched to their results by id, and
// every other message handed to the handler on the stream's delivery thread.
// The reader thread never waits for the handler, so a handler may make requests
// on its own stream.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/Net.h"
#include "client/Records.h"

namespace helmor::client {

// What a stream hands to its handler.
struct Event {
    std::string Type;
    std::string Characteristic;
    Bytes Data;
    std::string State;
    std::optional<client::Device> Device;
    client::Time Time{};
};

using EventHandler = std::function<void(const Event&)>;

class Stream {
public:
    static constexpr std::size_t kMessageMax = 32768;
    static constexpr auto kCloseLimit = std::chrono::seconds(5);

    // Takes an open connection whose hello has been read; starts the reader.
    Stream(std::unique_ptr<boost::asio::io_context> io, std::unique_ptr<net::WebSocket> conn,
           client::Device device, EventHandler handler);
    // Closes the stream when it is still open.
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // One request; the result message, or why there is none.
    Outcome<WsOut> request(Deadline deadline, const std::string& type,
                           const std::string& characteristic, const Bytes& data,
                           bool withoutResponse);
    // Whether the stream has ended; WaitDone waits for it until the deadline.
    bool Done() const;
    bool WaitDone(Deadline deadline) const;
    // Why the stream ended (no error while it is open).
    Error Err() const;
    // Closes with status 1000 and waits for the reader to end; a bridge that does
    // not let the close through within kCloseLimit is cut off. Any thread may call it.
    Error Close();

    const client::Device& device() const;

private:
    void postClose();
    Error closeFromHandler();

    struct Impl;
    std::shared_ptr<Impl> impl_;
    std::mutex closeMu_;    // one Close at a time; the others wait for its end
    std::thread reader_;    // runs the connection: reads, writes, the close
    std::thread delivery_;  // runs the handler, in the order the events came
    std::thread::id deliveryId_;
};

}  // namespace helmor::client
