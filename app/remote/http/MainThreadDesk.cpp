#include "remote/http/MainThreadDesk.h"

#include <condition_variable>
#include <mutex>

#include "platform/Diagnostics.h"

namespace orvane::http {

// The hop hands the work over through the application's main-thread queue and
// waits for its result under a mutex of ours, so that every hand-over between
// the two threads is one ThreadSanitizer can see (Qt itself is not instrumented,
// so a Qt::BlockingQueuedConnection would look like a race). It behaves as a
// blocking queued call: the work runs in order with the rest of the main thread's
// queued work, also inside a modal alert's event loop.
template <class Fn>
auto MainThreadDesk::onMainThread(Fn fn) -> decltype(fn()) {
    struct Hop {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<decltype(fn())> result;
    };
    auto hop = std::make_shared<Hop>();
    postToMainThread([hop, &fn] {
        auto result = fn();
        {
            std::lock_guard lock(hop->mutex);
            hop->result.emplace(std::move(result));
        }
        // After the unlock: woken under the lock, the waiter would only block
        // again on the mutex until it is released.
        hop->done.notify_one();
    });
    std::unique_lock lock(hop->mutex);
    hop->done.wait(lock, [&] { return hop->result.has_value(); });
    return std::move(*hop->result);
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

bool MainThreadDesk::registerClient(const QString& id, const QString& name) {
    // The request's lines are printed before whatever the registration prints.
    platform::DiagnosticBatch::flush();
    const bool accepted = onMainThread([&] { return registry_.offer(id, name); });
    // Opened inside the hop, the alert would hold this thread until the user answers.
    if (accepted) postToMainThread([registry = &registry_] { registry->askWaiting(); });
    return accepted;
}

void MainThreadDesk::run(const DeskCommand& command) {
    platform::DiagnosticBatch::flush();  // as for a registration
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
