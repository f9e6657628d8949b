// libFuzzer target: the request parser and the route table of the local HTTP
// interface on a stand-in desk.
//
// Input: byte 0 sets the stand-in's state, byte 1 how the rest is cut into
// chunks; the rest is what a client sends. Checked on every input:
// - feeding the bytes in chunks gives the same request as feeding them at once;
// - every reply uses one of the interface's status codes, has the four head
//   lines with the right Content-Length, and carries a JSON object;
// - a command is handed to the desk only with a 200;
// - a registration reaches the desk only within its bounds.

#include <QCoreApplication>
#include <QJsonDocument>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "remote/http/HTTPMessage.h"
#include "remote/http/HTTPRoutes.h"

using namespace orvane;
using namespace orvane::http;

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    fprintf(stderr, "check failed: %s\n", what);
    abort();
}

class StandInDesk final : public DeskAccess {
public:
    explicit StandInDesk(uint8_t state) : state_(state) {}

    Readiness readiness() override { return {bit(0), bit(1)}; }
    Info info() override {
        Info info{bit(0), std::nullopt, height(), 3600, -1, bit(1), std::nullopt};
        if (bit(2))
            info.device = YaasaDevice(QStringLiteral("Desk \"/\\"), QStringLiteral("AA:BB"));
        if (bit(3))
            info.preset = PresetMatch{
                2, bit(4) ? std::optional<QString>(QStringLiteral("Stand\u0001")) : std::nullopt};
        return info;
    }
    QList<Preset> presets() override {
        if (!bit(3)) return {};
        return {Preset{1, std::nullopt, 72.5}, Preset{2, QStringLiteral("x"), height()}};
    }
    std::optional<ClientStatus> clientStatus(const QString& id) override {
        if (id.isEmpty()) return std::nullopt;
        return static_cast<ClientStatus>(id.size() % 3);
    }
    bool isAllowed(const QString& id) override { return bit(5) || id == u"allowed"; }
    bool registerClient(const QString& id, const QString& name) override {
        check(!id.isEmpty() && !name.isEmpty(), "registration with an empty id or name");
        for (const QString& text : {id, name}) {
            check(text.size() <= 2 * HTTPRoutes::kMaxRegistrationLength, "registration too long");
            check(std::none_of(text.begin(), text.end(),
                               [](QChar c) { return c.category() == QChar::Other_Control; }),
                  "registration with a control character");
        }
        return !bit(6);  // a full queue now and then
    }
    void run(const DeskCommand&) override { ++commands; }

    int commands = 0;

private:
    bool bit(int n) const { return (state_ >> n) & 1; }
    double height() const {
        switch (state_ >> 6) {
            case 0:
                return 72.0;
            case 1:
                return 110.1;
            case 2:
                return -0.0;
            default:
                return std::numeric_limits<double>::quiet_NaN();  // written as {}
        }
    }
    uint8_t state_;
};

void checkReply(const Response& response) {
    static const int codes[] = {200, 201, 400, 401, 403, 404, 409, 429, 503};
    check(std::find(std::begin(codes), std::end(codes), response.code) != std::end(codes),
          "status code outside the interface's set");
    QJsonParseError error;
    const QJsonDocument body = QJsonDocument::fromJson(response.body, &error);
    check(error.error == QJsonParseError::NoError && body.isObject(), "body is not a JSON object");

    const QByteArray wire = response.encoded();
    const qsizetype headEnd = wire.indexOf("\r\n\r\n");
    check(headEnd > 0, "no end of head");
    const QList<QByteArray> lines = wire.first(headEnd).split('\n');
    check(lines.size() == 4, "not four head lines");
    check(lines[2] == "Content-Length: " + QByteArray::number(response.body.size()) + "\r",
          "wrong Content-Length");
    check(wire.sliced(headEnd + 4) == response.body, "body differs on the wire");
}

bool sameRequest(const std::optional<Request>& a, const std::optional<Request>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->method == b->method && a->path == b->path && a->headers == b->headers &&
           a->body == b->body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static int argc = 1;
    static char name[] = "orvane_http_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    StandInDesk desk(data[0]);
    const size_t chunk = 1 + data[1] % 64;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));

    const std::optional<Request> whole = parseRequest(bytes);
    RequestReader reader;
    std::optional<Request> pieced;
    for (qsizetype at = 0; at < bytes.size() && !pieced; at += qsizetype(chunk))
        pieced = reader.add(bytes.sliced(at, std::min(qsizetype(chunk), bytes.size() - at)));
    check(sameRequest(whole, pieced), "chunked parse differs from the whole");
    if (!whole) return 0;

    HTTPRoutes routes(desk);
    const Response response = routes.dispatch(*whole);
    checkReply(response);
    check(desk.commands == 0 || response.code == 200, "a command ran without a 200");
    return 0;
}
