// libFuzzer target: libhelmor's reading of the bridge's JSON records and of
// their dates. Input: a JSON text, read as every record a reply or a stream
// message may hold; the same bytes are also read as one date text. Checked on
// every input, beyond what the sanitizers catch:
// - a date that reads lies in the year its text names, give or take the one
//   that a time zone offset or a leap second can cross;
// - reading never throws.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "client/Records.h"

using namespace helmor::client;

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

void checkDate(std::string_view text) {
    const auto time = parseTime(text);
    if (!time) return;
    int named = 0;
    for (char c : text.substr(0, 4)) named = named * 10 + (c - '0');
    const std::chrono::year_month_day read{std::chrono::floor<std::chrono::days>(*time)};
    const int year = static_cast<int>(read.year());
    check(year >= named - 1 && year <= named + 1, "date read in another year than its text names");
}

template <class Record>
void readAs(const nlohmann::json& j) {
    Record record{};
    (void)decode(j, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkDate(text);
    const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return 0;
    readAs<Device>(j);
    readAs<std::vector<Device>>(j);
    readAs<std::vector<Service>>(j);
    readAs<ScanStatus>(j);
    readAs<WsOut>(j);
    int status = 500;
    std::string title, detail;
    decodeErrorBody(j, status, title, detail);
    // Every text member of an object is a date candidate too.
    if (j.is_object())
        for (const auto& [key, member] : j.items())
            if (member.is_string()) checkDate(member.get_ref<const std::string&>());
    return 0;
}
