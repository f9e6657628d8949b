// The local HTTP interface inside the real application objects: the desk
// controller over the real libhelmor and a simulated desk behind a fake BlueZ
// (C0:FF:EE:00:00:01 at 72.0 cm, tests/support/with-fake-bluez.sh), the client
// registry with its real approval alert (offscreen), and the server started by
// the controller's switch through the hooks the program installs.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "AlertAnswerer.h"
#include "RawClient.h"
#include "TestSupport.h"
#include "core/DeskController.h"
#include "remote/http/ClientRegistry.h"
#include "remote/http/HTTPServer.h"

using namespace testsupport;
using orvane::ClientRegistry;
using orvane::ConnectionState;
using orvane::DeskController;
using orvane::HTTPServer;

namespace {

const QString kDesk = QStringLiteral("C0:FF:EE:00:00:01");

QJsonObject json(const Reply& reply) {
    return QJsonDocument::fromJson(reply.body).object();
}

QByteArray request(quint16 port, const QByteArray& method, const QByteArray& path,
                   const QByteArray& headers = {}, const QByteArray& body = {}) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
           "\r\n" + headers + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
           body;
}

TEST(HTTPEndToEnd, AnAllowedClientMovesTheDeskAndReadsItsHeight) {
    Settings settings;
    settings.defaults->set("lastConnectedDeviceUUID", kDesk);
    settings.defaults->set("httpServerEnabled", true);
    ClientRegistry registry(*settings.defaults);
    HTTPServer server(registry, 0);
    DeskController::installHooks({
        .startHttpServer = [&](DeskController& c) { server.start(c); },
        .stopHttpServer = [&] { server.stop(); },
        .startHomeKit = {},
        .stopHomeKit = {},
        .showDeviceChooser = {},
    });
    PrintedLines lines;
    AlertAnswerer alerts;

    // The switch starts the server at construction, twice; one listener results.
    auto controller =
        std::make_unique<DeskController>(*settings.defaults, *settings.bridgeSettings);
    ASSERT_TRUE(spinUntil([&] { return server.port() != 0; }));
    const quint16 port = server.port();
    ASSERT_TRUE(spinUntil(
        [&] { return controller->connectionState() == ConnectionState::connected; }, 20s));
    EXPECT_EQ(lines.starting("[HTTPServer] listening on").size(), 1);
    EXPECT_TRUE(lines.starting("[HTTPServer] listener failed").isEmpty());

    // A script registers; the user allows it in the alert.
    alerts.thenPress("Allow");
    const Reply registered =
        exchange(port, {{request(port, "POST", "/v1/register", {},
                                 R"({"id":"desk-script","name":"Desk Script"})")}});
    EXPECT_EQ(registered.status, 201);
    ASSERT_TRUE(spinUntil([&] { return registry.isAllowed("desk-script"); }));
    EXPECT_EQ(json(exchange(port, {{request(port, "GET", "/v1/client/desk-script/status")}}))
                  .value("status"),
              "allowed");

    const QByteArray credential =
        "Authorization: Basic " + QByteArray("desk-script:").toBase64() + "\r\n";
    const Reply moved =
        exchange(port, {{request(port, "POST", "/v1/move/to", credential, R"({"height_cm":85})")}});
    EXPECT_EQ(moved.body, R"({"ok":true})");
    ASSERT_TRUE(spinUntil([&] { return controller->isCommandRunning(); }));
    ASSERT_TRUE(spinUntil([&] { return !controller->isCommandRunning(); }, 30s));

    const QJsonObject info = json(exchange(port, {{request(port, "GET", "/v1/info")}}));
    EXPECT_TRUE(info.value("connected").toBool());
    EXPECT_NEAR(info.value("height_cm").toDouble(), 85.0, 0.6);
    EXPECT_EQ(info.value("device").toObject().value("id").toString(), kDesk);
    EXPECT_FALSE(info.value("command_running").toBool());
    EXPECT_TRUE(lines.starting("[DeskController] moveToHeight failed").isEmpty());

    // Turning the switch off stops the listener; on again listens anew.
    controller->setHttpServerEnabled(false);
    EXPECT_EQ(connectTo(port), -1);
    controller->setHttpServerEnabled(true);
    ASSERT_TRUE(spinUntil([&] { return server.port() != 0; }));

    // Termination: the server stops first, then the desk disconnects.
    const quint16 last = server.port();
    server.stop();
    EXPECT_EQ(connectTo(last), -1);
    controller->disconnectSync();
    EXPECT_EQ(controller->connectionState(), ConnectionState::disconnected);
    controller.reset();
    DeskController::installHooks({});
    drain();
}

}  // namespace
