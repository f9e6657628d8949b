#pragma once
// The pairing state machines, each on TLV8 request bodies: pair-setup (M1-M6,
// SRP on the setup code, then the long-term keys), pair-verify (M1-M4, X25519,
// then the session keys) and the admin's add, remove and list of pairings.

#include "hap/Crypto.h"
#include "hap/Log.h"
#include "hap/Store.h"
#include "hap/Tlv8.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hap::detail {

// Shared by every connection of one server: who runs a pair-setup now, and when
// it last made progress (the server frees the slot of one that stalls). The
// count of failures lives in the store.
struct PairingGate {
    std::optional<std::uint64_t> owner;
    std::chrono::steady_clock::time_point progress;
};
constexpr unsigned kMaxFailedAttempts = 100;
constexpr std::size_t kMaxPairings = 16;

class PairSetup {
public:
    PairSetup(Store& store, const std::string& setupCode, PairingGate& gate,
              std::uint64_t connection);
    ~PairSetup();
    PairSetup(const PairSetup&) = delete;
    PairSetup& operator=(const PairSetup&) = delete;

    Bytes handle(crypto::ByteView body);
    // True once, after the M6 that stored a new pairing.
    bool takePaired();

private:
    Bytes startSrp(const Tlv8& request);
    Bytes verifySrp(const Tlv8& request);
    Bytes exchange(const Tlv8& request);
    // Ends this pair-setup with the error; the reason goes to the log.
    Bytes fail(std::uint8_t state, std::uint8_t error, std::string_view reason);
    void release();

    Store& store_;
    std::string setupCode_;
    PairingGate& gate_;
    std::uint64_t connection_;
    std::uint8_t expected_ = 1;  // the state of the next request
    std::unique_ptr<crypto::SrpServer> srp_;
    bool paired_ = false;
};

struct SessionKeys {
    std::string controller;
    Bytes readKey;   // accessory to controller
    Bytes writeKey;  // controller to accessory
};

class PairVerify {
public:
    explicit PairVerify(Store& store) : store_(store) {}
    Bytes handle(crypto::ByteView body);
    // The keys, once, after a successful M4.
    std::optional<SessionKeys> takeKeys();

private:
    Bytes start(const Tlv8& request);
    Bytes finish(const Tlv8& request);
    Bytes refuse(std::uint8_t state, std::uint8_t error, std::string_view reason);

    Store& store_;
    std::uint8_t expected_ = 1;
    std::optional<crypto::X25519Key> key_;
    Bytes controllerPublic_, shared_, sessionKey_;
    std::optional<SessionKeys> keys_;
};

struct PairingsResult {
    Bytes body;
    std::vector<std::string> removed;  // controllers whose sessions must end
};
// A request to /pairings from the verified controller `controller`.
PairingsResult handlePairings(crypto::ByteView body, Store& store, const std::string& controller);

}  // namespace hap::detail
