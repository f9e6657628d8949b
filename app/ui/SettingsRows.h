#pragma once
// The pieces the settings window places in its sections: the network-bridge
// section, one row per learned preset, one row per API client and the client's
// status badge. They hold no settings themselves: every edit goes straight to the
// owner's property or operation they were given.

#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <functional>

#include "remote/http/ClientRegistry.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVariantAnimation;

namespace tolvek {
struct DiscoveredBridge;
}

namespace orvane {

class NetworkBridgeSettings;

// One line of text shortened in the middle ("abc…xyz") when it does not fit.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
    QString text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

// An outcome under a field: an icon and a caption that wraps; a failure in the
// section's error style, the warning triangle and red. Hidden while it has no text.
// Its two labels are "outcomeIcon" and "outcomeLabel".
class OutcomeNote : public QWidget {
    Q_OBJECT
public:
    explicit OutcomeNote(QWidget* parent = nullptr);
    // Shows the text as a failure, or hides the note when it is empty.
    void setText(const QString& text);
    QString text() const;
    QLabel* icon() const { return icon_; }
    QLabel* label() const { return label_; }

private:
    QLabel* icon_ = nullptr;
    QLabel* label_ = nullptr;
};

// Shows an outcome on an icon and a caption label: the warning triangle in red
// for a failure, the check mark in green otherwise.
void showOutcome(QLabel& icon, QLabel& label, const QString& text, bool failed);

// The bridge settings while the network bridge is the chosen backend: the bridges
// found on the network, URL and API key, the test and its outcome, and Reconnect.
// Bridge discovery runs while the section is on screen. Its widgets by object
// name: "foundRow" (with the picker "foundPicker"), "urlField", "apiKeyField",
// "apiKeyError" and "resultRow" (OutcomeNotes), "testButton", "reconnectButton".
class NetworkBridgeSection : public QWidget {
    Q_OBJECT
public:
    // The API key field's prompt: the prefix the bridge's keys begin with.
    static const QString kApiKeyPrompt;
    // Under the API key field while the keyring could not keep the key.
    static const QString kApiKeyNotStored;

    NetworkBridgeSection(NetworkBridgeSettings& bridge, std::function<void()> reconnect,
                         QWidget* parent = nullptr);

    // The label text of a bridge in the "Found:" picker: name and (version).
    static QString pickerText(const tolvek::DiscoveredBridge& bridge);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void takeBridge(int index);
    void showBridges();
    void showURL();
    void showApiKey();
    void showApiKeyError();
    void showTestResult();
    void updateReconnect();

    NetworkBridgeSettings& bridge_;
    std::function<void()> reconnect_;
    QWidget* foundRow_ = nullptr;
    QComboBox* foundPicker_ = nullptr;
    QLineEdit* urlField_ = nullptr;
    QLineEdit* apiKeyField_ = nullptr;
    OutcomeNote* apiKeyError_ = nullptr;
    QWidget* resultRow_ = nullptr;
    QLabel* resultIcon_ = nullptr;
    QLabel* resultLabel_ = nullptr;
    QPushButton* testButton_ = nullptr;
    QPushButton* reconnectButton_ = nullptr;
};

// A learned preset: its number and height, a name field and "Forget" ("titleLabel",
// "heightLabel", "nameField", "forgetButton").
class PresetRow : public QWidget {
    Q_OBJECT
public:
    // writeName is called with the field's text on every edit.
    PresetRow(qint64 presetID, const QString& formattedHeight, const QString& name,
              std::function<void(const QString&)> writeName, std::function<void()> onForget,
              QWidget* parent = nullptr);

    qint64 presetID() const { return presetID_; }
    // Shows a name that changed elsewhere; the field keeps blanks around the name as typed.
    void showName(const QString& name);

private:
    qint64 presetID_;
    QLabel* title_ = nullptr;
    QLabel* height_ = nullptr;
    QLineEdit* nameField_ = nullptr;
    QPushButton* forgetButton_ = nullptr;
};

// The status of an API client as a coloured badge, which reads "Forget" and turns
// red while the pointer is over it; a click forgets the client at once.
class StatusForgetButton : public QAbstractButton {
    Q_OBJECT
public:
    StatusForgetButton(ClientStatus status, std::function<void()> onForget,
                       QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setHovering(bool hovering);
    QColor colorAt(double hoverProgress) const;

    ClientStatus status_;
    bool isHovering_ = false;
    // The colour eases between the status colour (0) and red (1).
    double hoverProgress_ = 0;
    QVariantAnimation* animation_ = nullptr;
};

// An API client: its name and id (or only the id) and its status badge
// ("nameLabel", "idLabel", "badge").
class ClientRow : public QWidget {
    Q_OBJECT
public:
    ClientRow(const RegisteredClient& client, std::function<void()> onForget,
              QWidget* parent = nullptr);

    // A name worth showing apart from the id: not empty and not the id itself.
    static bool hasDistinctName(const RegisteredClient& client);

private:
    RegisteredClient client_;
    QLabel* name_ = nullptr;
    ElidedLabel* id_ = nullptr;
    StatusForgetButton* badge_ = nullptr;
};

}  // namespace orvane
