// A host for the local HTTP interface outside the program, for the benchmark
// and for trying the interface by hand: the application's desk controller over
// the real libhelmor, the client registry and its approval alert, and the
// server, started by the controller's switch as in the program. Run it inside
// a private session with a simulated desk, as bench/http/run.sh does:
//   with-keyring.sh with-fake-bluez.sh --fake desksim-bluez --desk C0:FF:EE:00:00:01,known --
//     build/default/bench/orvane_http_host --port 51423 --desk C0:FF:EE:00:00:01
// then, for example, curl -s http://127.0.0.1:51423/v1/info

#include <QApplication>
#include <QCommandLineParser>

#include "core/DeskController.h"
#include "platform/UserDefaults.h"
#include "remote/http/ClientRegistry.h"
#include "remote/http/HTTPServer.h"

using namespace orvane;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser options;
    options.setApplicationDescription(
        QStringLiteral("Serves the local HTTP interface with the application's controller."));
    options.addHelpOption();
    options.addOption({QStringLiteral("port"), QStringLiteral("TCP port on 127.0.0.1."),
                       QStringLiteral("port"), QString::number(HTTPServer::kPort)});
    options.addOption({QStringLiteral("desk"),
                       QStringLiteral("Address of the desk to connect to (none: no desk)."),
                       QStringLiteral("address")});
    options.addOption({QStringLiteral("allow"),
                       QStringLiteral("A client ID allowed from the start (repeatable)."),
                       QStringLiteral("id")});
    options.process(app);

    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    if (options.isSet(QStringLiteral("desk")))
        defaults.set(QStringLiteral("lastConnectedDeviceUUID"),
                     options.value(QStringLiteral("desk")));
    if (options.isSet(QStringLiteral("allow")))
        defaults.set(QStringLiteral("allowedClientIDs"), options.values(QStringLiteral("allow")));
    defaults.set(QStringLiteral("httpServerEnabled"), true);

    HTTPServer server(ClientRegistry::shared(),
                      quint16(options.value(QStringLiteral("port")).toUInt()));
    DeskController::installHooks({
        .startHttpServer = [&server](DeskController& c) { server.start(c); },
        .stopHttpServer = [&server] { server.stop(); },
        .startHomeKit = {},
        .stopHomeKit = {},
        .showDeviceChooser = {},
    });
    DeskController::shared();
    return app.exec();
}
