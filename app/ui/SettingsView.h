#pragma once
// The settings window: desk backend and bridge, units, the two remote services,
// preset names, the HTTP interface's clients and the remembered desk. The view
// keeps no settings of its own; every edit is an assignment to, or an operation
// of, the object that owns the setting, at once.
//
// Its widgets are found by object name (findChild): "backendButton.bluetooth",
// "backendButton.networkBridge", "bridgeSection", "unitButton.metric",
// "unitButton.imperial", "httpSwitch", "addressRow", "homeKitSwitch", "setupCodeRow",
// "setupCodeLabel", "setupCodeError", "homeKitExplanation", "presetsHint",
// "clientsHint", "lastDeviceRow", "lastDeviceLabel", "forgetDeviceButton",
// "noDeviceLabel", "doneButton", and each row of its lists, "presetRow" and
// "clientRow"; its sections are its QGroupBoxes.

#include <QList>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/DeskController.h"
#include "core/NetworkBridgeSettings.h"
#include "remote/http/ClientRegistry.h"
#include "ui/WindowOwner.h"

class QAbstractButton;
class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace orvane {

class ClientRow;
class HomeKitBridge;
class OutcomeNote;
class NetworkBridgeSection;
class PresetRow;

class SettingsView : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize kSize{500, 660};
    static constexpr const char* kAddress = "http://127.0.0.1:51423";

    // dismiss closes the window that hosts the view.
    SettingsView(DeskController& deskController, ClientRegistry& clients,
                 NetworkBridgeSettings& bridge, HomeKitBridge& homeKit,
                 std::function<void()> dismiss, QWidget* parent = nullptr);

    // The "Last Device:" text: the first 8 characters of the identifier and "...".
    static QString shortIdentifier(const QString& id);

    // Under the setup code while the keyring could not keep it.
    static const QString kSetupCodeNotStored;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QGroupBox* section(const QString& title, QVBoxLayout* form);
    QWidget* makeForm();
    void makeDeskConnection(QVBoxLayout* form);
    void makeUnits(QVBoxLayout* form);
    void makeHttpServer(QVBoxLayout* form);
    void makeHomeKit(QVBoxLayout* form);
    void makePresets(QVBoxLayout* form);
    void makeClients(QVBoxLayout* form);
    void makeConnection(QVBoxLayout* form);

    QRadioButton* backendButton(DeskBackend backend) const;
    QRadioButton* unitButton(UnitSystem unit) const;
    void backendPicked(DeskBackend backend);
    void showBackend();
    void showUnits();
    void showSwitches();
    void showPresets();
    void showPresetNames();
    void showClients();
    void showConnection();
    void forgetDevice();

    DeskController& deskController_;
    ClientRegistry& clients_;
    NetworkBridgeSettings& bridge_;
    HomeKitBridge& homeKit_;
    std::function<void()> dismiss_;
    // The backend last seen, so that only a real change reaches backendChanged().
    DeskBackend shownBackend_;

    QList<QRadioButton*> backendButtons_;
    NetworkBridgeSection* bridgeSection_ = nullptr;
    QList<QRadioButton*> unitButtons_;
    QCheckBox* httpSwitch_ = nullptr;
    QWidget* addressRow_ = nullptr;
    QCheckBox* homeKitSwitch_ = nullptr;
    QWidget* setupCodeRow_ = nullptr;
    QLabel* setupCode_ = nullptr;
    QLabel* homeKitExplanation_ = nullptr;
    OutcomeNote* setupCodeError_ = nullptr;
    QLabel* presetsHint_ = nullptr;
    QVBoxLayout* presetList_ = nullptr;
    QList<PresetRow*> presetRows_;
    DeskController::PresetHeights shownHeights_;
    std::optional<UnitSystem> shownUnit_;
    QLabel* clientsHint_ = nullptr;
    QVBoxLayout* clientList_ = nullptr;
    QList<ClientRow*> clientRows_;
    std::optional<QList<RegisteredClient>> shownClients_;
    QWidget* lastDeviceRow_ = nullptr;
    QLabel* lastDevice_ = nullptr;
    QPushButton* forgetDevice_ = nullptr;
    QLabel* noDevice_ = nullptr;
    QPushButton* done_ = nullptr;
};

class SettingsWindow : public WindowOwner {
public:
    static SettingsWindow& shared();

protected:
    std::unique_ptr<QWidget> makeWindow() override;
    QString title() const override;
};

}  // namespace orvane
