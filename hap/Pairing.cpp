/*
 * Answers the three pairing requests, each carried as a TLV8 body. PairSetup walks M1, M3 and M5:
 * M1 claims the shared PairingGate slot and creates an SRP server, M3 checks the setup-code proof,
 * and M5 opens the controller's identity, stores it as an admin and seals the accessory's signed
 * identity in reply. PairVerify walks M1 and M3 with a fresh X25519 key, checks the controller's
 * signature against the stored pairing and leaves read and write keys to be taken once.
 * handlePairings lets a stored admin list, add or remove pairings. An error reply carries the
 * state that would have followed, together with an error code.
 */
#include "hap/Pairing.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace hap::detail {
namespace {

// Appends the parts in order; this is how the byte strings that get signed or verified are
// assembled.
Bytes concat(std::initializer_list<crypto::ByteView> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The view points into the string's storage, so the string must outlive it.
crypto::ByteView view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A reply holding just two TLVs: the state and the error code.
Bytes errorReply(std::uint8_t state, std::uint8_t error) {
    return Tlv8().addByte(tlv::State, state).addByte(tlv::Error, error).encode();
}

// Values compared with the Method TLV.
enum Method : std::uint8_t {
    kPairSetup = 0,
    kPairSetupWithAuth = 1,
    kAddPairing = 3,
    kRemovePairing = 4,
    kListPairings = 5,
};

}  // namespace

// --- pair-setup ---------------------------------------------------------------

PairSetup::PairSetup(Store& store, const std::string& setupCode, PairingGate& gate,
                     std::uint64_t connection)
    : store_(store), setupCode_(setupCode), gate_(gate), connection_(connection) {}

// Releasing here frees the gate slot when the connection that holds it is destroyed partway
// through a pair-setup.
PairSetup::~PairSetup() {
    release();
}

// The slot is cleared only if this connection owns it, so a failure here never frees another
// connection's pair-setup.
void PairSetup::release() {
    if (gate_.owner == connection_) gate_.owner.reset();
    srp_.reset();
    expected_ = 1;
}

// Reads and clears the flag, so only the first call after a successful M6 returns true.
bool PairSetup::takePaired() {
    return std::exchange(paired_, false);
}

// Every failure throws away the SRP state and expects M1 next.
Bytes PairSetup::fail(std::uint8_t state, std::uint8_t error, std::string_view reason) {
    release();
    log("pair-setup refused: " + std::string(reason));
    return errorReply(state, error);
}

Bytes PairSetup::handle(crypto::ByteView body) {
    const auto request = Tlv8::decode(body);
    const auto state = request ? request->byte(tlv::State) : std::nullopt;
    // A body that does not decode, or has no state, is answered with state 2.
    if (!state) return fail(2, tlv::Unknown, "no state in the request");
    // A new M1 starts over, whatever ran on this connection before.
    if (*state == 1) {
        // Starting over clears any earlier SRP run, so a refusal in startSrp leaves nothing
        // half-done behind.
        srp_.reset();
        expected_ = 1;
        return startSrp(*request);
    }
    // Only M3 and M5 get past here, and only in turn. For example, M5 sent right after M1
    // (expected_ 3) is refused with state 6.
    if (*state != expected_ || (*state != 3 && *state != 5))
        return fail(static_cast<std::uint8_t>(*state + 1), tlv::Unknown, "request out of order");
    // M3 and M5 push the stall deadline forward; M1 does not (see startSrp).
    gate_.progress = std::chrono::steady_clock::now();
    return *state == 3 ? verifySrp(*request) : exchange(*request);
}

Bytes PairSetup::startSrp(const Tlv8& request) {
    const auto method = request.byte(tlv::Method);
    if (!method || (*method != kPairSetup && *method != kPairSetupWithAuth))
        return fail(2, tlv::Unknown, "unknown method");
    // Once paired, every M1 is refused, whoever holds the slot.
    if (store_.paired()) return fail(2, tlv::Unavailable, "already paired");
    // The failure count is kept in the store, not per connection: after 100 wrong codes, every new
    // pair-setup is refused here.
    if (store_.failedPairSetups() >= kMaxFailedAttempts)
        return fail(2, tlv::MaxTries, "too many wrong setup codes");
    // The other connection's slot is left alone, and this connection still expects M1.
    if (gate_.owner && *gate_.owner != connection_) {
        log("pair-setup refused: another pair-setup is running");
        return errorReply(2, tlv::Busy);
    }

    // The slot's clock runs from the M1 that took it: a controller that repeats
    // M1 would otherwise hold the slot for as long as it likes.
    if (gate_.owner != connection_) {
        gate_.owner = connection_;
        gate_.progress = std::chrono::steady_clock::now();
    }
    // New random bytes on each M1, so a repeated M1 gets fresh SRP values.
    srp_ = std::make_unique<crypto::SrpServer>("Pair-Setup", setupCode_, crypto::randomBytes(16));
    expected_ = 3;
    return Tlv8()
        .addByte(tlv::State, 2)
        .add(tlv::PublicKey, srp_->publicKey())
        .add(tlv::Salt, srp_->salt())
        .encode();
}

Bytes PairSetup::verifySrp(const Tlv8& request) {
    const Bytes* clientPublic = request.find(tlv::PublicKey);
    const Bytes* proof = request.find(tlv::Proof);
    if (!clientPublic || !proof) return fail(4, tlv::Unknown, "no key or proof");
    // The failure is counted before the reply is built, so the log shows the new total, for
    // example "3 of 100 allowed".
    if (!srp_->verifyClient(*clientPublic, *proof)) {
        store_.noteFailedPairSetup();
        return fail(4, tlv::Authentication,
                    "wrong setup code (" + std::to_string(store_.failedPairSetups()) + " of " +
                        std::to_string(kMaxFailedAttempts) + " allowed)");
    }
    expected_ = 5;
    return Tlv8().addByte(tlv::State, 4).add(tlv::Proof, srp_->serverProof()).encode();
}

Bytes PairSetup::exchange(const Tlv8& request) {
    // srp_ is set here: expected_ only reaches 5 after verifySrp has succeeded with it.
    const Bytes& srpKey = srp_->sessionKey();
    const Bytes* sealed = request.find(tlv::EncryptedData);
    if (!sealed) return fail(6, tlv::Unknown, "no encrypted data");
    // One key, derived from the SRP session key, opens M5 and seals M6; only the nonce differs
    // between the two.
    const Bytes key =
        crypto::hkdfSha512(srpKey, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
    const auto plain = crypto::open(key, crypto::nonce("PS-Msg05"), {}, *sealed);
    const auto sub = plain ? Tlv8::decode(*plain) : std::nullopt;
    if (!sub) return fail(6, tlv::Authentication, "encrypted data does not open");
    const Bytes* id = sub->find(tlv::Identifier);
    const Bytes* ltpk = sub->find(tlv::PublicKey);
    const Bytes* signature = sub->find(tlv::Signature);
    // The controller's long-term public key must be exactly 32 bytes, and its identifier must not
    // be empty.
    if (!id || id->empty() || !ltpk || ltpk->size() != 32 || !signature)
        return fail(6, tlv::Authentication, "controller identity incomplete");
    const Bytes controllerX = crypto::hkdfSha512(srpKey, "Pair-Setup-Controller-Sign-Salt",
                                                 "Pair-Setup-Controller-Sign-Info");
    // The controller signs X, then its identifier, then its long-term key, in that order.
    if (!crypto::ed25519Verify(*ltpk, concat({controllerX, *id, *ltpk}), *signature))
        return fail(6, tlv::Authentication, "controller signature does not verify");
    // Checked again because the store may have been paired since this pair-setup's M1.
    if (store_.paired()) return fail(6, tlv::Unavailable, "already paired");
    const std::string controller(id->begin(), id->end());
    // The pairing made by pair-setup is always an admin.
    if (!store_.pairBySetup({controller, *ltpk, true}))
        return fail(6, tlv::Unknown, "pairing could not be stored");

    const auto identity = store_.key();
    const std::string deviceId = store_.deviceId();
    const Bytes accessoryX = crypto::hkdfSha512(srpKey, "Pair-Setup-Accessory-Sign-Salt",
                                                "Pair-Setup-Accessory-Sign-Info");
    const Bytes reply =
        Tlv8()
            .add(tlv::Identifier, deviceId)
            .add(tlv::PublicKey, identity.publicKey)
            .add(tlv::Signature,
                 identity.sign(concat({accessoryX, view(deviceId), identity.publicKey})))
            .encode();
    const Bytes out = crypto::seal(key, crypto::nonce("PS-Msg06"), {}, reply);
    // Frees the slot and resets to M1 before the success flag is raised.
    release();
    paired_ = true;
    return Tlv8().addByte(tlv::State, 6).add(tlv::EncryptedData, out).encode();
}

// --- pair-verify --------------------------------------------------------------

Bytes PairVerify::handle(crypto::ByteView body) {
    const auto request = Tlv8::decode(body);
    const auto state = request ? request->byte(tlv::State) : std::nullopt;
    // An M1 always starts over, whatever state the connection was in.
    if (state == 1) return start(*request);
    // An M3 is accepted only straight after a successful M2.
    if (state == 3 && expected_ == 3) return finish(*request);
    return refuse(state ? static_cast<std::uint8_t>(*state + 1) : 2, tlv::Unknown,
                  "request out of order");
}

// Resetting expected_ means the next M3 is refused until a new M1 arrives.
Bytes PairVerify::refuse(std::uint8_t state, std::uint8_t error, std::string_view reason) {
    expected_ = 1;
    log("pair-verify refused: " + std::string(reason));
    return errorReply(state, error);
}

Bytes PairVerify::start(const Tlv8& request) {
    // Reset first, so an early refusal below leaves no usable half-finished verify.
    expected_ = 1;
    const Bytes* controllerPublic = request.find(tlv::PublicKey);
    if (!controllerPublic || controllerPublic->size() != 32)
        return refuse(2, tlv::Unknown, "no controller key");
    // A new ephemeral key for each M1.
    key_ = crypto::X25519Key::generate();
    const auto shared = key_->sharedSecret(*controllerPublic);
    // sharedSecret can refuse the controller's key, and then there is no shared secret to use.
    if (!shared) return refuse(2, tlv::Authentication, "unusable controller key");
    controllerPublic_ = *controllerPublic;
    shared_ = *shared;

    const auto identity = store_.key();
    const std::string deviceId = store_.deviceId();
    // The accessory signs its own ephemeral key, its device id and the controller's ephemeral key.
    const Bytes info = concat({key_->publicKey, view(deviceId), controllerPublic_});
    const Bytes sub =
        Tlv8().add(tlv::Identifier, deviceId).add(tlv::Signature, identity.sign(info)).encode();
    sessionKey_ =
        crypto::hkdfSha512(shared_, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
    expected_ = 3;
    return Tlv8()
        .addByte(tlv::State, 2)
        .add(tlv::PublicKey, key_->publicKey)
        .add(tlv::EncryptedData, crypto::seal(sessionKey_, crypto::nonce("PV-Msg02"), {}, sub))
        .encode();
}

Bytes PairVerify::finish(const Tlv8& request) {
    // Whatever the outcome, one M1 allows only one M3.
    expected_ = 1;
    const Bytes* sealed = request.find(tlv::EncryptedData);
    const auto plain =
        sealed ? crypto::open(sessionKey_, crypto::nonce("PV-Msg03"), {}, *sealed) : std::nullopt;
    const auto sub = plain ? Tlv8::decode(*plain) : std::nullopt;
    const Bytes* id = sub ? sub->find(tlv::Identifier) : nullptr;
    const Bytes* signature = sub ? sub->find(tlv::Signature) : nullptr;
    // A missing body, one that does not open or decode, or a missing field all get the same
    // refusal.
    if (!id || !signature) return refuse(4, tlv::Authentication, "encrypted data does not open");
    const std::string controller(id->begin(), id->end());
    const auto pairing = store_.find(controller);
    // Only controllers already stored in the pairings can complete a verify.
    if (!pairing) return refuse(4, tlv::Authentication, "unknown controller");
    // The controller signs its own ephemeral key first and the accessory's last, the reverse of
    // the order in M2.
    const Bytes info = concat({controllerPublic_, *id, key_->publicKey});
    if (!crypto::ed25519Verify(pairing->publicKey, info, *signature))
        return refuse(4, tlv::Authentication, "controller signature does not verify");

    // Both keys come from the same shared secret and salt and differ only in the info string.
    keys_ = SessionKeys{
        controller,
        crypto::hkdfSha512(shared_, "Control-Salt", "Control-Read-Encryption-Key"),
        crypto::hkdfSha512(shared_, "Control-Salt", "Control-Write-Encryption-Key"),
    };
    return Tlv8().addByte(tlv::State, 4).encode();
}

// Returns the keys and clears them, so they are handed out once.
std::optional<SessionKeys> PairVerify::takeKeys() {
    return std::exchange(keys_, std::nullopt);
}

// --- pairings -----------------------------------------------------------------

PairingsResult handlePairings(crypto::ByteView body, Store& store, const std::string& controller) {
    const auto request = Tlv8::decode(body);
    // Anything other than a decodable M1 is refused with state 2.
    if (!request || request->byte(tlv::State) != 1) return {errorReply(2, tlv::Unknown), {}};
    const auto method = request->byte(tlv::Method);
    const auto requester = store.find(controller);
    // Only a controller stored as an admin may list, add or remove pairings.
    if (!requester || !requester->admin) return {errorReply(2, tlv::Authentication), {}};

    if (method == kListPairings) {
        Tlv8 reply;
        reply.addByte(tlv::State, 2);
        bool first = true;
        for (const auto& p : store.list()) {
            // A separator goes between entries and never before the first one.
            if (!first) reply.addSeparator();
            first = false;
            reply.add(tlv::Identifier, p.controller)
                .add(tlv::PublicKey, p.publicKey)
                .addByte(tlv::Permissions, p.admin ? 1 : 0);
        }
        return {reply.encode(), {}};
    }

    const Bytes* id = request->find(tlv::Identifier);
    // Adding and removing both need a non-empty identifier.
    if (!id || id->empty()) return {errorReply(2, tlv::Unknown), {}};
    const std::string target(id->begin(), id->end());

    if (method == kAddPairing) {
        const Bytes* ltpk = request->find(tlv::PublicKey);
        const auto permissions = request->byte(tlv::Permissions);
        if (!ltpk || ltpk->size() != 32 || !permissions) return {errorReply(2, tlv::Unknown), {}};
        const auto existing = store.find(target);
        // A known controller may be stored again only with the same key; put then replaces its
        // permissions.
        if (existing && existing->publicKey != *ltpk) return {errorReply(2, tlv::Unknown), {}};
        // The limit of 16 applies only to new controllers, not to updates of existing ones.
        if (!existing && store.list().size() >= kMaxPairings)
            return {errorReply(2, tlv::MaxPeers), {}};
        // Only bit 0 of the permissions byte is used, and it grants admin.
        if (!store.put({target, *ltpk, (*permissions & 1) != 0}))
            return {errorReply(2, tlv::Unknown), {}};
        return {Tlv8().addByte(tlv::State, 2).encode(), {}};
    }

    if (method == kRemovePairing) {
        PairingsResult result{Tlv8().addByte(tlv::State, 2).encode(), {}};
        // Removing a controller that is not stored still succeeds, and no sessions are ended.
        if (!store.find(target)) return result;
        if (!store.remove(target)) return {errorReply(2, tlv::Unknown), {}};
        result.removed.push_back(target);
        // Without an admin nobody could manage the accessory: it becomes unpaired.
        const auto rest = store.list();
        // When no admin remains, every remaining pairing is removed as well, and each of those
        // controllers is added to the list of sessions to end.
        if (std::none_of(rest.begin(), rest.end(), [](const Pairing& p) { return p.admin; }) &&
            store.removeAll())
            for (const auto& p : rest) result.removed.push_back(p.controller);
        return result;
    }
    // Any other method, including the pair-setup methods, is refused.
    return {errorReply(2, tlv::Unknown), {}};
}

}  // namespace hap::detail
