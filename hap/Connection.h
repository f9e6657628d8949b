#pragma once
// One controller connection without its socket: bytes in, bytes out. Plain
// HTTP until pair-verify succeeds, then encrypted frames (two-byte little-endian
// length up to 1024 as additional data, the sealed text, a 16-byte tag; one
// nonce counter per direction). A connection that is not verified reaches only
// pair-setup, pair-verify and identify.

#include "hap/Database.h"
#include "hap/Http.h"
#include "hap/Pairing.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hap::detail {

class Connection;

// What a connection needs of the server that runs it.
class ConnectionHost {
public:
    virtual ~ConnectionHost() = default;
    virtual Device& device() = 0;
    virtual Store& store() = 0;
    virtual PairingGate& gate() = 0;
    // A controller wrote a value through `from` (already stored).
    virtual void written(Connection& from, const Found& found, const Value& value) = 0;
    // Pairings changed; `removed` lists controllers whose sessions must end.
    virtual void pairingsChanged(const std::vector<std::string>& removed) = 0;
};

class Connection {
public:
    Connection(ConnectionHost& host, std::uint64_t id);

    std::uint64_t id() const { return id_; }
    bool verified() const { return secure_; }
    const std::string& controller() const { return controller_; }
    // Once false, the connection ends after its output has been written.
    bool open() const { return open_; }
    void close() { open_ = false; }

    // Received bytes; answers go to the output.
    void receive(std::string_view data);
    Bytes takeOutput() { return std::exchange(output_, {}); }
    bool hasOutput() const { return !output_.empty(); }

    bool subscribed(const Characteristic* c) const { return subscriptions_.count(c) > 0; }
    // An EVENT message with the given characteristics' current values.
    void sendEvent(const std::vector<std::pair<std::uint64_t, const Characteristic*>>& changed);

    // For tests and fuzzing: start encrypted with the given keys.
    void establish(const SessionKeys& keys);

private:
    void receivePlain(std::string_view data);
    void handle(const Request& request);
    void send(const Bytes& message);
    void reply(int status, std::string_view contentType = {}, std::string_view body = {});
    void replyJson(int status, const nlohmann::json& body);

    void getAccessories();
    void getCharacteristics(const std::string& query);
    void putCharacteristics(const Bytes& body);

    ConnectionHost& host_;
    std::uint64_t id_;
    bool open_ = true;
    RequestParser parser_;
    PairSetup pairSetup_;
    PairVerify pairVerify_;

    bool secure_ = false;
    std::string controller_;
    std::optional<crypto::Aead> reader_, writer_;  // accessory-to-controller, and back
    std::uint64_t inCounter_ = 0, outCounter_ = 0;
    Bytes frameBuffer_;
    Bytes output_;
    std::set<const Characteristic*> subscriptions_;
};

}  // namespace hap::detail
