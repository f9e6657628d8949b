/*
 * Wraps OpenSSL for pairing and sessions: random bytes, SHA-512, HKDF-SHA512, ChaCha20-Poly1305,
 * Ed25519 signatures, X25519 agreement and the server side of SRP-6a. OpenSSL objects are held by
 * unique_ptrs with matching free functions, so early returns and exceptions release them. Failures
 * inside OpenSSL throw std::runtime_error through fail. The open, verify and key-building calls
 * report bad input with false or nullopt instead. SrpServer computes its verifier and B in the
 * constructor, and the session key only when verifyClient accepts the client's proof.
 */
#include "hap/Crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace hap::crypto {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("openssl: ") + what);
}

// Only a return of exactly 1 counts as success, so 0 and the negative codes some OpenSSL calls
// return both throw.
void check(int ok, const char* what) {
    if (ok != 1) fail(what);
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
// Big numbers are zeroed as they are freed, since they hold SRP secrets such as b and S.
struct BnFree {
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The buffer starts at 32 bytes, the raw size of Ed25519 and X25519 keys. OpenSSL writes the
// actual length into size, and the buffer is trimmed to it.
Bytes rawKey(EVP_PKEY* key, bool privatePart) {
    std::size_t size = 32;
    Bytes out(size);
    const int ok = privatePart ? EVP_PKEY_get_raw_private_key(key, out.data(), &size)
                               : EVP_PKEY_get_raw_public_key(key, out.data(), &size);
    check(ok, "raw key");
    out.resize(size);
    return out;
}

Pkey generateKey(int type) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(type, nullptr));
    if (!ctx) fail("key context");
    check(EVP_PKEY_keygen_init(ctx.get()), "keygen init");
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_keygen(ctx.get(), &key), "keygen");
    return Pkey(key);
}

}  // namespace

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    // RAND_bytes takes an int length, so count must fit in an int.
    check(RAND_bytes(out.data(), static_cast<int>(count)), "random bytes");
    return out;
}

Bytes sha512(ByteView data) {
    Bytes out(64);
    unsigned int size = 0;
    check(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha512(), nullptr), "sha512");
    return out;
}

// The bytes of salt and info are passed as they are, and size bytes are derived from key.
Bytes hkdfSha512(ByteView key, std::string_view salt, std::string_view info, std::size_t size) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) fail("hkdf");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) fail("hkdf context");
    char digest[] = "SHA512";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                          key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(size);
    check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), "hkdf derive");
    return out;
}

// Separate contexts keep sealing and opening from disturbing each other. Both are keyed once in
// the constructor and only get a new nonce per message.
struct Aead::Contexts {
    Cipher encrypt{EVP_CIPHER_CTX_new()};
    Cipher decrypt{EVP_CIPHER_CTX_new()};
};

Aead::Aead(ByteView key) : c_(std::make_unique<Contexts>()) {
    if (key.size() != 32) fail("aead: key size");
    if (!c_->encrypt || !c_->decrypt) fail("cipher context");
    check(EVP_EncryptInit_ex(c_->encrypt.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                             nullptr),
          "encrypt init");
    check(EVP_DecryptInit_ex(c_->decrypt.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                             nullptr),
          "decrypt init");
}

Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

void Aead::seal(ByteView nonce, ByteView aad, ByteView plain, Bytes& out) {
    if (nonce.size() != 12) fail("seal: nonce size");
    auto* ctx = c_->encrypt.get();
    // A new nonce restarts the cipher and the tag; the key stays.
    check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()), "encrypt nonce");
    int n = 0;
    // A null output buffer makes OpenSSL take these bytes as additional data, not as text to
    // encrypt.
    if (!aad.empty())
        check(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), "aad");
    // Output is appended to out: text as long as plain, then the kTagSize tag. send relies on this
    // to place each frame right after its length bytes.
    const std::size_t at = out.size();
    out.resize(at + plain.size() + kTagSize);
    std::uint8_t* text = out.data() + at;
    if (!plain.empty())
        check(EVP_EncryptUpdate(ctx, text, &n, plain.data(), static_cast<int>(plain.size())),
              "encrypt");
    check(EVP_EncryptFinal_ex(ctx, text + plain.size(), &n), "encrypt final");
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, text + plain.size()), "tag");
}

std::optional<Bytes> Aead::open(ByteView nonce, ByteView aad, ByteView sealed) {
    if (nonce.size() != 12 || sealed.size() < kTagSize) return std::nullopt;
    const std::size_t size = sealed.size() - kTagSize;
    auto* ctx = c_->decrypt.get();
    check(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()), "decrypt nonce");
    int n = 0;
    if (!aad.empty())
        check(EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), "aad");
    Bytes out(size);
    if (size > 0)
        check(EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(size)),
              "decrypt");
    // The expected tag is the last kTagSize bytes of sealed, and it must be set before the final
    // call checks it.
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                              const_cast<std::uint8_t*>(sealed.data() + size)),
          "tag");
    // A tag mismatch returns nullopt rather than throwing, so a forged or corrupted frame is an
    // ordinary result for the caller.
    if (EVP_DecryptFinal_ex(ctx, out.data() + size, &n) != 1) return std::nullopt;
    return out;
}

// One-shot form: a fresh Aead per call, so no state carries over between messages.
Bytes seal(ByteView key, ByteView nonce, ByteView aad, ByteView plain) {
    if (key.size() != 32 || nonce.size() != 12) fail("seal: key or nonce size");
    Bytes out;
    Aead(key).seal(nonce, aad, plain, out);
    return out;
}

std::optional<Bytes> open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
    // Unlike seal, a wrong key size gives nullopt rather than an exception.
    if (key.size() != 32) return std::nullopt;
    return Aead(key).open(nonce, aad, sealed);
}

// The first four bytes stay zero, and up to eight label bytes follow. A shorter label leaves the
// tail zero, and a longer one is cut to eight.
std::array<std::uint8_t, 12> nonce(std::string_view label) {
    std::array<std::uint8_t, 12> out{};
    std::memcpy(out.data() + 4, label.data(), std::min<std::size_t>(8, label.size()));
    return out;
}

// The counter goes little-endian into bytes 4 to 11: counter 258 sets byte 4 to 0x02 and byte 5 to
// 0x01, and all others stay zero.
std::array<std::uint8_t, 12> nonce(std::uint64_t counter) {
    std::array<std::uint8_t, 12> out{};
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return out;
}

Ed25519Key Ed25519Key::generate() {
    Pkey key = generateKey(EVP_PKEY_ED25519);
    return {rawKey(key.get(), true), rawKey(key.get(), false)};
}

// The 32-byte seed is the private key and the public key is derived from it, so one seed always
// yields the same pair.
std::optional<Ed25519Key> Ed25519Key::fromSeed(ByteView seed) {
    if (seed.size() != 32) return std::nullopt;
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) return std::nullopt;
    return Ed25519Key{Bytes(seed.begin(), seed.end()), rawKey(key.get(), false)};
}

Bytes Ed25519Key::sign(ByteView message) const {
    // The key is rebuilt from the stored seed on each call. Ed25519 signs the message itself, so
    // no digest is named at init.
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) fail("ed25519 key");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) fail("digest context");
    check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), "sign init");
    Bytes signature(64);
    std::size_t size = signature.size();
    check(EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()),
          "sign");
    return signature;
}

// Bad sizes, an unusable public key or a failed init report false; only a failed context
// allocation throws.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    Pkey key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) fail("digest context");
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

X25519Key X25519Key::generate() {
    Pkey key = generateKey(EVP_PKEY_X25519);
    return {rawKey(key.get(), true), rawKey(key.get(), false)};
}

std::optional<X25519Key> X25519Key::fromPrivate(ByteView privateKey) {
    if (privateKey.size() != 32) return std::nullopt;
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(),
                                          privateKey.size()));
    if (!key) return std::nullopt;
    return X25519Key{Bytes(privateKey.begin(), privateKey.end()), rawKey(key.get(), false)};
}

// Both OpenSSL keys are rebuilt for each call. A peer key of the wrong size, or one OpenSSL
// rejects, gives nullopt.
std::optional<Bytes> X25519Key::sharedSecret(ByteView peerPublic) const {
    if (peerPublic.size() != 32) return std::nullopt;
    Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(),
                                           privateKey.size()));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(),
                                          peerPublic.size()));
    if (!mine || !peer) return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) fail("derive init");
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) return std::nullopt;
    Bytes secret(32);
    std::size_t size = secret.size();
    // OpenSSL refuses a peer key that yields the all-zero secret.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1 || size != 32) return std::nullopt;
    return secret;
}

// Lengths are compared first. Only equal-length inputs reach CRYPTO_memcmp, which reads every byte
// wherever they differ.
bool equalConstantTime(ByteView a, ByteView b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// --- SRP-6a -------------------------------------------------------------------

namespace {

constexpr const char* kGroup3072 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404"
    "DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406"
    "B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD"
    "24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E46"
    "2E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D226"
    "1898FA051015728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB397"
    "0F85A6E1E4C7ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A6452"
    "1F2B18177B200CBBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CA"
    "FFFFFFFFFFFFFFFF";
// Width of every padded value: N, g, A, B and S are written at this many bytes with leading zeros.
constexpr std::size_t kGroupBytes = 384;

Bn bnNew() {
    Bn n(BN_new());
    if (!n) fail("bignum");
    return n;
}

Bn bnFrom(ByteView bytes) {
    Bn n(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!n) fail("bignum");
    return n;
}

// Left-pads with zeros to the group width; a value wider than that throws.
Bytes padded(const BIGNUM* n) {
    Bytes out(kGroupBytes);
    if (BN_bn2binpad(n, out.data(), static_cast<int>(out.size())) < 0) fail("bignum size");
    return out;
}

// Big-endian bytes without leading zeros, used for the verifier, H(g) and u; zero gives an empty
// result.
Bytes minimal(const BIGNUM* n) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    return out;
}

// Hashes the parts joined in order, with no lengths or separators between them.
Bytes hashOf(std::initializer_list<ByteView> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return sha512(all);
}

ByteView view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// u and S stay null until verifyClient computes them, which is how premasterSecret and scrambler
// know to return empty.
struct SrpServer::Numbers {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx{BN_CTX_new()};
    Bn N, g, v, b, B, u, S;
};

SrpServer::SrpServer(std::string_view username, std::string_view password, ByteView salt,
                     ByteView privateKey)
    : n_(std::make_unique<Numbers>()),
      username_(view(username).begin(), view(username).end()),
      salt_(salt.begin(), salt.end()) {
    auto& n = *n_;
    if (!n.ctx) fail("bignum context");
    BIGNUM* N = nullptr;
    if (BN_hex2bn(&N, kGroup3072) == 0) fail("group");
    n.N.reset(N);
    n.g = bnNew();
    check(BN_set_word(n.g.get(), 5), "generator");

    // x = H(s | H(I ":" P)), v = g^x
    std::string credentials(username);
    credentials += ':';
    credentials += password;
    const Bytes inner = sha512(view(credentials));
    // The copy that holds the plain password is wiped as soon as its hash is taken.
    OPENSSL_cleanse(credentials.data(), credentials.size());
    const Bn x = bnFrom(hashOf({salt, inner}));
    n.v = bnNew();
    check(BN_mod_exp(n.v.get(), n.g.get(), x.get(), n.N.get(), n.ctx.get()), "verifier");

    // B = (k v + g^b) mod N, k = H(N | PAD(g))
    n.b = privateKey.empty() ? bnFrom(randomBytes(32)) : bnFrom(privateKey);
    // k hashes N and g both padded to the group width, so g enters as 383 zero bytes followed by
    // 0x05.
    const Bn k = bnFrom(hashOf({padded(n.N.get()), padded(n.g.get())}));
    Bn kv = bnNew(), gb = bnNew();
    n.B = bnNew();
    check(BN_mod_mul(kv.get(), k.get(), n.v.get(), n.N.get(), n.ctx.get()), "k v");
    check(BN_mod_exp(gb.get(), n.g.get(), n.b.get(), n.N.get(), n.ctx.get()), "g^b");
    check(BN_mod_add(n.B.get(), kv.get(), gb.get(), n.N.get(), n.ctx.get()), "B");
}

SrpServer::~SrpServer() = default;

Bytes SrpServer::verifier() const {
    return minimal(n_->v.get());
}
Bytes SrpServer::publicKey() const {
    return padded(n_->B.get());
}
Bytes SrpServer::premasterSecret() const {
    return n_->S ? padded(n_->S.get()) : Bytes{};
}
Bytes SrpServer::scrambler() const {
    return n_->u ? minimal(n_->u.get()) : Bytes{};
}

bool SrpServer::verifyClient(ByteView clientPublic, ByteView clientProof) {
    auto& n = *n_;
    // A must be non-empty and no wider than N's byte width. A multiple of N, zero included, is
    // refused, since it would make S zero.
    if (clientPublic.empty() || clientPublic.size() > kGroupBytes) return false;
    const Bn A = bnFrom(clientPublic);
    Bn rem = bnNew();
    check(BN_nnmod(rem.get(), A.get(), n.N.get(), n.ctx.get()), "A mod N");
    if (BN_is_zero(rem.get())) return false;

    const Bytes paddedA = padded(A.get());
    const Bytes paddedB = padded(n.B.get());
    n.u = bnFrom(hashOf({paddedA, paddedB}));
    if (BN_is_zero(n.u.get())) return false;

    // S = (A v^u)^b mod N
    Bn vu = bnNew(), base = bnNew();
    n.S = bnNew();
    check(BN_mod_exp(vu.get(), n.v.get(), n.u.get(), n.N.get(), n.ctx.get()), "v^u");
    check(BN_mod_mul(base.get(), A.get(), vu.get(), n.N.get(), n.ctx.get()), "A v^u");
    check(BN_mod_exp(n.S.get(), base.get(), n.b.get(), n.N.get(), n.ctx.get()), "S");
    // The session key K is the SHA-512 of S padded to the group width.
    const Bytes key = sha512(padded(n.S.get()));

    Bytes hN = sha512(padded(n.N.get()));
    // H(g) hashes the single byte 0x05, unlike k, which uses padded g; the loop above XORs it into
    // H(N) byte by byte.
    const Bytes hG = sha512(minimal(n.g.get()));
    for (std::size_t i = 0; i < hN.size(); ++i) hN[i] ^= hG[i];
    // The expected proof is H(H(N) xor H(g) | H(I) | s | A | B | K) with A and B padded, compared
    // in constant time against the client's.
    const Bytes expected = hashOf({hN, sha512(username_), salt_, paddedA, paddedB, key});
    if (!equalConstantTime(expected, clientProof)) return false;

    // K and the server proof H(A | M | K) are kept only on a match; on a mismatch, u and S are
    // still left set from this attempt.
    key_ = key;
    serverProof_ = hashOf({paddedA, expected, key_});
    return true;
}

}  // namespace hap::crypto
