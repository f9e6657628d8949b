// libFuzzer target: the application's strict reading of the bridge's JSON
// records and its date rule. Input: a reply body, read as every record the
// REST client reads; the same bytes are also read as one date text. Checked on
// every input, beyond what the sanitizers catch:
// - reading fails only with a DecodingError;
// - a date that reads is written back as a text that reads as the same date.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tolvek/Models.h"

using namespace tolvek;

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

void checkDate(const QString& text) {
    const auto date = JSON::parseDate(text);
    if (!date) return;
    check(JSON::parseDate(JSON::formatDate(*date)) == date, "date does not read back as written");
}

template <class Record>
void readAs(const QByteArray& body) {
    try {
        (void)JSON::decode<Record>(body);
    } catch (const DecodingError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    checkDate(QString::fromUtf8(body));
    readAs<Device>(body);
    readAs<QList<Device>>(body);
    readAs<QList<Service>>(body);
    readAs<ScanStatus>(body);
    readAs<Health>(body);
    readAs<SessionInfo>(body);
    readAs<Problem>(body);
    return 0;
}
