#pragma once
// The settings view on private settings and the scripted stand-in of libhelmor,
// hosted in a window the way its owner hosts it, and the few questions the tests
// ask of what it shows.

#include <gtest/gtest.h>

#include <QWidget>
#include <memory>

#include "FakeEnvironment.h"
#include "core/DeskController.h"
#include "ui/SettingsRows.h"
#include "ui/SettingsView.h"

namespace testsupport {

class SettingsFixture : public ::testing::Test {
protected:
    // Every test starts without an API key in the keyring.
    SettingsFixture();

    // Builds the controller and the client registry on what the defaults hold now,
    // and the view on them; the
    // window is shown, so the view's pieces come on and leave the screen for real.
    orvane::SettingsView& open();
    // As at the program's next start: the window and the controller go, and the
    // bridge settings are read again from what is stored.
    void restart();
    QWidget& window() const { return *window_; }
    // How often the controller was told of a backend change.
    int backendChangedCalls() const;

    PrintedLines printed;
    Environment env;
    std::unique_ptr<orvane::DeskController> controller;
    std::unique_ptr<orvane::ClientRegistry> clients;

private:
    std::unique_ptr<QWidget> window_;
};

// Scrolls the widget into view and clicks it, as the user would.
void click(QWidget* widget);

}  // namespace testsupport
