#pragma once
// The routes' way to the desk controller and the client registry from the HTTP
// server's thread: every read is a synchronous hop to the main thread (a
// blocking queued call), every command an asynchronous one, and a registration
// a synchronous hop that only queues it followed by an asynchronous one that
// asks the user, all through the application's in-order main-thread queue.
// Called on the server's thread only, never on the main thread (the hop would
// deadlock).

#include <QPointer>

#include "core/DeskController.h"
#include "remote/http/HTTPRoutes.h"

namespace orvane::http {

class MainThreadDesk final : public DeskAccess {
public:
    // The registry outlives the server; the controller may go away, and then
    // reads see a disconnected desk and commands are dropped.
    MainThreadDesk(QPointer<DeskController> controller, ClientRegistry& registry)
        : controller_(std::move(controller)), registry_(registry) {}

    Readiness readiness() override;
    Info info() override;
    QList<Preset> presets() override;
    std::optional<ClientStatus> clientStatus(const QString& id) override;
    bool isAllowed(const QString& id) override;
    bool registerClient(const QString& id, const QString& name) override;
    void run(const DeskCommand& command) override;

private:
    template <class Fn>
    auto onMainThread(Fn fn) -> decltype(fn());

    QPointer<DeskController> controller_;
    ClientRegistry& registry_;
};

}  // namespace orvane::http
