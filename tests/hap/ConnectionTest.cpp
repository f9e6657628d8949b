// The request path of one connection without sockets: plain requests before
// pair-verify, then encrypted frames; the accessory database and the
// characteristics behind it.

#include "HapTestSupport.h"

using namespace hap;
using namespace hap::detail;
using haptest::Controller;
using haptest::parseReplies;
using haptest::Reply;
using haptest::request;
using haptest::text;
using json = nlohmann::json;

namespace {

// A host whose store already knows the test controller, with one connection (numbered 7) on it.
// `out` and `in` are the frame counters handed to the seal and open helpers for the
// controller-to-accessory and accessory-to-controller directions.
struct Session : haptest::Host {
    Controller controller;
    Connection connection{*this, 7};
    std::uint64_t out = 0, in = 0;

    // Storing the controller's identifier and public key lets pair-verify M3 find it. It also
    // makes the host count as paired, which changes how identify answers.
    Session() { fixture.store.put({controller.id, controller.key.publicKey, true}); }

    // Feeds one unencrypted request and parses all output as text. Exactly one reply is expected.
    // An empty Reply is returned when none came, so the caller fails on its own checks instead of
    // indexing past the end.
    Reply plain(const std::string& r) {
        connection.receive(r);
        auto replies = parseReplies(text(connection.takeOutput()));
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Reply{} : replies[0];
    }

    // Pair-verify over HTTP, as a controller does it.
    void verify() {
        // M1 comes from the controller and M2's body carries the accessory's half. M3 is built by
        // the controller and checked against the same store. M4 must hold no Error item, after
        // which the connection reports itself verified and every later byte must be framed.
        const Reply m2 = plain(request("POST", "/pair-verify", text(controller.verifyM1()),
                                       "application/pairing+tlv8"));
        const Bytes m3 = controller.verifyM3(Bytes(m2.body.begin(), m2.body.end()), fixture.store);
        const Reply m4 =
            plain(request("POST", "/pair-verify", text(m3), "application/pairing+tlv8"));
        ASSERT_EQ(Tlv8::decode(Bytes(m4.body.begin(), m4.body.end()))->byte(tlv::Error),
                  std::nullopt);
        ASSERT_TRUE(connection.verified());
    }

    // Seals the text under the controller's write key with the `out` counter, as one or more
    // frames.
    Bytes frame(const std::string& plainText) {
        return haptest::sealFrames(controller.writeKey(), out, plainText);
    }

    // Decrypts everything the connection wrote.
    std::string decrypt() {
        // takeOutput drains what the connection wrote. openFrames consumes from `data`, so an
        // empty buffer afterwards means no partial frame was left over.
        Bytes data = connection.takeOutput();
        const auto plainText = haptest::openFrames(controller.readKey(), in, data);
        EXPECT_TRUE(plainText);
        EXPECT_TRUE(data.empty());
        return plainText.value_or(std::string());
    }

    // Same contract as plain(), but the request goes in as frames and the reply is decrypted with
    // the read key.
    Reply secure(const std::string& r) {
        const Bytes f = frame(r);
        connection.receive({reinterpret_cast<const char*>(f.data()), f.size()});
        auto replies = parseReplies(decrypt());
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Reply{} : replies[0];
    }
};

}  // namespace

// Before pair-verify, only pairing and identify are served: the database, characteristics and
// pairings paths answer 470 while an unknown path answers 404. Identify answers 204 while the
// store holds no pairing, then 400 with status -70401 once one is stored. None of these replies
// closes the connection.
TEST(PlainConnection, OnlyPairingAndIdentifyAnswer) {
    haptest::Host host;
    Connection connection(host, 1);
    auto ask = [&](const std::string& r) {
        connection.receive(r);
        return parseReplies(text(connection.takeOutput())).at(0);
    };
    EXPECT_EQ(ask(request("GET", "/accessories")).status, 470);
    EXPECT_EQ(ask(request("GET", "/characteristics?id=2.9")).status, 470);
    EXPECT_EQ(ask(request("POST", "/pairings", "x")).status, 470);
    EXPECT_EQ(ask(request("GET", "/nowhere")).status, 404);
    EXPECT_EQ(ask(request("POST", "/identify")).status, 204);  // unpaired
    host.fixture.store.put({"c", Bytes(32, 1), true});
    const Reply refused = ask(request("POST", "/identify"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body)["status"], -70401);
    EXPECT_TRUE(connection.open());
}

// Bytes that do not parse as HTTP close the connection rather than drawing an error reply.
TEST(PlainConnection, MalformedHttpEndsTheConnection) {
    haptest::Host host;
    Connection connection(host, 1);
    connection.receive("\x01\x02 not http\r\n\r\n");
    EXPECT_FALSE(connection.open());
}

// The database is larger than 1024 bytes, so the reply must span several frames. decrypt()
// demanding that every byte be consumed checks that all of them arrived intact.
TEST(SecureConnection, AccessoryDatabaseInFramesOfAtMost1024Bytes) {
    Session s;
    s.verify();
    const Reply r = s.secure(request("GET", "/accessories"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/hap+json");
    EXPECT_GT(r.body.size(), 1024u);
    const auto doc = json::parse(r.body);
    ASSERT_EQ(doc["accessories"].size(), 3u);
    EXPECT_EQ(doc["accessories"][1]["services"][1]["type"], "8C");
    EXPECT_EQ(doc["accessories"][1]["services"][1]["characteristics"][1]["iid"], 10);
}

// Five bytes are too few to hold a frame's header and tag, so nothing can be opened or answered
// yet. Once the rest arrives, both requests are answered in order. The second read, of 2.11,
// returns value 2.
TEST(SecureConnection, RequestSplitAcrossReadsAndFrames) {
    Session s;
    s.verify();
    // Two requests in one stream, cut in the middle of a frame.
    const Bytes f = s.frame(request("GET", "/characteristics?id=2.9") +
                            request("GET", "/characteristics?id=2.11"));
    const std::string all(f.begin(), f.end());
    s.connection.receive(all.substr(0, 5));
    EXPECT_FALSE(s.connection.hasOutput());
    s.connection.receive(all.substr(5));
    const auto replies = parseReplies(s.decrypt());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(json::parse(replies[1].body)["characteristics"][0]["value"], 2);
}

TEST(SecureConnection, TamperedOrOversizedFrameEndsTheSession) {
    // Three variants, each on a fresh session. Byte 5 lies past the two-byte length header, inside
    // the cipher text. The last byte is in the tag. Setting byte 1 raises the length above the
    // 1024-byte frame limit. Each must close the connection without writing anything.
    for (int which : {0, 1, 2}) {
        Session s;
        s.verify();
        Bytes f = s.frame(request("GET", "/accessories"));
        if (which == 0) f[5] ^= 1;      // cipher text
        if (which == 1) f.back() ^= 1;  // tag
        if (which == 2) f[1] = 0x05;    // length 1280 + ...
        s.connection.receive({reinterpret_cast<const char*>(f.data()), f.size()});
        EXPECT_FALSE(s.connection.open()) << which;
        EXPECT_FALSE(s.connection.hasOutput()) << which;
    }
}

// The meta, perms, type and ev options add fields to a single read. ev is false because nothing is
// subscribed yet.
TEST(SecureConnection, ReadsWithOptionsAndStatuses) {
    Session s;
    s.verify();
    Reply r = s.secure(request("GET", "/characteristics?id=2.10&meta=1&perms=1&type=1&ev=1"));
    EXPECT_EQ(r.status, 200);
    const auto c = json::parse(r.body)["characteristics"][0];
    EXPECT_EQ(c["value"], 0);
    EXPECT_EQ(c["type"], "7C");
    EXPECT_EQ(c["perms"], json({"pr", "pw", "ev"}));
    EXPECT_EQ(c["format"], "uint8");
    EXPECT_EQ(c["maxValue"], 100);
    EXPECT_EQ(c["ev"], false);

    // A mixed list is answered 207, with a status per item: 0 for the readable one, then -70409
    // and -70405 for the other two.
    r = s.secure(request("GET", "/characteristics?id=2.10,2.99,1.2"));
    EXPECT_EQ(r.status, 207);
    const auto list = json::parse(r.body)["characteristics"];
    EXPECT_EQ(list[0]["status"], 0);
    EXPECT_EQ(list[1]["status"], -70409);
    EXPECT_EQ(list[2]["status"], -70405);
    // A missing, empty or half-formed id list is rejected as a whole with 400.
    for (const char* bad : {"/characteristics", "/characteristics?id=", "/characteristics?id=2",
                            "/characteristics?id=2.x", "/characteristics?id=.9"})
        EXPECT_EQ(s.secure(request("GET", bad)).status, 400) << bad;
}

// A write of two items answers 204. The delegate sees them in request order, identified by the
// very service and characteristic objects the accessory holds. Values are typed per format: uint8
// for the position, bool for the switch. The stored target position becomes 50.
TEST(SecureConnection, WritesReachTheDelegateByIdentity) {
    Session s;
    s.verify();
    EXPECT_EQ(s.secure(request("PUT", "/characteristics",
                               R"({"characteristics":[{"aid":2,"iid":10,"value":50},)"
                               R"({"aid":3,"iid":9,"value":1}]})"))
                  .status,
              204);
    ASSERT_EQ(s.delegate->writes.size(), 2u);
    EXPECT_EQ(s.delegate->writes[0].service, s.covering->windowCovering.get());
    EXPECT_EQ(s.delegate->writes[0].characteristic, s.covering->targetPosition.get());
    EXPECT_EQ(std::get<std::uint8_t>(s.delegate->writes[0].value), 50);
    EXPECT_EQ(s.delegate->writes[1].characteristic, s.preset->on.get());
    EXPECT_EQ(std::get<bool>(s.delegate->writes[1].value), true);
    EXPECT_EQ(std::get<std::uint8_t>(s.covering->targetPosition->value()), 50);
}

// Each refused item is answered 207 with its own status. Out-of-range, negative, fractional or
// string values, and 2 for a bool, all give -70410. The other codes cover a wrong characteristic,
// an unknown iid and an event request.
TEST(SecureConnection, RefusedWritesChangeNothing) {
    Session s;
    s.verify();
    struct Case {
        const char* item;
        int status;
    } cases[] = {
        {R"({"aid":2,"iid":10,"value":101})", -70410},
        {R"({"aid":2,"iid":10,"value":-1})", -70410},
        {R"({"aid":2,"iid":10,"value":50.5})", -70410},
        {R"({"aid":2,"iid":10,"value":"50"})", -70410},
        {R"({"aid":3,"iid":9,"value":2})", -70410},
        {R"({"aid":2,"iid":9,"value":5})", -70404},
        {R"({"aid":2,"iid":99,"value":5})", -70409},
        {R"({"aid":2,"iid":4,"ev":true})", -70406},
    };
    for (const auto& c : cases) {
        const Reply r = s.secure(request("PUT", "/characteristics",
                                         std::string(R"({"characteristics":[)") + c.item + "]}"));
        EXPECT_EQ(r.status, 207) << c.item;
        EXPECT_EQ(json::parse(r.body)["characteristics"][0]["status"], c.status) << c.item;
    }
    // No refused item may reach the delegate or change the stored value, which starts at 0.
    EXPECT_TRUE(s.delegate->writes.empty());
    EXPECT_EQ(std::get<std::uint8_t>(s.covering->targetPosition->value()), 0);
    // Bodies that are not a JSON object with a characteristics array, or that name a negative aid,
    // are rejected whole with 400.
    for (const char* body : {"", "{", "[]", R"({"characteristics":{}})",
                             R"({"characteristics":[{"aid":-2,"iid":10,"value":1}]})"})
        EXPECT_EQ(s.secure(request("PUT", "/characteristics", body)).status, 400) << body;
}

// Subscribing answers 204. setValue alone sends nothing; sendEvent, given aid and characteristic,
// writes one encrypted EVENT/1.0 message holding the new value. Sending ev false ends the
// subscription.
TEST(SecureConnection, SubscribedCharacteristicsComeAsEvents) {
    Session s;
    s.verify();
    EXPECT_EQ(s.secure(request("PUT", "/characteristics",
                               R"({"characteristics":[{"aid":2,"iid":9,"ev":true}]})"))
                  .status,
              204);
    EXPECT_TRUE(s.connection.subscribed(s.covering->currentPosition.get()));
    s.covering->currentPosition->setValue(std::uint8_t{42});
    s.connection.sendEvent({{2, s.covering->currentPosition.get()}});
    const auto replies = parseReplies(s.decrypt());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].protocol, "EVENT/1.0");
    EXPECT_EQ(json::parse(replies[0].body),
              json::parse(R"({"characteristics":[{"aid":2,"iid":9,"value":42}]})"));
    s.secure(request("PUT", "/characteristics",
                     R"({"characteristics":[{"aid":2,"iid":9,"ev":false}]})"));
    EXPECT_FALSE(s.connection.subscribed(s.covering->currentPosition.get()));
}

// Plaintext that rides behind pair-verify M3 must not run as the controller
// that M3 verified, whether it follows whole or in part, with the real keys.
TEST(PlainConnection, NothingSentInTheClearAfterM3IsHandled) {
    // A pairings request adding the identifier "intruder", followed by a write of 77 to the target
    // position, all in plain text.
    const std::string injected = request("POST", "/pairings",
                                         text(Tlv8()
                                                  .addByte(tlv::State, 1)
                                                  .addByte(tlv::Method, 3)
                                                  .add(tlv::Identifier, std::string("intruder"))
                                                  .add(tlv::PublicKey, Bytes(32, 7))
                                                  .addByte(tlv::Permissions, 1)
                                                  .encode()),
                                         "application/pairing+tlv8") +
                                 request("PUT", "/characteristics",
                                         R"({"characteristics":[{"aid":2,"iid":10,"value":77}]})");
    struct Case {
        const char* name;
        std::string trailer;
    } cases[] = {
        {"whole requests", injected},
        {"part of a request", injected.substr(0, 20)},
        {"a line break", "\r\n"},
    };
    // Each case sends M3 and its trailer in one receive call on a fresh session. The connection
    // must close, and its only output may be M4 (state 4). The store must still hold just the one
    // pairing, and no write may have happened.
    for (const auto& c : cases) {
        Session s;
        const Reply m2 = s.plain(request("POST", "/pair-verify", text(s.controller.verifyM1()),
                                         "application/pairing+tlv8"));
        const Bytes m3 =
            s.controller.verifyM3(Bytes(m2.body.begin(), m2.body.end()), s.fixture.store);
        s.connection.receive(request("POST", "/pair-verify", text(m3), "application/pairing+tlv8") +
                             c.trailer);
        EXPECT_FALSE(s.connection.open()) << c.name;
        // Only M4 goes out, in the clear; nothing is answered under the keys.
        const auto replies = parseReplies(text(s.connection.takeOutput()));
        ASSERT_EQ(replies.size(), 1u) << c.name;
        EXPECT_EQ(
            Tlv8::decode(Bytes(replies[0].body.begin(), replies[0].body.end()))->byte(tlv::State),
            4)
            << c.name;
        EXPECT_FALSE(s.fixture.store.find("intruder")) << c.name;
        EXPECT_EQ(s.fixture.store.list().size(), 1u) << c.name;
        EXPECT_TRUE(s.delegate->writes.empty()) << c.name;
        EXPECT_EQ(std::get<std::uint8_t>(s.covering->targetPosition->value()), 0) << c.name;
    }
}

// Two whole requests plus the first 10 bytes of a third arrive in one read. The two are answered
// in order and the third waits for its rest. It is then answered 470, since the connection was
// never verified, and the connection stays open.
TEST(PlainConnection, RequestsInOneReadAreAnsweredInOrder) {
    haptest::Host host;
    Connection connection(host, 1);
    connection.receive(request("GET", "/nowhere") + request("POST", "/identify") +
                       request("GET", "/accessories").substr(0, 10));
    const auto replies = parseReplies(text(connection.takeOutput()));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 404);
    EXPECT_EQ(replies[1].status, 204);
    connection.receive(request("GET", "/accessories").substr(10));
    EXPECT_EQ(parseReplies(text(connection.takeOutput())).at(0).status, 470);
    EXPECT_TRUE(connection.open());
}

// A plain read is answered without JSON objects; its text must stay what the
// objects would dump to, for every kind of value (names carry quotes, control
// characters and non-ASCII text that need escaping).
TEST(SecureConnection, PlainReadsMatchTheDescribedObjects) {
    // The name holds a quote, a backslash, a tab, a 0x01 control byte and non-ASCII text, so the
    // hand-built text only matches if it escapes as the JSON library does.
    auto covering = std::make_shared<hap::WindowCovering>(
        hap::AccessoryInformation{"Desk \"A\"\\\t\x01 é", "D-1", "Orvane", "Test", "1.0"});
    auto preset = std::make_shared<hap::Switch>(
        hap::AccessoryInformation{"Preset 1", "P-1", "Orvane", "Preset", "1.0"});
    std::vector<std::pair<std::uint64_t, const hap::Characteristic*>> items;
    json expected = json::array();
    for (const auto& accessory :
         {std::shared_ptr<hap::Accessory>(covering), std::shared_ptr<hap::Accessory>(preset)})
        for (const auto& service : accessory->services())
            for (const auto& c : service->characteristics()) {
                // Only characteristics readable by a paired controller are collected. Each one's
                // description is built with no options for comparison.
                if (!(c->spec().permissions & hap::PairedRead)) continue;
                items.emplace_back(accessory->aid(), c.get());
                expected.push_back(hap::detail::describe(*c, accessory->aid(), {}, false));
            }
    // More than four items makes sure several value formats are compared, not just one.
    ASSERT_GT(items.size(), 4u);
    json doc;
    doc["characteristics"] = expected;
    // The comparison is done both for the whole list and for a single item, so separators between
    // entries and the lone case are both checked.
    EXPECT_EQ(hap::detail::plainReadBody(items), doc.dump());
    doc["characteristics"] = json::array({expected.front()});
    EXPECT_EQ(hap::detail::plainReadBody({items.front()}), doc.dump());
}
