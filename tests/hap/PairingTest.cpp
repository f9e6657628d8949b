// The pairing state machines and the pairing store alone.

#include "HapTestSupport.h"
#include "hap/Pairing.h"

#include <sys/stat.h>

#include <fstream>

using namespace hap;
using namespace hap::detail;
using haptest::Controller;
using haptest::DeviceFixture;

namespace {

// Pair-setup M1 is state 1 and a method byte; the tests below send 0 and 1 as setup methods and 2
// as a method pair-setup must refuse.
Bytes m1(std::uint8_t method = 0) {
    return Tlv8().addByte(tlv::State, 1).addByte(tlv::Method, method).encode();
}

// A random 384-byte public key and a proof of 64 bytes of 1 cannot match the setup code, so after
// a good M1 this counts as a wrong code.
Bytes wrongM3() {
    return Tlv8()
        .addByte(tlv::State, 3)
        .add(tlv::PublicKey, crypto::randomBytes(384))
        .add(tlv::Proof, Bytes(64, 1))
        .encode();
}

// State and error of a reply (error 0 for none).
std::pair<int, int> outcome(const Bytes& reply) {
    // An undecodable reply gives (-1, -1), which never equals an expected pair; a reply without a
    // state reads as state 0.
    const auto tlv = Tlv8::decode(reply);
    if (!tlv) return {-1, -1};
    return {tlv->byte(tlv::State).value_or(0), tlv->byte(tlv::Error).value_or(0)};
}

// Permission bits only; when stat fails every bit is set, so a missing file never matches 0600.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : ~0u;
}

// A store already paired with one admin controller: pair-setup is then unavailable, and
// pair-verify and pairings requests succeed for that admin.
struct Pairings : DeviceFixture {
    Controller admin;
    Pairings() { store.put({admin.id, admin.key.publicKey, true}); }
};

}  // namespace

TEST(PairSetup, StartsWithSaltAndKeyForBothMethods) {
    DeviceFixture f;
    PairingGate gate;
    // Each loop body builds and destroys its own PairSetup, so connection 1 holds the gate only
    // while that object lives, and the gate is empty after the loop.
    for (std::uint8_t method : {0, 1}) {
        PairSetup setup(f.store, haptest::kCode, gate, 1);
        const auto reply = Tlv8::decode(setup.handle(m1(method)));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->byte(tlv::State), 2);
        // M2 carries a 384-byte public key and a 16-byte salt for either method.
        EXPECT_EQ(reply->find(tlv::PublicKey)->size(), 384u);
        EXPECT_EQ(reply->find(tlv::Salt)->size(), 16u);
        EXPECT_EQ(gate.owner, 1u);
    }
    EXPECT_FALSE(gate.owner);
}

TEST(PairSetup, RequestsOutOfOrderAreRefused) {
    DeviceFixture f;
    PairingGate gate;
    // Each bad request gets the next state's number with an Unknown error and leaves the gate
    // free; "not TLV" is bytes 6, 9, which declare a 9-byte value with nothing after it.
    struct Case {
        const char* name;
        Bytes request;
        std::pair<int, int> expected;
    } cases[] = {
        {"pair-verify method", m1(2), {2, tlv::Unknown}},
        {"M3 first", wrongM3(), {4, tlv::Unknown}},
        {"M5 first",
         Tlv8().addByte(tlv::State, 5).add(tlv::EncryptedData, Bytes(40)).encode(),
         {6, tlv::Unknown}},
        {"no state", Tlv8().addByte(tlv::Method, 0).encode(), {2, tlv::Unknown}},
        {"not TLV", Bytes{6, 9}, {2, tlv::Unknown}},
    };
    for (const auto& c : cases) {
        // A fresh PairSetup per case, so no case's state carries into the next.
        PairSetup setup(f.store, haptest::kCode, gate, 1);
        EXPECT_EQ(outcome(setup.handle(c.request)), c.expected) << c.name;
        EXPECT_FALSE(gate.owner) << c.name;
    }
}

TEST(PairSetup, SecondControllerIsBusyUntilTheFirstEnds) {
    DeviceFixture f;
    PairingGate gate;
    // Held by unique_ptr so it can be destroyed mid-test, as happens when its connection closes.
    auto first = std::make_unique<PairSetup>(f.store, haptest::kCode, gate, 1);
    PairSetup second(f.store, haptest::kCode, gate, 2);
    EXPECT_EQ(outcome(first->handle(m1())).second, 0);
    // While connection 1 owns the gate, connection 2 gets state 2 with Busy.
    EXPECT_EQ(outcome(second.handle(m1())), std::pair(2, int(tlv::Busy)));
    first.reset();  // its connection closed
    EXPECT_EQ(outcome(second.handle(m1())).second, 0);
}

// The count lives in the pairing store's file: a rebuilt server (a new store
// object on the same file) and a restarted program go on refusing.
TEST(PairSetup, WrongSetupCodesCountInTheStoreUpToTheLimit) {
    DeviceFixture f;
    PairingGate gate;
    PairSetup setup(f.store, haptest::kCode, gate, 1);
    // The same setup object is reused each round, so a fresh M1 restarts it after every failed M3,
    // and each failure leaves the gate free.
    for (unsigned i = 0; i < kMaxFailedAttempts; ++i) {
        ASSERT_EQ(outcome(setup.handle(m1())).second, 0) << i;
        ASSERT_EQ(outcome(setup.handle(wrongM3())), std::pair(4, int(tlv::Authentication))) << i;
        ASSERT_FALSE(gate.owner);
    }
    // Once kMaxFailedAttempts wrong codes are counted, even M1 is refused with MaxTries.
    EXPECT_EQ(outcome(setup.handle(m1())), std::pair(2, int(tlv::MaxTries)));
    EXPECT_FALSE(gate.owner);

    // A new PairingStore and Store on the same file read the count back, and a new gate and
    // connection id still hit the limit.
    PairingStore file(f.pairingStore->path());
    Store rebuilt(file);
    std::string error;
    ASSERT_TRUE(rebuilt.load(error)) << error;
    EXPECT_EQ(rebuilt.failedPairSetups(), kMaxFailedAttempts);
    PairingGate rebuiltGate;
    PairSetup again(rebuilt, haptest::kCode, rebuiltGate, 2);
    EXPECT_EQ(outcome(again.handle(m1())), std::pair(2, int(tlv::MaxTries)));

    // A reset of the accessory starts the count again.
    ASSERT_TRUE(rebuilt.removeAll());
    EXPECT_EQ(outcome(again.handle(m1())).second, 0);
}

TEST(PairingStoreFile, FailedPairSetupsEndWithASuccessfulPairing) {
    DeviceFixture f;
    // Two failures noted, then a successful pairBySetup sets the count back to 0 and keeps the
    // pairing.
    ASSERT_TRUE(f.store.noteFailedPairSetup());
    ASSERT_TRUE(f.store.noteFailedPairSetup());
    EXPECT_EQ(f.store.failedPairSetups(), 2u);
    ASSERT_TRUE(f.store.pairBySetup({"c", Bytes(32, 1), true}));
    EXPECT_EQ(f.store.failedPairSetups(), 0u);
    EXPECT_TRUE(f.store.find("c"));
}

TEST(PairingStoreFile, FileWithoutTheCountReadsAsNoFailures) {
    haptest::TempDir dir;
    const auto path = dir.path / "homekit.json";
    // A hand-written store file with a 64-character private key and no failed-attempt field; it
    // loads, keeps its device id and reads the count as 0.
    std::ofstream(path) << R"({"deviceId":"0A:1B:2C:3D:4E:5F","privateKey":")"
                        << std::string(64, 'a')
                        << R"(","configNumber":3,"databaseHash":"h","pairings":[]})";
    PairingStore file(path.string());
    Store store(file);
    std::string error;
    ASSERT_TRUE(store.load(error)) << error;
    EXPECT_EQ(store.deviceId(), "0A:1B:2C:3D:4E:5F");
    EXPECT_EQ(store.failedPairSetups(), 0u);
}

TEST(PairSetup, PairedAccessoryIsUnavailable) {
    Pairings f;
    PairingGate gate;
    PairSetup setup(f.store, haptest::kCode, gate, 1);
    // With an admin already paired, M1 is answered at state 2 with Unavailable instead of starting
    // setup.
    EXPECT_EQ(outcome(setup.handle(m1())), std::pair(2, int(tlv::Unavailable)));
}

TEST(PairVerify, KnownControllerGetsSessionKeys) {
    Pairings f;
    PairVerify verify(f.store);
    // M1 goes through verify.handle to get M2, which the controller checks before building M3.
    const Bytes m3 = f.admin.verifyM3(verify.handle(f.admin.verifyM1()), f.store);
    EXPECT_EQ(outcome(verify.handle(m3)), std::pair(4, 0));
    // takeKeys hands the keys over once; the second call returns nothing.
    const auto keys = verify.takeKeys();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->controller, f.admin.id);
    // Both sides derive the same read and write keys from the shared secret.
    EXPECT_EQ(keys->readKey, f.admin.readKey());
    EXPECT_EQ(keys->writeKey, f.admin.writeKey());
    EXPECT_FALSE(verify.takeKeys());
}

TEST(PairVerify, StrangersAndForgedSignaturesAreRefused) {
    Pairings f;
    Controller stranger;
    stranger.id = "stranger";
    const auto other = crypto::Ed25519Key::generate();
    struct Case {
        const char* name;
        Controller* controller;
        const crypto::Ed25519Key* signer;
    } cases[] = {{"unknown controller", &stranger, nullptr}, {"forged", &f.admin, &other}};
    for (const auto& c : cases) {
        PairVerify verify(f.store);
        const Bytes m3 =
            c.controller->verifyM3(verify.handle(c.controller->verifyM1()), f.store, c.signer);
        EXPECT_EQ(outcome(verify.handle(m3)), std::pair(4, int(tlv::Authentication))) << c.name;
        EXPECT_FALSE(verify.takeKeys()) << c.name;
    }
    // M3 with no M1 before it is refused at state 4 with Unknown.
    PairVerify early(f.store);
    EXPECT_EQ(outcome(early.handle(Tlv8().addByte(tlv::State, 3).encode())),
              std::pair(4, int(tlv::Unknown)));
}

TEST(PairingsRequests, AdminAddsListsAndRemoves) {
    Pairings f;
    const auto guestKey = crypto::Ed25519Key::generate();
    // Add-pairing request: state 1, method 3, identifier, public key and a permissions byte.
    auto add = [&](const std::string& id, const Bytes& key, std::uint8_t permissions) {
        return Tlv8()
            .addByte(tlv::State, 1)
            .addByte(tlv::Method, 3)
            .add(tlv::Identifier, id)
            .add(tlv::PublicKey, key)
            .addByte(tlv::Permissions, permissions)
            .encode();
    };
    EXPECT_EQ(
        outcome(handlePairings(add("guest", guestKey.publicKey, 0), f.store, f.admin.id).body),
        std::pair(2, 0));
    // The same controller with another key is refused; with its key it updates.
    EXPECT_EQ(
        outcome(handlePairings(add("guest", f.admin.key.publicKey, 0), f.store, f.admin.id).body),
        std::pair(2, int(tlv::Unknown)));

    // Method 5 lists pairings; the ids come back in the order they were added, admin first.
    const auto list =
        Tlv8::decode(handlePairings(Tlv8().addByte(tlv::State, 1).addByte(tlv::Method, 5).encode(),
                                    f.store, f.admin.id)
                         .body);
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    // Only Identifier items are collected; other items in the list are skipped.
    for (const auto& item : list->items())
        if (item.type == tlv::Identifier) ids.emplace_back(item.value.begin(), item.value.end());
    EXPECT_EQ(ids, (std::vector<std::string>{f.admin.id, "guest"}));

    // A non-admin may not manage pairings.
    EXPECT_EQ(outcome(handlePairings(add("x", guestKey.publicKey, 1), f.store, "guest").body),
              std::pair(2, int(tlv::Authentication)));

    // Remove request: state 1, method 4 and the identifier.
    const auto remove = [&](const std::string& id) {
        return Tlv8()
            .addByte(tlv::State, 1)
            .addByte(tlv::Method, 4)
            .add(tlv::Identifier, id)
            .encode();
    };
    auto result = handlePairings(remove("guest"), f.store, f.admin.id);
    EXPECT_EQ(result.removed, std::vector<std::string>{"guest"});
    EXPECT_FALSE(f.store.find("guest"));

    // Removing the last admin leaves no pairing behind.
    handlePairings(add("guest", guestKey.publicKey, 0), f.store, f.admin.id);
    result = handlePairings(remove(f.admin.id), f.store, f.admin.id);
    // removed lists the admin first and then guest.
    EXPECT_EQ(result.removed, (std::vector<std::string>{f.admin.id, "guest"}));
    EXPECT_FALSE(f.store.paired());
}

TEST(PairingsRequests, PairingsAreLimited) {
    Pairings f;
    // The fixture's admin already holds one slot, so additions c1 to c(kMaxPairings-1) succeed and
    // the last step, which would make kMaxPairings + 1, gets MaxPeers.
    for (std::size_t i = 1; i <= kMaxPairings; ++i) {
        const Bytes request = Tlv8()
                                  .addByte(tlv::State, 1)
                                  .addByte(tlv::Method, 3)
                                  .add(tlv::Identifier, "c" + std::to_string(i))
                                  .add(tlv::PublicKey, crypto::randomBytes(32))
                                  .addByte(tlv::Permissions, 0)
                                  .encode();
        const auto expected = i < kMaxPairings ? std::pair(2, 0) : std::pair(2, int(tlv::MaxPeers));
        EXPECT_EQ(outcome(handlePairings(request, f.store, f.admin.id).body), expected) << i;
    }
}

TEST(PairingStoreFile, KeepsIdentityAndPairingsPrivately) {
    DeviceFixture f;
    const auto path = f.dir.path / "homekit.json";
    // The file the fixture created is mode 0600; a second store on it reads back the same device
    // id, signing key and admin pairing.
    EXPECT_EQ(modeOf(path), 0600u);
    ASSERT_TRUE(f.store.put({"c", Bytes(32, 1), true}));

    PairingStore again(path.string());
    Store reread(again);
    std::string error;
    ASSERT_TRUE(reread.load(error));
    EXPECT_EQ(reread.deviceId(), f.store.deviceId());
    EXPECT_EQ(reread.key().publicKey, f.store.key().publicKey);
    ASSERT_TRUE(reread.find("c"));
    EXPECT_TRUE(reread.find("c")->admin);
}

// The damaged copy may still hold the private key: it stays the owner's alone,
// whatever mode the damaged file had.
TEST(PairingStoreFile, DamagedFileIsMovedAsideAndTheAccessoryIsUnpaired) {
    haptest::TempDir dir;
    const auto path = dir.path / "homekit.json";
    // Three damaged shapes, each made readable by others first: not JSON, JSON missing fields, and
    // a JSON array.
    for (const char* content : {"{not json", "{\"deviceId\":\"x\"}", "[]"}) {
        std::ofstream(path) << content;
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        PairingStore file(path.string());
        Store store(file);
        std::string error;
        ASSERT_TRUE(store.load(error)) << content;
        EXPECT_FALSE(store.paired());
        // Loading still succeeds with an unpaired store and a fresh 17-character device id, the
        // length of "0A:1B:2C:3D:4E:5F".
        EXPECT_EQ(store.deviceId().size(), 17u);
        std::ifstream aside(path.string() + ".damaged");
        std::string kept((std::istreambuf_iterator<char>(aside)), {});
        // The original bytes are kept unchanged beside the file as .damaged.
        EXPECT_EQ(kept, content);
        EXPECT_EQ(modeOf(path.string() + ".damaged"), 0600u) << content;
        EXPECT_EQ(modeOf(path), 0600u) << content;
    }
}

TEST(PairingStoreFile, FilesOthersCanReadAreNarrowedWhenLoaded) {
    haptest::TempDir dir;
    const auto path = dir.path / "homekit.json";
    const std::string damaged = path.string() + ".damaged";
    std::string deviceId;
    {
        PairingStore file(path.string());
        Store store(file);
        std::string error;
        ASSERT_TRUE(store.load(error)) << error;
        deviceId = store.deviceId();
    }
    std::ofstream(damaged) << "{not json";
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // A valid store and an unparsable .damaged copy are loosened to 0644 and 0664 before loading;
    // loading narrows both back to 0600.
    ASSERT_EQ(::chmod(damaged.c_str(), 0664), 0);

    PairingStore file(path.string());
    Store store(file);
    std::string error;
    ASSERT_TRUE(store.load(error)) << error;
    EXPECT_EQ(store.deviceId(), deviceId);  // read, not replaced
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(damaged), 0600u);
}

// Only the store's own leftovers go: its name, ".tmp-" and six letters or
// digits, regular files in its folder. A user's copies beside it stay.
TEST(PairingStoreFile, TemporariesACrashLeftAreRemovedWhenLoaded) {
    haptest::TempDir dir;
    const auto path = dir.path / "homekit.json";
    // Each case names a file and whether loading should delete it: five or seven characters after
    // ".tmp-", a dash or dot among them, or a missing dash all keep the file.
    struct Case {
        const char* name;
        bool removed;
    } cases[] = {
        {"homekit.json.tmp-a1B2c3", true},  {"homekit.json.tmp-ZZZZZZ", true},
        {"homekit.json.backup", false},     {"homekit.json.orig01", false},
        {"homekit.json.ZZZZZZ", false},     {"homekit.json.damaged", false},
        {"homekit.json.tmp-a1B2c", false},  {"homekit.json.tmp-a1B2c3d", false},
        {"homekit.json.tmp-a1-2c3", false}, {"homekit.json.tmp-a1B2c.", false},
        {"homekit.json.tmpXa1B2c3", false}, {"homekit.jsontmp-a1B2c3", false},
        {"other.json.tmp-a1B2c3", false},
    };
    for (const auto& c : cases) std::ofstream(dir.path / c.name) << "{}";
    // A folder and a symlink with matching names test the regular-file rule on its own.
    std::filesystem::create_directory(dir.path / "homekit.json.tmp-Folder");
    std::filesystem::create_symlink(dir.path / "homekit.json.backup",
                                    dir.path / "homekit.json.tmp-Link00");

    PairingStore file(path.string());
    Store store(file);
    std::string error;
    ASSERT_TRUE(store.load(error)) << error;
    for (const auto& c : cases)
        EXPECT_EQ(std::filesystem::exists(dir.path / c.name), !c.removed) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "homekit.json.tmp-Folder"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path / "homekit.json.tmp-Link00"));
}

TEST(PairingStoreFile, ConfigurationNumberFollowsTheDatabase) {
    DeviceFixture f;
    std::string error;
    // The number changes only when the database hash differs from the last: "a" gives 1, "a" again
    // keeps 1, "b" gives 2, and a reread store sees 2.
    ASSERT_TRUE(f.store.noteDatabase("a", error));
    EXPECT_EQ(f.store.configNumber(), 1u);  // the first database
    ASSERT_TRUE(f.store.noteDatabase("a", error));
    EXPECT_EQ(f.store.configNumber(), 1u);
    ASSERT_TRUE(f.store.noteDatabase("b", error));
    EXPECT_EQ(f.store.configNumber(), 2u);

    PairingStore again((f.dir.path / "homekit.json").string());
    Store reread(again);
    ASSERT_TRUE(reread.load(error));
    EXPECT_EQ(reread.configNumber(), 2u);
}

TEST(PairingStoreFile, UnwritableFolderFailsWithTheReason) {
    // The folder does not exist, so loading fails and the error names the path.
    PairingStore file("/nonexistent-folder/homekit.json");
    Store store(file);
    std::string error;
    EXPECT_FALSE(store.load(error));
    EXPECT_NE(error.find("/nonexistent-folder/homekit.json"), std::string::npos) << error;
}
