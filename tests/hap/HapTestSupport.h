/*
 * Shared scaffolding for the connection and pairing tests. DeviceFixture builds a bridge device
 * holding a window covering and a switch, with its pairing store file in a throwaway folder, and
 * loads a Store on that file. Host wraps the fixture as a ConnectionHost so connection code runs
 * without sockets, recording forwarded writes in a RecordingDelegate and each pairings change in a
 * list. Controller plays the controller's half of pair-verify: verifyM1 must come before verifyM3,
 * and verifyM3 sets the shared secret that readKey and writeKey derive from. request and
 * parseReplies build and split HTTP text, and sealFrames and openFrames wrap and unwrap session
 * frames, with one nonce counter per direction that the caller keeps between calls.
 */
#pragma once
// A device with a covering and a switch on a pairing store in a temporary
// folder, a connection host over it for tests of the layers without sockets,
// and the controller's side of pair-verify, requests and encrypted frames.

#include "hap/Connection.h"
#include "hap/Hap.h"
#include "hap/Store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace haptest {

// The setup code given to the device in DeviceFixture and to each PairSetup the pairing tests
// build.
inline constexpr const char* kCode = "031-45-154";

// A fresh, uniquely named folder under the system temp folder; mkdtemp fills in the six X
// characters in place, which is why it gets t's own writable buffer.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "hap-test-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    // remove_all is recursive, so anything the store left in the folder, such as .damaged copies,
    // goes with it.
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Keeps each write it is told of, in arrival order, so tests can check which service and
// characteristic got which value; only raw pointers are kept, so the fixture's accessories must
// outlive any check on them.
class RecordingDelegate : public hap::DeviceDelegate {
public:
    void characteristicWritten(const std::shared_ptr<hap::Accessory>&,
                               const std::shared_ptr<hap::Service>& service,
                               const std::shared_ptr<hap::Characteristic>& c,
                               const hap::Value& value) override {
        writes.push_back({service.get(), c.get(), value});
    }
    struct Write {
        const hap::Service* service;
        const hap::Characteristic* characteristic;
        hap::Value value;
    };
    std::vector<Write> writes;
};

// Member order matters: dir exists before the store path is formed, pairingStore before the device
// that takes it, and store last; a failed load reports its error text through EXPECT_TRUE rather
// than aborting construction.
struct DeviceFixture {
    TempDir dir;
    std::shared_ptr<hap::PairingStore> pairingStore =
        std::make_shared<hap::PairingStore>((dir.path / "homekit.json").string());
    std::shared_ptr<hap::WindowCovering> covering = std::make_shared<hap::WindowCovering>(
        hap::AccessoryInformation{"Desk", "D-1", "Orvane", "Test", "1.0"});
    std::shared_ptr<hap::Switch> preset = std::make_shared<hap::Switch>(
        hap::AccessoryInformation{"Preset 1", "P-1", "Orvane", "Preset", "1.0"});
    std::shared_ptr<hap::Device> device = std::make_shared<hap::Device>(
        hap::AccessoryInformation{"Orvane", "B-1", "Orvane", "Bridge", "1.0"}, kCode, pairingStore,
        std::vector<std::shared_ptr<hap::Accessory>>{covering, preset});
    // A second view over the same PairingStore the device holds, through which tests read and
    // change pairings directly.
    hap::detail::Store store{*pairingStore};

    DeviceFixture() {
        std::string error;
        EXPECT_TRUE(store.load(error)) << error;
    }
};

// A connection host without a server: records writes and pairing changes.
struct Host : hap::detail::ConnectionHost {
    DeviceFixture fixture;
    // References into the fixture, so tests write host.covering rather than host.fixture.covering.
    std::shared_ptr<hap::WindowCovering>& covering = fixture.covering;
    std::shared_ptr<hap::Switch>& preset = fixture.preset;
    hap::detail::PairingGate pairingGate;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::vector<std::vector<std::string>> pairingChanges;

    // Registers the recording delegate with the device before any connection is made.
    Host() { fixture.device->setDelegate(delegate); }
    hap::Device& device() override { return *fixture.device; }
    hap::detail::Store& store() override { return fixture.store; }
    hap::detail::PairingGate& gate() override { return pairingGate; }
    // Forwards what a connection reports as written to the same recording delegate, unpacking the
    // found accessory, service and characteristic.
    void written(hap::detail::Connection&, const hap::detail::Found& found,
                 const hap::Value& value) override {
        delegate->characteristicWritten(found.accessory, found.service, found.characteristic,
                                        value);
    }
    // One entry per call, holding the removed controller ids, so tests can count calls as well as
    // see who was removed.
    void pairingsChanged(const std::vector<std::string>& removed) override {
        pairingChanges.push_back(removed);
    }
};

// The controller's side of pair-verify, built from the crypto layer.
struct Controller {
    // Identifier sent inside M3 and looked up among the store's pairings; tests change it to play
    // an unknown controller.
    std::string id = "controller-1";
    hap::crypto::Ed25519Key key = hap::crypto::Ed25519Key::generate();
    // Replaced by every verifyM1, so one Controller can run pair-verify more than once, but M2
    // must be answered by the same object that sent M1.
    hap::crypto::X25519Key ephemeral = hap::crypto::X25519Key::generate();
    // Filled by verifyM3 from the X25519 exchange; readKey and writeKey derive from it, so they
    // only make sense after verifyM3.
    hap::crypto::Bytes shared;
    hap::crypto::Bytes sessionKey;

    hap::Bytes verifyM1() {
        ephemeral = hap::crypto::X25519Key::generate();
        return hap::Tlv8()
            .addByte(hap::tlv::State, 1)
            .add(hap::tlv::PublicKey, ephemeral.publicKey)
            .encode();
    }
    // Checks M2 against the accessory's key and answers with M3 (signed by
    // `signer`, normally our own key).
    hap::Bytes verifyM3(const hap::Bytes& m2, hap::detail::Store& store,
                        const hap::crypto::Ed25519Key* signer = nullptr) {
        using namespace hap;
        // EXPECT rather than ASSERT because this helper returns a value; a reply without a public
        // key returns empty bytes instead.
        const auto reply = Tlv8::decode(m2);
        EXPECT_TRUE(reply && reply->byte(tlv::State) == 2 && !reply->find(tlv::Error));
        if (!reply || !reply->find(tlv::PublicKey)) return {};
        const Bytes accessoryPublic = *reply->find(tlv::PublicKey);
        shared = *ephemeral.sharedSecret(accessoryPublic);
        // Session key for the encrypted parts of M2 and M3, from HKDF-SHA512 over the shared
        // secret with the pair-verify salt and info strings.
        sessionKey =
            crypto::hkdfSha512(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
        // M2's inner TLV is opened with the "PV-Msg02" nonce and no additional data; it carries
        // the accessory's signature.
        const auto plain = crypto::open(sessionKey, crypto::nonce("PV-Msg02"), {},
                                        *reply->find(tlv::EncryptedData));
        EXPECT_TRUE(plain);
        const auto sub = Tlv8::decode(*plain);
        const std::string deviceId = store.deviceId();
        // The accessory signs its ephemeral key, its device id and our ephemeral key, in that
        // order; the check uses the long-term public key from the store.
        Bytes info = accessoryPublic;
        info.insert(info.end(), deviceId.begin(), deviceId.end());
        info.insert(info.end(), ephemeral.publicKey.begin(), ephemeral.publicKey.end());
        EXPECT_TRUE(crypto::ed25519Verify(store.key().publicKey, info, *sub->find(tlv::Signature)));

        // Our signed data mirrors that order: our ephemeral key, our id, the accessory's ephemeral
        // key. A different signer keeps the id but spoils the signature, which is how the forged
        // case is made.
        Bytes mine = ephemeral.publicKey;
        mine.insert(mine.end(), id.begin(), id.end());
        mine.insert(mine.end(), accessoryPublic.begin(), accessoryPublic.end());
        const Bytes inner = Tlv8()
                                .add(tlv::Identifier, id)
                                .add(tlv::Signature, (signer ? *signer : key).sign(mine))
                                .encode();
        // M3 is state 3 with the identifier-and-signature TLV sealed under the same session key
        // and the "PV-Msg03" nonce.
        return Tlv8()
            .addByte(tlv::State, 3)
            .add(tlv::EncryptedData, crypto::seal(sessionKey, crypto::nonce("PV-Msg03"), {}, inner))
            .encode();
    }
    // Both keys use the control salt over the shared secret and differ only in the info string;
    // PairVerify's session keys are expected to equal these.
    hap::Bytes readKey() const {
        return hap::crypto::hkdfSha512(shared, "Control-Salt", "Control-Read-Encryption-Key");
    }
    hap::Bytes writeKey() const {
        return hap::crypto::hkdfSha512(shared, "Control-Salt", "Control-Write-Encryption-Key");
    }
};

// One parsed response; contentType stays empty when the header is absent.
struct Reply {
    std::string protocol;
    int status = 0;
    std::string contentType;
    std::string body;
};

// Splits a stream of responses (complete ones only).
inline std::vector<Reply> parseReplies(std::string text) {
    std::vector<Reply> out;
    while (true) {
        // A response needs its whole header block ended by a blank line; text without one is an
        // unfinished response and is dropped.
        const auto end = text.find("\r\n\r\n");
        if (end == std::string::npos) return out;
        const std::string head = text.substr(0, end);
        Reply r;
        // The status line is protocol, space, three-digit status: "HTTP/1.1 204 No Content" gives
        // "HTTP/1.1" and 204.
        r.protocol = head.substr(0, head.find(' '));
        r.status = std::stoi(head.substr(head.find(' ') + 1, 3));
        std::size_t length = 0;
        // 16 is the length of "Content-Length: "; without that header the body is taken as empty.
        if (auto at = head.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(head.substr(at + 16));
        // Stops at a response whose body has not fully arrived: header end at 40 with length 10
        // needs at least 54 characters.
        if (text.size() < end + 4 + length) return out;
        if (auto at = head.find("Content-Type: "); at != std::string::npos)
            r.contentType = head.substr(at + 14, head.find("\r\n", at) - at - 14);
        r.body = text.substr(end + 4, length);
        // Dropping the consumed response lets the next search start at position 0.
        text.erase(0, end + 4 + length);
        out.push_back(r);
    }
}

// Content headers are added for any body and for every method other than GET, so a PUT with an
// empty body still sends Content-Length: 0.
inline std::string request(const std::string& method, const std::string& target,
                           const std::string& body = {},
                           const char* type = "application/hap+json") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
    if (!body.empty() || method != "GET")
        r += "Content-Type: " + std::string(type) +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// Copies bytes into a std::string one for one, for comparing decrypted text.
inline std::string text(const hap::Bytes& b) {
    return {b.begin(), b.end()};
}

// A session's frames: a two-byte little-endian length (also the additional
// data), the sealed text and its tag, with one nonce counter per direction.
inline hap::Bytes sealFrames(const hap::Bytes& key, std::uint64_t& counter,
                             const std::string& plainText) {
    hap::Bytes out;
    // Frames hold at most 1024 bytes: 2500 bytes become 1024, 1024 and 452. An empty text gives no
    // frames.
    for (std::size_t pos = 0; pos < plainText.size(); pos += 1024) {
        const std::size_t n = std::min<std::size_t>(1024, plainText.size() - pos);
        // Little-endian length: 452 is 0x1C4, giving the bytes C4 01.
        const std::uint8_t aad[2] = {std::uint8_t(n & 0xFF), std::uint8_t(n >> 8)};
        // Each frame takes the next nonce, so the caller's counter must carry over between calls
        // in the same direction.
        const auto sealed = hap::crypto::seal(
            key, hap::crypto::nonce(counter++), aad,
            hap::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(plainText.data()) + pos,
                                  n));
        out.insert(out.end(), aad, aad + 2);
        out.insert(out.end(), sealed.begin(), sealed.end());
    }
    return out;
}

// Opens the whole frames at the front of `data` and drops them from it; nothing
// when one does not authenticate.
inline std::optional<std::string> openFrames(const hap::Bytes& key, std::uint64_t& counter,
                                             hap::Bytes& data) {
    std::string plainText;
    std::size_t pos = 0;
    // At least the two length bytes are needed before a frame can be looked at.
    while (pos + 2 <= data.size()) {
        const std::size_t n = data[pos] | (data[pos + 1] << 8);
        EXPECT_LE(n, 1024u);
        // A frame not fully received ends the loop; it and whatever follows stay in data for a
        // later call.
        if (data.size() - pos < 2 + n + hap::crypto::kTagSize) break;
        const auto p = hap::crypto::open(
            key, hap::crypto::nonce(counter++), hap::crypto::ByteView(data.data() + pos, 2),
            hap::crypto::ByteView(data.data() + pos + 2, n + hap::crypto::kTagSize));
        // On a frame that fails, nothing is returned and data keeps every frame, even those
        // already opened, though the counter has moved past them.
        if (!p) return std::nullopt;
        plainText += text(*p);
        pos += 2 + n + hap::crypto::kTagSize;
    }
    // Only the frames opened are dropped, so a partial frame stays at the front.
    data.erase(data.begin(), data.begin() + static_cast<long>(pos));
    return plainText;
}

}  // namespace haptest
