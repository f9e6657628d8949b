#pragma once
// The settings window: desk backend and bridge, units, the two remote services,
// preset names, the HTTP interface's clients and the remembered desk. The view
// keeps no settings of its own; every edit is an assignment to, or an operation
// of, the object that owns the setting, at once.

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
                 NetworkBridgeSettings& bridge, std::function<void()> dismiss,
                 QWidget* parent = nullptr);

    // The "Last Device:" text: the first 8 characters of the identifier and "...".
    static QString shortIdentifier(const QString& id);

    QList<QGroupBox*> sections() const { return sections_; }
    QRadioButton* backendButton(DeskBackend backend) const;
    NetworkBridgeSection* bridgeSection() const { return bridgeSection_; }
    QRadioButton* unitButton(UnitSystem unit) const;
    QCheckBox* httpSwitch() const { return httpSwitch_; }
    QWidget* addressRow() const { return addressRow_; }
    QCheckBox* homeKitSwitch() const { return homeKitSwitch_; }
    QWidget* setupCodeRow() const { return setupCodeRow_; }
    QLabel* setupCodeLabel() const { return setupCode_; }
    QLabel* homeKitExplanation() const { return homeKitExplanation_; }
    OutcomeNote* setupCodeError() const { return setupCodeError_; }
    // Under the setup code while the keyring could not keep it.
    static const QString kSetupCodeNotStored;
    QLabel* presetsHint() const { return presetsHint_; }
    QList<PresetRow*> presetRows() const { return presetRows_; }
    QLabel* clientsHint() const { return clientsHint_; }
    QList<ClientRow*> clientRows() const { return clientRows_; }
    QWidget* lastDeviceRow() const { return lastDeviceRow_; }
    QLabel* lastDeviceLabel() const { return lastDevice_; }
    QPushButton* forgetDeviceButton() const { return forgetDevice_; }
    QLabel* noDeviceLabel() const { return noDevice_; }
    QPushButton* doneButton() const { return done_; }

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
    std::function<void()> dismiss_;
    // The backend last seen, so that only a real change reaches backendChanged().
    DeskBackend shownBackend_;

    QList<QGroupBox*> sections_;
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

    SettingsView* view() const;

protected:
    std::unique_ptr<QWidget> makeWindow() override;
    QString title() const override;
};

}  // namespace orvane
