#pragma once
// Ed25519 signatures of update feeds (OpenSSL). A signed feed is the feed's
// bytes followed by one last line
//
//   <!-- ed25519-signature: BASE64 -->
//
// whose signature covers every byte before that line, so the feed stays a
// valid XML document and is published as one file. Keys: the public key is the
// raw 32 bytes in base64 (what programs are built with); the private key is a
// PEM file (PKCS #8) that only the release process holds.

#include <QByteArray>

namespace updater {

// The feed without its signature line once the signature checks out against the
// public key (base64). Throws UpdateError when the feed carries no signature
// line, the line is malformed, the key is not an Ed25519 public key, or the
// signature does not match.
QByteArray verifiedFeedContent(const QByteArray& signedFeed, const QByteArray& publicKeyBase64);

// The feed with a signature line made with the PEM private key; a signature line
// the feed already ends with is replaced. Throws UpdateError on a bad key.
QByteArray signFeed(const QByteArray& feed, const QByteArray& privateKeyPem);

struct FeedKeyPair {
    QByteArray privateKeyPem;
    QByteArray publicKeyBase64;
};

FeedKeyPair generateFeedKeyPair();

// Whether the text is a usable public key (base64 of 32 bytes).
bool isValidPublicKey(const QByteArray& publicKeyBase64);

}  // namespace updater
