#pragma once
// The one place that touches OpenSSL: every primitive HomeKit pairing and
// sessions need, on byte vectors. Failures of OpenSSL itself (out of memory)
// throw std::runtime_error; a failed check of outside input (a bad tag, a bad
// signature, a degenerate key) is an ordinary false or empty result.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace hap::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

Bytes randomBytes(std::size_t count);
Bytes sha512(ByteView data);
Bytes hkdfSha512(ByteView key, std::string_view salt, std::string_view info, std::size_t size = 32);

// ChaCha20-Poly1305 (RFC 8439) with a 12-byte nonce; the 16-byte tag follows
// the cipher text.
constexpr std::size_t kTagSize = 16;
Bytes seal(ByteView key, ByteView nonce, ByteView aad, ByteView plain);
std::optional<Bytes> open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// The same cipher for one key and many messages (a session's frames): the
// cipher contexts are set up once, which costs more than sealing a short frame.
class Aead {
public:
    explicit Aead(ByteView key);
    ~Aead();
    Aead(Aead&&) noexcept;
    Aead& operator=(Aead&&) noexcept;

    // Appends the cipher text and its tag to `out`.
    void seal(ByteView nonce, ByteView aad, ByteView plain, Bytes& out);
    std::optional<Bytes> open(ByteView nonce, ByteView aad, ByteView sealed);

private:
    struct Contexts;
    std::unique_ptr<Contexts> c_;
};
// The nonces HomeKit builds: a text such as "PS-Msg05", or a message counter
// (little endian), each after four zero bytes.
std::array<std::uint8_t, 12> nonce(std::string_view label);
std::array<std::uint8_t, 12> nonce(std::uint64_t counter);

// Ed25519 with 32-byte seeds and public keys, 64-byte signatures.
struct Ed25519Key {
    Bytes seed;
    Bytes publicKey;
    static Ed25519Key generate();
    static std::optional<Ed25519Key> fromSeed(ByteView seed);
    Bytes sign(ByteView message) const;
};
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

// X25519 with 32-byte keys; nothing for a peer key that gives an all-zero secret.
struct X25519Key {
    Bytes privateKey;
    Bytes publicKey;
    static X25519Key generate();
    static std::optional<X25519Key> fromPrivate(ByteView privateKey);
    std::optional<Bytes> sharedSecret(ByteView peerPublic) const;
};

bool equalConstantTime(ByteView a, ByteView b);

// The server side of SRP-6a as HomeKit uses it: the 3072-bit group of RFC 5054
// (g = 5), SHA-512, k = H(N | PAD(g)), x = H(s | H(I ":" P)),
// u = H(PAD(A) | PAD(B)), K = H(PAD(S)),
// M1 = H(H(N) xor H(g), H(I), s, PAD(A), PAD(B), K), M2 = H(PAD(A), M1, K).
class SrpServer {
public:
    // privateKey is for tests with published vectors; empty draws 32 random bytes.
    SrpServer(std::string_view username, std::string_view password, ByteView salt,
              ByteView privateKey = {});
    ~SrpServer();
    SrpServer(const SrpServer&) = delete;
    SrpServer& operator=(const SrpServer&) = delete;

    const Bytes& salt() const { return salt_; }
    Bytes verifier() const;
    Bytes publicKey() const;  // B, 384 bytes
    // Takes the client's A and proof M1; false when A is degenerate or the proof
    // does not match. On success sessionKey() and serverProof() are valid.
    bool verifyClient(ByteView clientPublic, ByteView clientProof);
    // The premaster secret S and u, computed by verifyClient (for tests).
    Bytes premasterSecret() const;
    Bytes scrambler() const;
    const Bytes& sessionKey() const { return key_; }
    const Bytes& serverProof() const { return serverProof_; }

private:
    struct Numbers;
    std::unique_ptr<Numbers> n_;
    Bytes username_;
    Bytes salt_;
    Bytes key_;
    Bytes serverProof_;
};

}  // namespace hap::crypto
