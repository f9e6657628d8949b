#include "MainThreadDesk.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace orvane::http {

namespace {

constexpr double kPresetToleranceCm = 0.2;

}  // namespace

template <class Fn>
auto MainThreadDesk::onMainThread(Fn fn) -> decltype(fn()) {
    decltype(fn()) result{};
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { result = fn(); }, Qt::BlockingQueuedConnection);
    return result;
}

DeskAccess::Readiness MainThreadDesk::readiness() {
    return onMainThread([this] {
        const DeskController* c = controller_.data();
        if (!c) return Readiness{};
        return Readiness{c->connectionState() == ConnectionState::connected, c->isCommandRunning()};
    });
}

DeskAccess::Info MainThreadDesk::info() {
    return onMainThread([this] {
        const DeskController* c = controller_.data();
        if (!c) return Info{};
        return Info{c->connectionState() == ConnectionState::connected,
                    c->connectedDevice(),
                    c->currentHeight(),
                    c->standSecs(),
                    c->sitSecs(),
                    c->isCommandRunning(),
                    c->matchingPreset(c->currentHeight(), kPresetToleranceCm)};
    });
}

QList<DeskAccess::Preset> MainThreadDesk::presets() {
    return onMainThread([this] {
        QList<Preset> result;
        const DeskController* c = controller_.data();
        if (!c) return result;
        const DeskController::PresetHeights heights = c->presetHeights();
        const DeskController::PresetNames names = c->presetNames();
        for (auto it = heights.begin(); it != heights.end(); ++it) {  // ascending ids
            std::optional<QString> name;
            if (names.contains(it.key())) name = names.value(it.key());
            result.append(Preset{it.key(), name, it.value()});
        }
        return result;
    });
}

std::optional<ClientStatus> MainThreadDesk::clientStatus(const QString& id) {
    return onMainThread([&] { return registry_.status(id); });
}

bool MainThreadDesk::isAllowed(const QString& id) {
    return onMainThread([&] { return registry_.isAllowed(id); });
}

void MainThreadDesk::registerClient(const QString& id, const QString& name) {
    postToMainThread([registry = &registry_, id, name] { registry->registerClient(id, name); });
}

void MainThreadDesk::run(const DeskCommand& command) {
    postToMainThread([controller = controller_, command] {
        if (!controller) return;
        startMainTask([controller, command]() -> QCoro::Task<> {
            if (!controller) co_return;
            switch (command.kind) {
                case DeskCommand::Kind::moveUp:
                    co_await controller->moveUp(0);
                    break;
                case DeskCommand::Kind::moveDown:
                    co_await controller->moveDown(0);
                    break;
                case DeskCommand::Kind::moveTo:
                    co_await controller->moveToHeight(command.heightCm);
                    break;
                case DeskCommand::Kind::goToPreset:
                    co_await controller->goToPreset(command.preset);
                    break;
            }
        });
    });
}

}  // namespace orvane::http
