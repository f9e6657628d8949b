#pragma once
// The move-to-height dialog: shows the desk's height as it changes, takes a target
// in the display unit and sends the desk there, closing when the controller's move
// has returned (whatever its outcome). Range and small moves are the controller's.
// Its widgets by object name: "currentHeightLabel", "heightField", "unitLabel",
// "cancelButton", "moveButton".

#include <QWidget>
#include <functional>

#include "ui/WindowOwner.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace orvane {

class DeskController;

class MoveToHeightView : public QWidget {
    Q_OBJECT
public:
    // dismiss closes the window that hosts the view.
    MoveToHeightView(DeskController& controller, std::function<void()> dismiss,
                     QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* makeCurrentHeight();
    QWidget* makeTarget();
    QWidget* makeButtons();
    void refresh();
    void showHeightInput();
    void heightEdited(const QString& text);
    void move();
    void cancel();

    DeskController& controller_;
    std::function<void()> dismiss_;
    // The target in the display unit, as last typed (or filled in on appearing).
    double heightInput_ = 100;
    QLabel* currentHeight_ = nullptr;
    QLineEdit* heightField_ = nullptr;
    QLabel* unitLabel_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* moveButton_ = nullptr;
};

class MoveToHeightWindow : public WindowOwner {
public:
    static MoveToHeightWindow& shared();

    explicit MoveToHeightWindow(DeskController& controller) : controller_(controller) {}

protected:
    std::unique_ptr<QWidget> makeWindow() override;
    QString title() const override;

private:
    DeskController& controller_;
};

}  // namespace orvane
