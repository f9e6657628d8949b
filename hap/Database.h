#pragma once
// The accessory database as controllers see it: the /accessories document,
// reads and writes of characteristics with the protocol's status codes.

#include "hap/Hap.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

namespace hap::detail {

namespace status {
constexpr int Success = 0;
constexpr int InsufficientPrivileges = -70401;
constexpr int ReadOnly = -70404;
constexpr int WriteOnly = -70405;
constexpr int NotificationNotSupported = -70406;
constexpr int NoSuchResource = -70409;
constexpr int InvalidValue = -70410;
}  // namespace status

struct Found {
    std::shared_ptr<Accessory> accessory;
    std::shared_ptr<Service> service;
    std::shared_ptr<Characteristic> characteristic;
};

std::optional<Found> find(const Device& device, std::uint64_t aid, std::uint64_t iid);

nlohmann::json accessoriesDocument(const Device& device);
// Changes when anything but a value that changes at run time changes.
std::string databaseHash(const Device& device);

nlohmann::json valueJson(const Value& value);
// The value to store for a controller's write, or the status that refuses it.
std::variant<Value, int> checkWrite(const CharacteristicSpec& spec, const nlohmann::json& value);

struct ReadOptions {
    bool meta = false, perms = false, type = false, ev = false;
};
// One characteristic of a read reply (aid, iid, value and what the options ask).
nlohmann::json describe(const Characteristic& c, std::uint64_t aid, const ReadOptions& options,
                        bool subscribed);

// The body of a read that asks for no options and where every characteristic
// is readable: the same text as describe()'s objects in a "characteristics"
// list, written without building them (it is the request controllers send most).
std::string plainReadBody(
    const std::vector<std::pair<std::uint64_t, const Characteristic*>>& items);

}  // namespace hap::detail
