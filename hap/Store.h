#pragma once
// The pairing store's content and its file. Used on the server's thread only;
// the mutex keeps a second server on the same store object safe.

#include "hap/Crypto.h"
#include "hap/Internal.h"

#include <optional>
#include <string>
#include <vector>

namespace hap::detail {

using crypto::Bytes;

struct Pairing {
    std::string controller;  // the controller's pairing identifier
    Bytes publicKey;         // its Ed25519 long-term public key
    bool admin = false;
};

struct PairingState {
    std::mutex mutex;
    bool loaded = false;
    std::string deviceId;  // "XX:XX:XX:XX:XX:XX", also the accessory's pairing identifier
    crypto::Ed25519Key key;
    std::uint32_t configNumber = 1;
    std::string databaseHash;
    std::vector<Pairing> pairings;
    // Wrong setup codes since the last successful pair-setup or reset.
    unsigned failedPairSetups = 0;
};

class Store {
public:
    explicit Store(PairingStore& store) : path_(store.path()), s_(Access::store(store)) {}

    // Reads the file, or makes a new identity when there is none or the file is
    // damaged (then moved aside). False with the reason when it cannot be written.
    bool load(std::string& error);
    // Counts the configuration up when the accessory database changed.
    bool noteDatabase(const std::string& hash, std::string& error);

    std::string deviceId();
    crypto::Ed25519Key key();
    std::uint32_t configNumber();
    bool paired();
    std::optional<Pairing> find(const std::string& controller);
    std::vector<Pairing> list();
    // False when it could not be saved (nothing changes then).
    bool put(const Pairing& pairing);
    // The first pairing, made by pair-setup: the count of failures starts over.
    bool pairBySetup(const Pairing& pairing);
    bool remove(const std::string& controller);
    // Resets the accessory: no pairings, no count of failures.
    bool removeAll();

    unsigned failedPairSetups();
    // Counts one more wrong setup code; false when it could not be saved.
    bool noteFailedPairSetup();

private:
    bool saveLocked(std::string& error);
    // Applies the change and saves; on a failure to save, undoes it.
    template <typename Change>
    bool change(Change&& apply);
    std::string path_;
    PairingState& s_;
};

}  // namespace hap::detail
