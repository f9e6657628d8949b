/*
 * Turns a Device's accessory tree into the JSON that controllers read, and checks the values they
 * write. find resolves an aid and iid by walking accessories, services and characteristics.
 * describe and plainReadBody build read replies; the second writes text directly that matches
 * describe's output for plain reads. accessoriesDocument builds the whole tree, and databaseHash
 * strips its non-string values and digests the result. checkWrite tests a write against the spec
 * and returns either the value to store or a status code.
 */
#include "hap/Database.h"

#include "hap/Crypto.h"

#include <cmath>

namespace hap::detail {
namespace {

using json = nlohmann::json;

// A Format value outside the three cases falls through to "string".
const char* formatName(Format f) {
    switch (f) {
        case Format::Bool:
            return "bool";
        case Format::UInt8:
            return "uint8";
        case Format::String:
            return "string";
    }
    return "string";
}

// Permission bits map to the protocol's short codes in a fixed order: PairedRead | Events (5)
// gives ["pr","ev"], and 0 gives an empty array.
json permissions(unsigned p) {
    json out = json::array();
    if (p & PairedRead) out.push_back("pr");
    if (p & PairedWrite) out.push_back("pw");
    if (p & Events) out.push_back("ev");
    return out;
}

void addMeta(json& out, const CharacteristicSpec& spec) {
    out["format"] = formatName(spec.format);
    if (!spec.unit.empty()) out["unit"] = spec.unit;
    if (spec.minValue) out["minValue"] = *spec.minValue;
    if (spec.maxValue) out["maxValue"] = *spec.maxValue;
    if (spec.minStep) out["minStep"] = *spec.minStep;
    if (!spec.validValues.empty()) out["valid-values"] = spec.validValues;
    // This 64 matches the longest string that checkWrite accepts for a write.
    if (spec.format == Format::String) out["maxLen"] = 64;
}

}  // namespace

// Only the accessory whose aid matches is searched, across all its services. The first
// characteristic with the iid wins, and nothing is returned when either id is absent.
std::optional<Found> find(const Device& device, std::uint64_t aid, std::uint64_t iid) {
    for (const auto& accessory : device.accessories()) {
        if (accessory->aid() != aid) continue;
        for (const auto& service : accessory->services())
            for (const auto& c : service->characteristics())
                if (c->iid() == iid) return Found{accessory, service, c};
    }
    return std::nullopt;
}

// An empty value becomes JSON null, and a uint8_t is widened to unsigned so it is written as a
// number.
json valueJson(const Value& value) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return nullptr;
            else if constexpr (std::is_same_v<T, std::uint8_t>)
                return static_cast<unsigned>(v);
            else
                return v;
        },
        value);
}

// The aid is passed in because a Characteristic holds only its iid. The aid, iid and value are
// always written; the other keys appear only when the options ask for them.
json describe(const Characteristic& c, std::uint64_t aid, const ReadOptions& options,
              bool subscribed) {
    json out;
    out["aid"] = aid;
    out["iid"] = c.iid();
    out["value"] = valueJson(c.value());
    if (options.type) out["type"] = c.spec().type;
    if (options.perms) out["perms"] = permissions(c.spec().permissions);
    if (options.ev) out["ev"] = subscribed;
    if (options.meta) addMeta(out, c.spec());
    return out;
}

std::string plainReadBody(
    const std::vector<std::pair<std::uint64_t, const Characteristic*>>& items) {
    // Keys are written as aid, iid, value, the sorted order in which nlohmann::json objects also
    // dump, so this text matches describe()'s.
    std::string out = R"({"characteristics":[)";
    for (const auto& [aid, c] : items) {
        // The first item is recognised by the address of its element, so it gets no leading comma.
        // An empty list yields {"characteristics":[]}.
        if (&c != &items.front().second) out += ',';
        out += R"({"aid":)";
        out += std::to_string(aid);
        out += R"(,"iid":)";
        out += std::to_string(c->iid());
        out += R"(,"value":)";
        std::visit(
            [&out](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>)
                    out += "null";
                else if constexpr (std::is_same_v<T, bool>)
                    out += v ? "true" : "false";
                else if constexpr (std::is_same_v<T, std::uint8_t>)
                    out += std::to_string(v);
                else
                    out += json(v).dump();  // its escaping
            },
            c->value());
        out += '}';
    }
    out += "]}";
    return out;
}

json accessoriesDocument(const Device& device) {
    json accessories = json::array();
    for (const auto& accessory : device.accessories()) {
        json services = json::array();
        for (const auto& service : accessory->services()) {
            json characteristics = json::array();
            for (const auto& c : service->characteristics()) {
                json item = {{"iid", c->iid()},
                             {"type", c->spec().type},
                             {"perms", permissions(c->spec().permissions)}};
                // The value is included only for readable characteristics, and the description
                // only when it is set.
                if (c->spec().permissions & PairedRead) item["value"] = valueJson(c->value());
                if (!c->spec().description.empty()) item["description"] = c->spec().description;
                addMeta(item, c->spec());
                characteristics.push_back(std::move(item));
            }
            services.push_back({{"iid", service->iid()},
                                {"type", service->type()},
                                {"characteristics", std::move(characteristics)}});
        }
        accessories.push_back({{"aid", accessory->aid()}, {"services", std::move(services)}});
    }
    return {{"accessories", std::move(accessories)}};
}

std::string databaseHash(const Device& device) {
    json doc = accessoriesDocument(device);
    // Values that change while running are not part of the configuration.
    for (auto& accessory : doc["accessories"])
        for (auto& service : accessory["services"])
            for (auto& c : service["characteristics"])
                if (c["format"] != "string") c.erase("value");
    // The hash is the first 16 bytes of the SHA-512 of this text, written as 32 lowercase hex
    // digits.
    const std::string text = doc.dump();
    const auto digest =
        crypto::sha512({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// Write permission is checked before the format, so a read-only characteristic answers ReadOnly
// even for a malformed value.
std::variant<Value, int> checkWrite(const CharacteristicSpec& spec, const json& value) {
    if (!(spec.permissions & PairedWrite)) return status::ReadOnly;
    switch (spec.format) {
        case Format::Bool:
            if (value.is_boolean()) return Value{value.get<bool>()};
            // Controllers may write a Boolean as 0 or 1.
            if (value.is_number_integer() && (value == 0 || value == 1))
                return Value{value.get<int>() == 1};
            return status::InvalidValue;
        case Format::UInt8: {
            if (!value.is_number_integer()) return status::InvalidValue;
            const auto v = value.get<std::int64_t>();
            const std::int64_t low = spec.minValue.value_or(0);
            const std::int64_t high = spec.maxValue.value_or(255);
            // The accepted range is the spec's minValue to maxValue, defaulting to 0 and 255, and
            // it is always also kept within 0 to 255.
            if (v < low || v > high || v < 0 || v > 255) return status::InvalidValue;
            // Steps count from the lower bound: with minValue 0 and minStep 10, 30 passes and 25
            // fails (25 % 10 = 5).
            if (spec.minStep && *spec.minStep > 1 && (v - low) % *spec.minStep != 0)
                return status::InvalidValue;
            if (!spec.validValues.empty() &&
                std::find(spec.validValues.begin(), spec.validValues.end(), v) ==
                    spec.validValues.end())
                return status::InvalidValue;
            return Value{static_cast<std::uint8_t>(v)};
        }
        case Format::String:
            // The limit counts the string's bytes, not its characters.
            if (!value.is_string() || value.get<std::string>().size() > 64)
                return status::InvalidValue;
            return Value{value.get<std::string>()};
    }
    return status::InvalidValue;
}

}  // namespace hap::detail
