/*
 * Builds and resets the settings test fixture. Construction stores an empty bridge key and calls
 * restart, which drops any window and services and builds fresh NetworkBridgeSettings over the
 * same defaults. open then makes a controller and client registry, keeps one HomeKitBridge until
 * the next restart, and shows a SettingsView in a plain host window, waiting for it to become
 * active. Free helpers find backend and unit radio buttons by object name, and click widgets after
 * scrolling them into view.
 */
#include "SettingsTestSupport.h"

#include <QRadioButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include "remote/http/ClientRegistry.h"

namespace testsupport {

SettingsFixture::SettingsFixture() {
    orvane::BridgeKeychain::store({});
    restart();
}

orvane::SettingsView& SettingsFixture::open() {
    // The old window goes first, before the controller and registry its view refers to are
    // replaced.
    window_.reset();
    controller = std::make_unique<orvane::DeskController>(*env.defaults, *env.bridgeSettings);
    clients = std::make_unique<orvane::ClientRegistry>(*env.defaults);
    // Built once per restart, so reopening the view keeps its state.
    if (!homeKit) {
        homeKit = std::make_unique<orvane::HomeKitBridge>(*env.defaults,
                                                          env.dir.filePath("homekit.json"));
    }
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget* raw = window_.get();
    // The close callback captures the raw host pointer and closes that window.
    auto* view = new orvane::SettingsView(*controller, *clients, *env.bridgeSettings, *homeKit,
                                          [raw] { raw->close(); });
    layout->addWidget(view);
    window_->show();
    window_->activateWindow();
    // Fails the test if the window never becomes active, since key events only go to the active
    // window.
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    return *view;
}

void SettingsFixture::restart() {
    // Reset in dependency order: the window first, because its view refers to the controller,
    // registry and HomeKit bridge.
    window_.reset();
    controller.reset();
    clients.reset();
    homeKit.reset();
    // New bridge settings read back whatever was persisted in the same defaults.
    env.bridgeSettings = std::make_unique<orvane::NetworkBridgeSettings>(*env.defaults);
}

int SettingsFixture::backendChangedCalls() const {
    // Counts printed lines that start with this prefix, one per backendChanged log.
    return printed.starting(QStringLiteral("[DeskController] backendChanged")).size();
}

QRadioButton* backendButton(const QWidget& view, orvane::DeskBackend backend) {
    return named<QRadioButton>(view, "backendButton." + orvane::rawValue(backend));
}

QRadioButton* unitButton(const QWidget& view, orvane::UnitSystem unit) {
    return named<QRadioButton>(
        view, unit == orvane::UnitSystem::metric ? "unitButton.metric" : "unitButton.imperial");
}

void click(QWidget* widget) {
    // Scrolls each enclosing scroll area so the widget is on screen before it is clicked.
    for (QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(parent)) scroll->ensureWidgetVisible(widget);
    }
    // Near the left edge: a check box or radio button only takes clicks on its box
    // and its text, not on the rest of its row.
    QTest::mouseClick(widget, Qt::LeftButton, {},
                      QPoint(std::min(10, widget->width() / 2), widget->height() / 2));
}

}  // namespace testsupport
