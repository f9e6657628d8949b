#pragma once
// The desk chooser: lists the desks a scan found and lets the user connect to
// one, scan again or cancel. Its widgets by object name: one "deviceRow" per desk
// in the order found, "cancelButton", "rescanButton", "connectButton".

#include <QList>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/DeskTypes.h"
#include "ui/WindowOwner.h"

class QPushButton;

namespace orvane {

class DeskController;
class DeviceRow;

class DeviceSelectionView : public QWidget {
    Q_OBJECT
public:
    // dismiss closes the window that hosts the view.
    DeviceSelectionView(QList<YaasaDevice> devices, DeskController& controller,
                        std::function<void()> dismiss, QWidget* parent = nullptr);

    // The identifier line of a row: the first 18 characters and "...".
    static QString shortIdentifier(const QString& id);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* makeList();
    QWidget* makeEmptyState();
    QWidget* makeButtons();
    void select(const YaasaDevice& device);
    void connectSelected();
    void rescan();
    void cancel();
    void selectionChanged();

    const QList<YaasaDevice> devices_;
    DeskController& controller_;
    std::function<void()> dismiss_;
    std::optional<YaasaDevice> selectedDevice_;
    QList<DeviceRow*> rows_;
    QPushButton* connectButton_ = nullptr;
    QPushButton* rescanButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

// One desk of the list; a click anywhere on it selects the desk.
class DeviceRow : public QWidget {
    Q_OBJECT
public:
    DeviceRow(const YaasaDevice& device, QWidget* parent = nullptr);
    const YaasaDevice& device() const { return device_; }
    void setChecked(bool checked);
    bool isChecked() const;

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    YaasaDevice device_;
    QWidget* checkmark_ = nullptr;
};

class DeviceSelectionWindow : public WindowOwner {
public:
    static DeviceSelectionWindow& shared();

    // Closes the chooser that is open and opens a new one for these desks.
    void show(const QList<YaasaDevice>& devices, DeskController& controller);

protected:
    std::unique_ptr<QWidget> makeWindow() override;
    QString title() const override;

private:
    QList<YaasaDevice> devices_;
    DeskController* controller_ = nullptr;
};

}  // namespace orvane
