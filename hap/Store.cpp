/*
 * Keeps an accessory's pairing identity (device id, Ed25519 key, configuration number, database
 * hash, controller pairings and a count of failed pair-setups) in a JSON file and in a shared
 * PairingState guarded by its mutex. load must run first: it clears leftover temporaries, tightens
 * permissions and parses the file. When the file is missing or damaged, load makes a new identity
 * and writes it. Every mutation takes the mutex, changes the state and calls saveLocked, which
 * writes a temporary, flushes it and renames it over the file. change and noteDatabase undo their
 * edits when the save fails.
 */
#include "hap/Store.h"
#include "hap/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace hap::detail {
namespace {

using json = nlohmann::json;

// Two lowercase digits per byte, high nibble first: the byte 0xA7 becomes "a7", so the text is
// always twice the byte count.
std::string hex(crypto::ByteView bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Inverse of hex, accepting either case. An odd length or any non-hex character gives nothing
// rather than a partial result, and the empty string gives an empty byte vector.
std::optional<Bytes> unhex(const std::string& text) {
    if (text.size() % 2) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        // sscanf alone would accept a leading space or a sign, so both characters are also checked
        // with isxdigit.
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1 || !std::isxdigit(text[i]) ||
            !std::isxdigit(text[i + 1]))
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

// Six random bytes printed as uppercase colon-separated pairs make 17 characters, the length parse
// requires of a stored deviceId.
std::string newDeviceId() {
    const Bytes raw = crypto::randomBytes(6);
    // 17 characters plus the terminating NUL.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", raw[0], raw[1], raw[2],
                  raw[3], raw[4], raw[5]);
    return text;
}

// Must be called before anything else can change errno.
std::string errnoText() {
    return std::strerror(errno);
}

// The store's temporaries: its name, ".tmp-" and mkstemp's six letters or
// digits. Only names of exactly this shape are the store's own to remove: a
// user keeps copies beside it ("homekit.json.backup") that are not.
constexpr const char* kTemporarySuffix = ".tmp-XXXXXX";

// With store "homekit.json", "homekit.json.tmp-a1B2c3" matches, while "homekit.json.tmp-a1B2c"
// (too short) and "homekit.json.tmp-a1_2c3" (bad character) do not.
bool isTemporaryOf(const std::string& name, const std::string& store) {
    const std::string_view suffix = kTemporarySuffix;
    const std::size_t marker = suffix.find('X');  // ".tmp-": mkstemp fills in the rest
    // Six: the count of X's at the end of the pattern.
    const std::size_t letters = suffix.size() - marker;
    const std::string prefix = store + std::string(suffix.substr(0, marker));
    if (name.size() != prefix.size() + letters || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(name.end() - static_cast<long>(letters), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// A save cut short by a crash leaves its temporary file, with the key in it.
void removeTemporaries(const std::filesystem::path& store) {
    namespace fs = std::filesystem;
    // Errors opening or stepping through the folder just end the sweep, so a failed cleanup never
    // stops loading.
    std::error_code ec;
    // A bare file name has no parent path, so the current directory is searched.
    const fs::path folder = store.has_parent_path() ? store.parent_path() : fs::path(".");
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!isTemporaryOf(it->path().filename().string(), store.filename().string())) continue;
        std::error_code kind;
        // symlink_status does not follow links, so a link or folder with a matching name is left
        // alone.
        if (it->symlink_status(kind).type() != fs::file_type::regular) continue;
        if (::unlink(it->path().c_str()) == 0)
            log("removed a pairing store temporary left behind: " + it->path().string());
    }
}

// The files hold the accessory's private key: nobody else may read them.
void narrow(const std::string& path) {
    struct stat st {};
    // Clears all group and other bits and keeps the owner's. A missing file fails stat and is
    // skipped.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        ::chmod(path.c_str(), st.st_mode & 0700);
}

// Fills the state from the file's text; false when anything is missing or wrong.
bool parse(const std::string& text, PairingState& s) {
    // This is the non-throwing parse: bad JSON gives a discarded value, which is not an object.
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return false;
    try {
        // Fields are written into s as they are read, so a false return may leave s partly filled;
        // load then overwrites all of it.
        s.deviceId = doc.at("deviceId").get<std::string>();
        const auto seed = unhex(doc.at("privateKey").get<std::string>());
        auto key = seed ? crypto::Ed25519Key::fromSeed(*seed) : std::nullopt;
        // The deviceId must have the 17 characters newDeviceId produces.
        if (!key || s.deviceId.size() != 17) return false;
        s.key = *key;
        s.configNumber = doc.at("configNumber").get<std::uint32_t>();
        // databaseHash and failedPairSetups may be absent and default to empty and zero. Every
        // other key must exist, or at() throws and the parse fails.
        s.databaseHash = doc.value("databaseHash", "");
        s.failedPairSetups = doc.value("failedPairSetups", 0u);
        s.pairings.clear();
        for (const auto& p : doc.at("pairings")) {
            auto publicKey = unhex(p.at("publicKey").get<std::string>());
            // Each stored controller key must decode to exactly 32 bytes.
            if (!publicKey || publicKey->size() != 32) return false;
            s.pairings.push_back(
                {p.at("controller").get<std::string>(), *publicKey, p.at("admin").get<bool>()});
        }
    } catch (const json::exception&) {
        return false;
    }
    // A configuration number of zero counts as damage.
    return s.configNumber >= 1;
}

}  // namespace

// The caller must hold s_.mutex. Serializes the whole state, with keys as hex, into indented JSON.
bool Store::saveLocked(std::string& error) {
    json pairings = json::array();
    for (const auto& p : s_.pairings)
        pairings.push_back(
            {{"controller", p.controller}, {"publicKey", hex(p.publicKey)}, {"admin", p.admin}});
    const json doc = {{"deviceId", s_.deviceId},
                      {"privateKey", hex(s_.key.seed)},
                      {"configNumber", s_.configNumber},
                      {"databaseHash", s_.databaseHash},
                      {"pairings", pairings},
                      {"failedPairSetups", s_.failedPairSetups}};
    const std::string text = doc.dump(2) + "\n";

    // mkstemp replaces the trailing six X's in place, so temp holds the real name afterwards.
    std::string temp = path_ + kTemporarySuffix;
    const int fd = mkstemp(temp.data());  // created with mode 0600
    if (fd < 0) {
        error = "pairing store: create " + temp + ": " + errnoText();
        return false;
    }
    bool ok = true;
    std::size_t written = 0;
    // Loops because write may store fewer bytes than asked. An interrupted call is retried, and a
    // zero or negative count ends the loop as a failure.
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so the file at path_ holds either the old or the new
    // whole text, never a partial one.
    ok = ok && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    // On any failure the temporary is removed and the previous file stays as it was.
    if (!ok || std::rename(temp.c_str(), path_.c_str()) != 0) {
        error = "pairing store: write " + path_ + ": " + errnoText();
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Once loaded, later calls return at once without touching the file.
bool Store::load(std::string& error) {
    std::lock_guard lock(s_.mutex);
    if (s_.loaded) return true;
    removeTemporaries(path_);
    const std::string aside = path_ + ".damaged";
    // Both the store and its damaged copy get owner-only permissions before anything is read.
    narrow(path_);
    narrow(aside);
    std::ifstream in(path_, std::ios::binary);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        if (parse(text.str(), s_)) {
            s_.loaded = true;
            return true;
        }
        // The damaged file is kept aside for inspection. If the rename fails, the file is still
        // overwritten by the new identity below.
        if (std::rename(path_.c_str(), aside.c_str()) == 0)
            log("pairing store was damaged; moved aside to " + aside);
        else
            log("pairing store was damaged and could not be moved aside: " + errnoText());
    }
    // A fresh identity: new id and key, configuration 1, no pairings. loaded is set only once this
    // is saved, so a failed save lets a later load try again.
    s_.deviceId = newDeviceId();
    s_.key = crypto::Ed25519Key::generate();
    s_.configNumber = 1;
    s_.databaseHash.clear();
    s_.pairings.clear();
    s_.failedPairSetups = 0;
    if (!saveLocked(error)) return false;
    s_.loaded = true;
    return true;
}

bool Store::noteDatabase(const std::string& hash, std::string& error) {
    std::lock_guard lock(s_.mutex);
    // An unchanged hash neither counts up nor writes the file.
    if (s_.databaseHash == hash) return true;
    const auto configBefore = s_.configNumber;
    const auto hashBefore = s_.databaseHash;
    // The first hash recorded keeps the number, and later changes add one, wrapping from 65535 to
    // 1: 7 becomes 8 and 65535 becomes 1.
    if (!s_.databaseHash.empty())
        s_.configNumber = s_.configNumber >= 65535 ? 1 : s_.configNumber + 1;
    s_.databaseHash = hash;
    if (saveLocked(error)) return true;
    // The save failed, so both fields are restored to keep memory matching the file.
    s_.configNumber = configBefore;
    s_.databaseHash = hashBefore;
    return false;
}

std::string Store::deviceId() {
    std::lock_guard lock(s_.mutex);
    return s_.deviceId;
}

crypto::Ed25519Key Store::key() {
    std::lock_guard lock(s_.mutex);
    return s_.key;
}

std::uint32_t Store::configNumber() {
    std::lock_guard lock(s_.mutex);
    return s_.configNumber;
}

bool Store::paired() {
    std::lock_guard lock(s_.mutex);
    return !s_.pairings.empty();
}

std::optional<Pairing> Store::find(const std::string& controller) {
    std::lock_guard lock(s_.mutex);
    for (const auto& p : s_.pairings)
        if (p.controller == controller) return p;
    return std::nullopt;
}

std::vector<Pairing> Store::list() {
    std::lock_guard lock(s_.mutex);
    return s_.pairings;
}

// Copies the pairings and the failure count first; only these two are restored when saving fails,
// so apply must touch nothing else.
template <typename Change>
bool Store::change(Change&& apply) {
    std::lock_guard lock(s_.mutex);
    const auto pairingsBefore = s_.pairings;
    const auto failedBefore = s_.failedPairSetups;
    apply();
    std::string error;
    if (saveLocked(error)) return true;
    log(error);
    s_.pairings = pairingsBefore;
    s_.failedPairSetups = failedBefore;
    return false;
}

bool Store::put(const Pairing& pairing) {
    return change([&] {
        // A controller already present is replaced in place, keeping its position; otherwise the
        // pairing is appended.
        auto it = std::find_if(s_.pairings.begin(), s_.pairings.end(), [&](const Pairing& p) {
            return p.controller == pairing.controller;
        });
        if (it == s_.pairings.end())
            s_.pairings.push_back(pairing);
        else
            *it = pairing;
    });
}

bool Store::pairBySetup(const Pairing& pairing) {
    return change([&] {
        // Replaces every earlier pairing with this one.
        s_.pairings = {pairing};
        s_.failedPairSetups = 0;
    });
}

bool Store::remove(const std::string& controller) {
    return change([&] {
        // An unknown controller removes nothing, but the file is still rewritten.
        std::erase_if(s_.pairings, [&](const Pairing& p) { return p.controller == controller; });
    });
}

bool Store::removeAll() {
    return change([&] {
        s_.pairings.clear();
        s_.failedPairSetups = 0;
    });
}

unsigned Store::failedPairSetups() {
    std::lock_guard lock(s_.mutex);
    return s_.failedPairSetups;
}

bool Store::noteFailedPairSetup() {
    // Counted even when the file cannot take it: the limit holds for this run.
    std::lock_guard lock(s_.mutex);
    // Unlike change, this does not roll back the count when the save fails.
    ++s_.failedPairSetups;
    std::string error;
    if (saveLocked(error)) return true;
    log(error);
    return false;
}

}  // namespace hap::detail
