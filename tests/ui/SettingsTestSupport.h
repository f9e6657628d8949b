#pragma once
// The settings view on private settings and the scripted stand-in of libhelmor,
// hosted in a window the way its owner hosts it, and the few questions the tests
// ask of what it shows.

#include <gtest/gtest.h>

#include <QList>
#include <QWidget>
#include <memory>
#include <stdexcept>
#include <string>

#include "FakeEnvironment.h"
#include "core/DeskController.h"
#include "remote/homekit/HomeKitBridge.h"
#include "ui/SettingsRows.h"
#include "ui/SettingsView.h"

class QRadioButton;

namespace testsupport {

class SettingsFixture : public ::testing::Test {
protected:
    // Every test starts without an API key in the keyring.
    SettingsFixture();

    // Builds the controller, the client registry and the HomeKit bridge on what the
    // defaults hold now, and the view on them; the
    // window is shown, so the view's pieces come on and leave the screen for real.
    orvane::SettingsView& open();
    // As at the program's next start: the window, the controller and the HomeKit
    // bridge go, and the bridge settings are read again from what is stored.
    void restart();
    QWidget& window() const { return *window_; }
    // How often the controller was told of a backend change.
    int backendChangedCalls() const;

    PrintedLines printed;
    Environment env;
    std::unique_ptr<orvane::DeskController> controller;
    std::unique_ptr<orvane::ClientRegistry> clients;
    // Its setup code goes to the session's keyring, as the program's does.
    std::unique_ptr<orvane::HomeKitBridge> homeKit;

private:
    std::unique_ptr<QWidget> window_;
};

// Scrolls the widget into view and clicks it, as the user would.
void click(QWidget* widget);

QRadioButton* backendButton(const QWidget& view, orvane::DeskBackend backend);
QRadioButton* unitButton(const QWidget& view, orvane::UnitSystem unit);

// The rows of one of the view's lists ("presetRow", "clientRow"), in its order.
template <class Row>
QList<Row*> listRows(const QWidget& view, const QString& name) {
    return view.findChildren<Row*>(name);
}

}  // namespace testsupport
