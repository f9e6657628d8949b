#pragma once
// The setting of the window tests: the scripted stand-in library, private settings
// and a controller, connected to a remembered desk or not.

#include <QApplication>
#include <QPalette>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <ostream>

#include "FakeEnvironment.h"
#include "core/DeskController.h"

namespace testsupport {

struct ConnectedDesk {
    // A controller without a remembered desk (never connected); its height is the
    // stored one, if any.
    orvane::DeskController& idle() {
        controller = std::make_unique<orvane::DeskController>(*env.defaults, *env.bridgeSettings);
        return *controller;
    }
    // A controller connected to the remembered desk "AA:00", at the stand-in's
    // height, with the stand-in's totals read.
    orvane::DeskController& connected() {
        env.defaults->set("lastConnectedDeviceUUID", QStringLiteral("AA:00"));
        orvane::DeskController& c = idle();
        const bool ready = spinUntil([&] {
            return c.connectionState() == orvane::ConnectionState::connected &&
                   env.library.count("yaasa_fetch_stats") == 1 && c.standSecs() != 0;
        });
        if (!ready) throw std::runtime_error("the desk did not connect");
        return c;
    }

    Environment env;
    std::unique_ptr<orvane::DeskController> controller;
};

// Whether the widget draws its text in the secondary (dimmed) colour.
inline bool isSecondary(const QWidget& widget) {
    return widget.palette().color(QPalette::WindowText) ==
           QApplication::palette().color(QPalette::PlaceholderText);
}

}  // namespace testsupport

// Texts in failure messages as texts.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << '[' << texts.join(", ").toStdString() << ']';
}
