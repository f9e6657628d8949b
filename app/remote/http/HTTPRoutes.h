#pragma once
// The application layer of the local HTTP interface: what each path under
// "/v1/" does, who may call it and which JSON it carries.
//
// The routes run on the server's thread and reach the desk and the client
// registry only through DeskAccess: the server's implementation reads state
// and queues registrations with a synchronous hop to the main thread and hands
// commands over with an asynchronous one; a stand-in serves the fuzz target.

#include <QString>
#include <optional>

#include "core/DeskTypes.h"
#include "remote/http/ClientRegistry.h"
#include "remote/http/HTTPMessage.h"

namespace orvane::http {

struct DeskCommand {
    enum class Kind { moveUp, moveDown, moveTo, goToPreset };
    Kind kind = Kind::moveUp;
    double heightCm = 0;  // moveTo
    qint64 preset = 0;    // goToPreset
};

class DeskAccess {
public:
    struct Readiness {
        bool connected = false;
        bool commandRunning = false;
    };
    struct Info {
        bool connected = false;
        std::optional<YaasaDevice> device;
        double heightCm = 0;
        qint64 standSecs = 0;
        qint64 sitSecs = 0;
        bool commandRunning = false;
        std::optional<PresetMatch> preset;
    };
    struct Preset {
        qint64 id = 0;
        std::optional<QString> name;
        double heightCm = 0;
    };

    virtual ~DeskAccess() = default;

    // Synchronous reads.
    virtual Readiness readiness() = 0;
    virtual Info info() = 0;
    virtual QList<Preset> presets() = 0;  // learned presets by ascending number
    virtual std::optional<ClientStatus> clientStatus(const QString& id) = 0;
    virtual bool isAllowed(const QString& id) = 0;

    // Queues the registration and answers whether the registry took it in (false:
    // too many registrations wait); the alert opens later, without waiting here.
    virtual bool registerClient(const QString& id, const QString& name) = 0;
    // Handed over without waiting.
    virtual void run(const DeskCommand& command) = 0;
};

class HTTPRoutes {
public:
    // The most characters (code points) a registration's ID and name may have.
    static constexpr qsizetype kMaxRegistrationLength = 128;

    explicit HTTPRoutes(DeskAccess& desk) : desk_(desk) {}

    // Refuses callers a web page may have sent, decodes the percent-escapes of
    // each path segment, then checks the "v1" prefix and routes the rest.
    Response dispatch(const Request& req);
    Response route(const Request& req, const QStringList& path);

    // Checks, in order: the body's shape; ID and name not empty after trimming;
    // the ID's length, then its characters (no control character, line or
    // paragraph separator, bidirectional control or lone surrogate), then no ":"
    // and not "." or ".."; the name's length, then its characters; room in the
    // registry's queue. The reply's status URL holds the ID percent-encoded.
    Response handleRegister(const QByteArray& body);
    Response handleClientStatus(const QString& id);
    Response handleInfo();
    Response handleReady();
    Response handlePresets();
    std::optional<Response> requireAuth(const Request& req);
    static std::optional<QString> clientID(const Request& req);
    Response requireConnected(const DeskCommand& command);

    // A 403 for a request whose Host names something other than this computer's
    // loopback, or whose Origin is not a loopback origin: the request came from a
    // web page (possibly after a DNS rebinding), not from a local program.
    static std::optional<Response> refuseForeignCaller(const Request& req);

private:
    DeskAccess& desk_;
};

}  // namespace orvane::http
