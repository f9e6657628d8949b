#pragma once
// How long the desk controller and the binding wait: the periods of their loops
// and the time-outs they hand to libhelmor. The defaults are the program's; tests
// hand in short ones so that a keepalive or a reconnect does not take seconds.

#include <QString>
#include <chrono>

namespace orvane {

struct DeskTimings {
    // The binding: the wake that keeps a connected desk's link up, and the
    // time-outs of its library calls.
    std::chrono::milliseconds keepaliveInterval = std::chrono::seconds(10);
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(15);
    std::chrono::milliseconds heightReadTimeout = std::chrono::seconds(5);
    std::chrono::milliseconds moveTimeout = std::chrono::seconds(60);  // to a height or a preset
    std::chrono::milliseconds statsTimeout = std::chrono::seconds(10);

    // The controller: the pause before a new connection attempt, and the command
    // monitor's polling and the silences after which it ends a move.
    std::chrono::milliseconds reconnectDelay = std::chrono::seconds(5);
    std::chrono::milliseconds monitorTick = std::chrono::milliseconds(200);
    std::chrono::milliseconds quiescenceDelay = std::chrono::milliseconds(1500);
    std::chrono::milliseconds noMovementTimeout = std::chrono::seconds(3);
};

// A duration as the diagnostic lines write it in seconds: whole seconds as an
// integer ("15"), others with their fraction ("0.25").
inline QString secondsText(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return QString::number(duration.count() / 1000);
    return QString::number(double(duration.count()) / 1000);
}

}  // namespace orvane
