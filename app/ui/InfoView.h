#pragma once
// The information window: who the application is, the state of the desk link and
// the desk's sitting and standing totals, which it reads again each time it opens.
// Its rows are InfoRows in the order shown (a hidden one is off screen), its
// sections QGroupBoxes titled "Connection Status" and "Activity", and its button
// "closeButton".

#include <QWidget>
#include <functional>

#include "ui/WindowOwner.h"

class QLabel;
class QPushButton;

namespace orvane {

class DeskController;

// A duration in whole seconds as the window shows it: "—" for none, then "59s",
// "1m 00s", "1h 00m" (hours go on past a day).
QString formatDuration(qint64 secs);

// A label and its value on one line.
class InfoRow : public QWidget {
    Q_OBJECT
public:
    InfoRow(const QString& label, QWidget* parent = nullptr);
    QString label() const { return label_; }
    QString value() const;
    // fullText: what a shortened value stands for, its accessible name.
    void setValue(const QString& value, const QString& fullText = {});

private:
    QString label_;
    QLabel* value_ = nullptr;
};

class InfoView : public QWidget {
    Q_OBJECT
public:
    // dismiss closes the window that hosts the view.
    InfoView(DeskController& controller, std::function<void()> dismiss, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* makeHeader();
    QWidget* makeConnectionStatus();
    QWidget* makeActivity();
    void scheduleRefresh();
    void refresh();

    DeskController& controller_;
    bool refreshPending_ = false;
    std::function<void()> dismiss_;
    InfoRow* status_ = nullptr;
    InfoRow* device_ = nullptr;
    InfoRow* uuid_ = nullptr;
    InfoRow* height_ = nullptr;
    InfoRow* standing_ = nullptr;
    InfoRow* sitting_ = nullptr;
    QPushButton* closeButton_ = nullptr;
};

class InfoWindow : public WindowOwner {
public:
    static InfoWindow& shared();

    explicit InfoWindow(DeskController& controller) : controller_(controller) {}

    // Reads the totals from the desk again, then brings the window up.
    void show();

protected:
    std::unique_ptr<QWidget> makeWindow() override;
    QString title() const override;

private:
    DeskController& controller_;
};

}  // namespace orvane
