/*
 * Signs and verifies feeds with Ed25519 through OpenSSL's EVP interface, and makes key pairs. The
 * signature lives in a trailing comment line found by signatureLineStart. signFeed strips any such
 * line, makes the content end in a newline, signs those bytes and appends a new line.
 * verifiedFeedContent cuts at the same point, decodes the base64 value and verifies it over the
 * bytes before it. OpenSSL objects are held in unique_ptrs with small deleter types, so they are
 * freed on every throw path.
 */
#include "updater/FeedSignature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string_view>

#include "updater/UpdateError.h"

namespace updater {

namespace {

// Marker and end are matched as raw bytes, so a line with different spacing is not recognised as a
// signature.
constexpr char kMarker[] = "<!-- ed25519-signature: ";
constexpr char kEnd[] = " -->";
// Decoded keys and signatures of any other length are rejected before they reach OpenSSL.
constexpr qsizetype kPublicKeySize = 32;
constexpr qsizetype kSignatureSize = 64;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

const unsigned char* bytes(const QByteArray& data) {
    return reinterpret_cast<const unsigned char*>(data.constData());
}

// Only the ends are trimmed; AbortOnBase64DecodingErrors makes any stray character fail instead of
// being dropped, so a value with a space inside yields nullopt.
std::optional<QByteArray> decodeBase64(const QByteArray& text) {
    const auto decoded = QByteArray::fromBase64Encoding(
        text.trimmed(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return decoded.decoded;
}

// Returns null rather than throwing, so isValidPublicKey and verifiedFeedContent can report the
// failure in their own words.
Key publicKey(const QByteArray& base64) {
    const std::optional<QByteArray> raw = decodeBase64(base64);
    if (!raw || raw->size() != kPublicKeySize) return nullptr;
    return Key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(*raw), size_t(raw->size())));
}

// PEM_read_bio_PrivateKey accepts any key type, so it is the id check that refuses, for example,
// an RSA key.
Key privateKey(const QByteArray& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw UpdateError(QStringLiteral("the private key is not an Ed25519 key in PEM form"));
    return key;
}

// Copies the 32 raw public-key bytes out of the key and base64-encodes them, which gives 44
// characters.
QByteArray rawPublicKeyBase64(EVP_PKEY* key) {
    QByteArray raw(kPublicKeySize, '\0');
    size_t size = size_t(raw.size());
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1)
        throw UpdateError(QStringLiteral("the public key could not be read"));
    return raw.toBase64();
}

// Where the signature line starts, or -1 when the feed does not end with one.
qsizetype signatureLineStart(const QByteArray& feed) {
    // Not QByteArray::lastIndexOf: Qt 6.4 reads before the data when the text
    // sought is longer than the feed.
    const std::string_view text(feed.constData(), size_t(feed.size()));
    // The last occurrence of the marker is taken, so an earlier marker inside the feed body is
    // ignored.
    const size_t found = text.rfind(kMarker);
    if (found == std::string_view::npos) return -1;
    const auto start = qsizetype(found);
    // The marker must start a line: either at offset 0 or right after a newline.
    if (start > 0 && feed[start - 1] != '\n') return -1;
    const qsizetype end = feed.indexOf(kEnd, start);
    // Only whitespace may follow the closing text, otherwise the feed counts as unsigned; sizeof
    // counts the terminating NUL, hence the minus one (kEnd is 4 bytes, so the tail starts at end
    // + 4).
    if (end < 0 || !feed.mid(end + qsizetype(sizeof kEnd) - 1).trimmed().isEmpty()) return -1;
    return start;
}

}  // namespace

QByteArray verifiedFeedContent(const QByteArray& signedFeed, const QByteArray& publicKeyBase64) {
    const qsizetype start = signatureLineStart(signedFeed);
    if (start < 0) throw UpdateError(QStringLiteral("the feed is not signed"));
    // The value starts right after the 24-byte marker; a marker at offset 100 gives a value
    // starting at 124.
    const qsizetype valueStart = start + qsizetype(sizeof kMarker) - 1;
    // indexOf from start finds the first end text after this marker, which signatureLineStart
    // already proved exists.
    const QByteArray value =
        signedFeed.mid(valueStart, signedFeed.indexOf(kEnd, start) - valueStart);
    const std::optional<QByteArray> signature = decodeBase64(value);
    if (!signature || signature->size() != kSignatureSize)
        throw UpdateError(QStringLiteral("the feed's signature line is malformed"));

    const Key key = publicKey(publicKeyBase64);
    if (!key) throw UpdateError(QStringLiteral("the feed's public key is not an Ed25519 key"));
    // Everything before the signature line, including its final newline, is both what was signed
    // and what is returned.
    const QByteArray content = signedFeed.first(start);
    Context context(EVP_MD_CTX_new());
    // Ed25519 is used one-shot: the digest argument is null and the whole content goes to
    // EVP_DigestVerify in a single call.
    const bool valid =
        context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), bytes(*signature), size_t(signature->size()),
                         bytes(content), size_t(content.size())) == 1;
    if (!valid)
        throw UpdateError(
            QStringLiteral("the feed's signature does not match: the feed was altered or signed "
                           "with another key"));
    return content;
}

// The private key is parsed first, so a bad key fails before any work is done on the feed.
QByteArray signFeed(const QByteArray& feed, const QByteArray& privateKeyPem) {
    const Key key = privateKey(privateKeyPem);
    const qsizetype oldSignature = signatureLineStart(feed);
    // Re-signing a signed feed replaces its line instead of stacking a second one, because the old
    // line is cut off before signing.
    QByteArray content = oldSignature < 0 ? feed : feed.first(oldSignature);
    // The added newline makes the signature line start a line, as signatureLineStart requires; an
    // empty feed stays empty and its marker then sits at offset 0.
    if (!content.isEmpty() && !content.endsWith('\n')) content.append('\n');

    QByteArray signature(kSignatureSize, '\0');
    size_t size = size_t(signature.size());
    Context context(EVP_MD_CTX_new());
    const bool signedOk =
        context && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       bytes(content), size_t(content.size())) == 1;
    if (!signedOk) throw UpdateError(QStringLiteral("the feed could not be signed"));
    // The signed bytes end exactly where the marker begins, so verifiedFeedContent later cuts out
    // the same content.
    return content + kMarker + signature.toBase64() + kEnd + '\n';
}

// Both halves come from one generated key: the private half as unencrypted PEM and the public half
// as raw bytes in base64.
FeedKeyPair generateFeedKeyPair() {
    std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* generated = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &generated) != 1)
        throw UpdateError(QStringLiteral("no key pair could be generated"));
    const Key key(generated);
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw UpdateError(QStringLiteral("the private key could not be written"));
    char* data = nullptr;
    // The memory BIO still owns data; the QByteArray copies it before the BIO is freed at the end
    // of the scope.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return FeedKeyPair{.privateKeyPem = QByteArray(data, length),
                       .publicKeyBase64 = rawPublicKeyBase64(key.get())};
}

bool isValidPublicKey(const QByteArray& publicKeyBase64) {
    return publicKey(publicKeyBase64) != nullptr;
}

}  // namespace updater
