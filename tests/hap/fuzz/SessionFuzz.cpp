// libFuzzer: the request path of an established (pair-verified) session. The
// input is cut into frames sealed with the session's key, so that HTTP parsing,
// routing, the accessory database and the characteristics see it; the first
// byte chooses where the cuts go and whether the frames are sent raw instead
// (then the frame layer itself is fuzzed).
#include "hap/Connection.h"
#include "hap/Crypto.h"

#include <filesystem>
#include <memory>

using namespace hap;
using namespace hap::detail;

namespace {

struct Fixture : ConnectionHost {
    std::shared_ptr<PairingStore> file;
    std::shared_ptr<Device> dev;
    std::unique_ptr<Store> st;
    PairingGate pairingGate;
    SessionKeys keys{"fuzzer", Bytes(32, 1), Bytes(32, 2)};

    Fixture() {
        std::string path = (std::filesystem::temp_directory_path() / "hap-fuzz-XXXXXX").string();
        path = std::string(mkdtemp(path.data())) + "/homekit.json";
        file = std::make_shared<PairingStore>(path);
        auto covering = std::make_shared<WindowCovering>(
            AccessoryInformation{"Desk", "D", "Orvane", "Fuzz", "1.0"});
        auto preset =
            std::make_shared<Switch>(AccessoryInformation{"Preset", "P", "Orvane", "Fuzz", "1.0"});
        dev = std::make_shared<Device>(AccessoryInformation{"Orvane", "B", "Orvane", "Fuzz", "1.0"},
                                       "031-45-154", file,
                                       std::vector<std::shared_ptr<Accessory>>{covering, preset});
        st = std::make_unique<Store>(*file);
        std::string error;
        st->load(error);
        st->put({"fuzzer", crypto::Ed25519Key::generate().publicKey, true});
    }
    Device& device() override { return *dev; }
    Store& store() override { return *st; }
    PairingGate& gate() override { return pairingGate; }
    void written(Connection&, const Found&, const Value&) override {}
    void pairingsChanged(const std::vector<std::string>&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    Connection connection(fixture, 1);
    connection.establish(fixture.keys);
    if (mode & 0x80) {
        connection.receive({reinterpret_cast<const char*>(data), size});
        return 0;
    }
    const std::size_t chunk = 1 + (mode & 0x3F) * 16;  // frames of 1 to 1009 bytes
    std::uint64_t counter = 0;
    for (std::size_t pos = 0; pos < size && connection.open(); pos += chunk) {
        const std::size_t n = std::min(chunk, size - pos);
        const std::uint8_t aad[2] = {std::uint8_t(n & 0xFF), std::uint8_t(n >> 8)};
        const Bytes sealed = crypto::seal(fixture.keys.writeKey, crypto::nonce(counter++), aad,
                                          crypto::ByteView(data + pos, n));
        Bytes frame(aad, aad + 2);
        frame.insert(frame.end(), sealed.begin(), sealed.end());
        connection.receive({reinterpret_cast<const char*>(frame.data()), frame.size()});
        connection.takeOutput();
    }
    return 0;
}
