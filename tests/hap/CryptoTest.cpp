// The primitives against published vectors: SRP-6a with the 3072-bit group and
// SHA-512 (the vector Apple publishes for HomeKit pairing, built on
// RFC 5054's parameters), ChaCha20-Poly1305 (RFC 8439 2.8.2), Ed25519
// (RFC 8032 7.1 test 1), X25519 (RFC 7748 6.1), HKDF with RFC 5869's first
// inputs and SHA-512.

#include "hap/Crypto.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

using namespace hap::crypto;

namespace {

// Whitespace is stripped, then digits are read in pairs. An odd trailing digit is dropped, and
// stoul throws on a pair that is not hex.
Bytes hex(std::string text) {
    std::erase_if(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Copies the characters as bytes, with no terminating zero.
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace

// A fixed salt and a fixed private value make the verifier and public key B reproducible against
// the vector.
TEST(Srp, PublishedVector) {
    const Bytes salt = hex("BEB25379 D1A8581E B5A72767 3A2441EE");
    const Bytes b = hex("E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20");
    SrpServer srp("alice", "password123", salt, b);

    EXPECT_EQ(srp.verifier(), hex(R"(
        9B5E0617 01EA7AEB 39CF6E35 19655A85 3CF94C75 CAF2555E F1FAF759 BB79CB47
        7014E04A 88D68FFC 05323891 D4C205B8 DE81C2F2 03D8FAD1 B24D2C10 9737F1BE
        BBD71F91 2447C4A0 3C26B9FA D8EDB3E7 80778E30 2529ED1E E138CCFC 36D4BA31
        3CC48B14 EA8C22A0 186B222E 655F2DF5 603FD75D F76B3B08 FF895006 9ADD03A7
        54EE4AE8 8587CCE1 BFDE3679 4DBAE459 2B7B904F 442B041C B17AEBAD 1E3AEBE3
        CBE99DE6 5F4BB1FA 00B0E7AF 06863DB5 3B02254E C66E781E 3B62A821 2C86BEB0
        D50B5BA6 D0B478D8 C4E9BBCE C2176532 6FBD1405 8D2BBDE2 C33045F0 3873E539
        48D78B79 4F0790E4 8C36AED6 E880F557 427B2FC0 6DB5E1E2 E1D7E661 AC482D18
        E528D729 5EF74372 95FF1A72 D4027717 13F16876 DD050AE5 B7AD53CC B90855C9
        39566483 58ADFD96 6422F524 98732D68 D1D7FBEF 10D78034 AB8DCB6F 0FCF885C
        C2B2EA2C 3E6AC866 09EA058A 9DA8CC63 531DC915 414DF568 B09482DD AC1954DE
        C7EB714F 6FF7D44C D5B86F6B D1158109 30637C01 D0F6013B C9740FA2 C633BA89)"));
    EXPECT_EQ(srp.publicKey(), hex(R"(
        40F57088 A482D4C7 733384FE 0D301FDD CA9080AD 7D4F6FDF 09A01006 C3CB6D56
        2E41639A E8FA21DE 3B5DBA75 85B27558 9BDB2798 63C56280 7B2B9908 3CD1429C
        DBE89E25 BFBD7E3C AD3173B2 E3C5A0B1 74DA6D53 91E6A06E 465F037A 40062548
        39A56BF7 6DA84B1C 94E0AE20 8576156F E5C140A4 BA4FFC9E 38C3B07B 88845FC6
        F7DDDA93 381FE0CA 6084C4CD 2D336E54 51C464CC B6EC65E7 D16E548A 273E8262
        84AF2559 B6264274 215960FF F47BDD63 D3AFF064 D6137AF7 69661C9D 4FEE4738
        2603C88E AA098058 1D077584 61B777E4 356DDA58 35198B51 FEEA308D 70F75450
        B71675C0 8C7D8302 FD7539DD 1FF2A11C B4258AA7 0D234436 AA42B6A0 615F3F91
        5D55CC3B 966B2716 B36E4D1A 06CE5E5D 2EA3BEE5 A1270E87 51DA45B6 0B997B0F
        FDB0F996 2FEE4F03 BEE780BA 0A845B1D 92714217 83AE6601 A61EA2E3 42E4F2E8
        BC935A40 9EAD19F2 21BD1B74 E2964DD1 9FC845F6 0EFC0933 8B60B6B2 56D8CAC8
        89CCA306 CC370A0B 18C8B886 E95DA0AF 5235FEF4 393020D2 B7F30569 04759042)"));

    const Bytes A = hex(R"(
        FAB6F5D2 615D1E32 3512E799 1CC37443 F487DA60 4CA8C923 0FCB04E5 41DCE628
        0B27CA46 80B0374F 179DC3BD C7553FE6 2459798C 701AD864 A91390A2 8C93B644
        ADBF9C00 745B942B 79F9012A 21B9B787 82319D83 A1F83628 66FBD6F4 6BFC0DDB
        2E1AB6E4 B45A9906 B82E37F0 5D6F97F6 A3EB6E18 2079759C 4F684783 7B62321A
        C1B4FA68 641FCB4B B98DD697 A0C73641 385F4BAB 25B79358 4CC39FC8 D48D4BD8
        67A9A3C1 0F8EA121 70268E34 FE3BBE6F F89998D6 0DA2F3E4 283CBEC1 393D52AF
        724A5723 0C604E9F BCE583D7 613E6BFF D67596AD 121A8707 EEC46944 95703368
        6A155F64 4D5C5863 B48F61BD BF19A53E AB6DAD0A 186B8C15 2E5F5D8C AD4B0EF8
        AA4EA500 8834C3CD 342E5E0F 167AD045 92CD8BD2 79639398 EF9E114D FAAAB919
        E14E8509 89224DDD 98576D79 385D2210 902E9F9B 1F2D86CF A47EE244 635465F7
        1058421A 0184BE51 DD10CC9D 079E6F16 04E7AA9B 7CF7883C 7D4CE12B 06EBE160
        81E23F27 A231D184 32D7D1BB 55C28AE2 1FFCF005 F57528D1 5A88881B B3BBB7FE)");
    // No proof from the vector's client: the check fails, the numbers are there.
    EXPECT_FALSE(srp.verifyClient(A, Bytes(64, 0)));
    // A failed proof check leaves no session key. The scrambler and premaster secret are still
    // computed from A, so they can be checked after it.
    EXPECT_TRUE(srp.sessionKey().empty());
    EXPECT_EQ(srp.scrambler(), hex(R"(
        03AE5F3C 3FA9EFF1 A50D7DBB 8D2F60A1 EA66EA71 2D50AE97 6EE34641 A1CD0E51
        C4683DA3 83E8595D 6CB56A15 D5FBC754 3E07FBDD D316217E 01A391A1 8EF06DFF)"));
    const Bytes S = srp.premasterSecret();
    EXPECT_EQ(S, hex(R"(
        F1036FEC D017C823 9C0D5AF7 E0FCF0D4 08B009E3 6411618A 60B23AAB BFC38339
        72682312 14BAACDC 94CA1C53 F442FB51 C1B027C3 18AE238E 16414D60 D1881B66
        486ADE10 ED02BA33 D098F6CE 9BCF1BB0 C46CA2C4 7F2F174C 59A9C61E 2560899B
        83EF6113 1E6FB30B 714F4E43 B735C9FE 6080477C 1B83E409 3E4D456B 9BCA492C
        F9339D45 BC42E67C E6C02C24 3E49F5DA 42A869EC 855780E8 4207B8A1 EA6501C4
        78AAC0DF D3D22614 F531A00D 826B7954 AE8B14A9 85A42931 5E6DD366 4CF47181
        496A9432 9CDE8005 CAE63C2F 9CA4969B FE840019 24037C44 6559BDBB 9DB9D4DD
        142FBCD7 5EEF2E16 2C843065 D99E8F05 762C4DB7 ABD9DB20 3D41AC85 A58C05BD
        4E2DBF82 2A934523 D54E0653 D376CE8B 56DCB452 7DDDC1B9 94DC7509 463A7468
        D7F02B1B EB168571 4CE1DD1E 71808A13 7F788847 B7C6B7BF A1364474 B3B7E894
        78954F6A 8E68D45B 85A88E4E BFEC1336 8EC0891C 3BC86CF5 00978801 78D86135
        E7287234 58538858 D715B7B2 47406222 C1019F53 603F0169 52D49710 0858824C)"));
    EXPECT_EQ(sha512(S), hex(R"(
        5CBC219D B052138E E1148C71 CD449896 3D682549 CE91CA24 F098468F 06015BEB
        6AF245C2 093F98C3 651BCA83 AB8CAB2B 580BBF02 184FEFDF 26142F73 DF95AC50)"));
}

// Candidate client keys: empty, a single zero byte, 384 zero bytes, the 384-byte group modulus N
// itself (zero modulo N), and 385 bytes, longer than N. Each must fail verification and leave no
// server proof.
TEST(Srp, RefusesDegenerateClientKeys) {
    SrpServer srp("Pair-Setup", "031-45-154", randomBytes(16));
    const Bytes N = hex(
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
        "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
        "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA4836"
        "1C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804"
        "F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6"
        "955817183995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64"
        "ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7ABF5AE8CDB0933D71E8C94E04A25619DCEE3D226"
        "1AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
        "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF");
    for (const Bytes& A : {Bytes{}, Bytes{0}, Bytes(384, 0), N, Bytes(385, 1)}) {
        EXPECT_FALSE(srp.verifyClient(A, Bytes(64, 0)));
        EXPECT_TRUE(srp.serverProof().empty());
    }
}

// The key is the bytes 0x80 to 0x9F. The expected output is the cipher text followed by the
// 16-byte tag.
TEST(ChaCha20Poly1305, Rfc8439Vector) {
    Bytes key;
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<std::uint8_t>(0x80 + i));
    const Bytes nonce = hex("07000000 40414243 44454647");
    const Bytes aad = hex("50515253 c0c1c2c3 c4c5c6c7");
    const Bytes plain = bytes(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.");
    const Bytes expected = hex(R"(
        d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69
        da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594
        5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116
        1ae10b594f09e26a7e902ecbd0600691)");
    EXPECT_EQ(seal(key, nonce, aad, plain), expected);
    EXPECT_EQ(open(key, nonce, aad, expected), plain);

    // Any changed byte of text, tag, additional data or nonce is refused.
    Bytes tampered = expected;
    tampered[5] ^= 1;
    EXPECT_FALSE(open(key, nonce, aad, tampered));
    tampered = expected;
    tampered.back() ^= 0x80;
    EXPECT_FALSE(open(key, nonce, aad, tampered));
    // Empty additional data, a nonce whose last byte differs, and 15 bytes (shorter than a tag)
    // are all refused.
    EXPECT_FALSE(open(key, nonce, Bytes{}, expected));
    EXPECT_FALSE(open(key, hex("07000000 40414243 44454648"), aad, expected));
    EXPECT_FALSE(open(key, nonce, aad, Bytes(15, 0)));
}

// A session's cipher is set up once: each message, whatever came before it on
// the same object (other lengths, a refused frame), seals and opens exactly as a
// cipher of its own would.
TEST(ChaCha20Poly1305, OneCipherForManyMessages) {
    // The same writer and reader objects serve every message. Each message has its own counter
    // nonce, and its two-byte little-endian length as additional data, the way a frame header
    // carries it.
    const Bytes key(32, 0x42);
    Aead writer(key), reader(key);
    const std::vector<Bytes> plains = {bytes("GET /characteristics?id=1.10 HTTP/1.1\r\n\r\n"),
                                       Bytes{}, Bytes(1024, 0x17), bytes("x")};
    for (std::uint64_t counter = 0; counter < plains.size(); ++counter) {
        const auto n = nonce(counter);
        const std::uint8_t aad[2] = {static_cast<std::uint8_t>(plains[counter].size() & 0xFF),
                                     static_cast<std::uint8_t>(plains[counter].size() >> 8)};
        // Starting `out` with 0xAA checks that seal appends after existing bytes instead of
        // overwriting them.
        Bytes out = {0xAA};  // sealing appends
        writer.seal(n, aad, plains[counter], out);
        EXPECT_EQ(out.front(), 0xAA);
        const Bytes sealed(out.begin() + 1, out.end());
        EXPECT_EQ(sealed, seal(key, n, aad, plains[counter])) << counter;
        Bytes tampered = sealed;
        tampered.back() ^= 1;
        // The tampered frame is refused first, on the same reader. The genuine one must still open
        // afterwards, so a failure leaves the reader usable.
        EXPECT_FALSE(reader.open(n, aad, tampered)) << counter;
        EXPECT_EQ(reader.open(n, aad, sealed), plains[counter]) << counter;
    }
}

// A label nonce is four zero bytes followed by the eight label bytes. A counter nonce is four zero
// bytes followed by the counter as eight little-endian bytes, so 0x0102 gives 02 01 then zeros.
TEST(ChaCha20Poly1305, HomeKitNonces) {
    const auto label = nonce("PS-Msg05");
    EXPECT_EQ(Bytes(label.begin(), label.end()), hex("00000000 50532d4d 73673035"));
    const auto counter = nonce(std::uint64_t{0x0102});
    EXPECT_EQ(Bytes(counter.begin(), counter.end()), hex("00000000 02010000 00000000"));
}

TEST(Hkdf, Rfc5869InputsWithSha512) {
    // RFC 5869 test case 1's key, salt and info; the output for SHA-512 as
    // Node's independent implementation gives it.
    const Bytes key(22, 0x0b);
    const Bytes salt = hex("000102030405060708090a0b0c");
    const Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
    const std::string_view s(reinterpret_cast<const char*>(salt.data()), salt.size());
    const std::string_view i(reinterpret_cast<const char*>(info.data()), info.size());
    // Asks for 42 bytes of output.
    EXPECT_EQ(hkdfSha512(key, s, i, 42),
              hex("832390086cda71fb47625bb5ceb168e4c8e26a1a16ed34d9fc7fe92c1481579338da362cb8d9f925"
                  "d7cb"));
}

TEST(Ed25519, Rfc8032Test1) {
    const auto key = Ed25519Key::fromSeed(
        hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->publicKey,
              hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    // The signature is over the empty message.
    const Bytes signature = key->sign(Bytes{});
    EXPECT_EQ(signature, hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                             "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
    // Verification fails for another message, an all-zero signature or a 31-byte public key.
    // fromSeed refuses a 31-byte seed.
    EXPECT_TRUE(ed25519Verify(key->publicKey, Bytes{}, signature));
    EXPECT_FALSE(ed25519Verify(key->publicKey, Bytes{1}, signature));
    EXPECT_FALSE(ed25519Verify(key->publicKey, Bytes{}, Bytes(64, 0)));
    EXPECT_FALSE(ed25519Verify(Bytes(31, 0), Bytes{}, signature));
    EXPECT_FALSE(Ed25519Key::fromSeed(Bytes(31, 0)));
}

// Both sides, each using its own private key and the other's public key, must reach the same
// shared secret.
TEST(X25519, Rfc7748SharedSecret) {
    const auto alice = X25519Key::fromPrivate(
        hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bob = X25519Key::fromPrivate(
        hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    ASSERT_TRUE(alice && bob);
    EXPECT_EQ(alice->publicKey,
              hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    const Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(alice->sharedSecret(bob->publicKey), shared);
    EXPECT_EQ(bob->sharedSecret(alice->publicKey), shared);
    // A low-order point gives the all-zero secret and is refused.
    EXPECT_FALSE(alice->sharedSecret(Bytes(32, 0)));
    // A 16-byte public key, the wrong length, is refused as well.
    EXPECT_FALSE(alice->sharedSecret(Bytes(16, 9)));
}
