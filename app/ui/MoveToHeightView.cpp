/*
 * Builds the move-to-height dialog and the window owner that hosts it. The constructor lays out a
 * title, a live readout of the desk's height, a target field with its unit, and a Cancel/Move bar.
 * It then ties refresh to the controller's height and unit signals. The target lives in
 * heightInput_, a number in the display unit. heightEdited updates it only when the text parses.
 * showHeightInput writes it back as locale text, and each non-spontaneous show resets it to the
 * desk's height. Move converts it out of the display unit, awaits the controller's move and then
 * closes the hosting window through dismiss_.
 */
#include "ui/MoveToHeightView.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "core/DeskController.h"
#include "ui/ViewHelpers.h"

namespace orvane {

namespace {

constexpr int kWidth = 350;
constexpr int kFieldWidth = 100;
// As many decimals as a decimal number format shows by default.
constexpr int kShownDecimals = 3;

// A column of a caption over its content.
QWidget* captioned(const QString& caption, QWidget* content, QWidget* parent) {
    // The column owns both the secondary-styled caption and the content, which is reparented into
    // it, so callers may pass content built without a parent.
    auto* column = new QWidget(parent);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* label = new QLabel(caption, column);
    makeSecondary(*label);
    layout->addWidget(label);
    content->setParent(column);
    layout->addWidget(content);
    return column;
}

// The number in the locale's decimal format: grouped, trailing zeros dropped.
QString decimalText(const QLocale& locale, double value) {
    // Example in an English locale: 72.5 becomes "72.500", then the zeros are chopped to "72.5";
    // 100 becomes "100.000", then "100.", then "100".
    QString text = locale.toString(value, 'f', kShownDecimals);
    const QString point = locale.decimalPoint();
    // Without a decimal point there is no fraction to trim, and chopping zeros here would turn
    // "100" into "1".
    if (!text.contains(point)) return text;
    while (text.endsWith(locale.zeroDigit())) text.chop(locale.zeroDigit().size());
    // A whole number loses the point that is left bare once its fraction's zeros are gone.
    if (text.endsWith(point)) text.chop(point.size());
    return text;
}

}  // namespace

// The make* helpers set the member widget pointers, so they run before setFocusProxy, refresh and
// showHeightInput use them. Until the first show, the field shows the default target of 100.
MoveToHeightView::MoveToHeightView(DeskController& controller, std::function<void()> dismiss,
                                   QWidget* parent)
    : QWidget(parent), controller_(controller), dismiss_(std::move(dismiss)) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(20);
    layout->setContentsMargins(20, 20, 20, 20);
    auto* title = new QLabel(QStringLiteral("Move to Height"), this);
    scaleFont(*title, 1.6, QFont::DemiBold);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addWidget(makeCurrentHeight());
    layout->addWidget(separator(this));
    layout->addWidget(makeTarget());
    layout->addWidget(makeButtons());
    setFixedWidth(kWidth);
    setFocusProxy(heightField_);

    // With this view as the connection context, both connections end when the view is destroyed.
    QObject::connect(&controller_, &DeskController::currentHeightChanged, this,
                     [this] { refresh(); });
    QObject::connect(&controller_, &DeskController::unitSystemChanged, this, [this] { refresh(); });
    refresh();
    showHeightInput();
}

QWidget* MoveToHeightView::makeCurrentHeight() {
    // Created without a parent; captioned reparents it into the caption column.
    currentHeight_ = new QLabel;
    currentHeight_->setObjectName(QStringLiteral("currentHeightLabel"));
    scaleFont(*currentHeight_, 1.35, QFont::Medium);
    return captioned(QStringLiteral("Current Height:"), currentHeight_, this);
}

QWidget* MoveToHeightView::makeTarget() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    heightField_ = new QLineEdit(row);
    heightField_->setObjectName(QStringLiteral("heightField"));
    heightField_->setPlaceholderText(QStringLiteral("Height"));
    heightField_->setFixedWidth(kFieldWidth);
    unitLabel_ = new QLabel(row);
    unitLabel_->setObjectName(QStringLiteral("unitLabel"));
    makeSecondary(*unitLabel_);
    layout->addWidget(heightField_);
    layout->addWidget(unitLabel_);
    layout->addStretch(1);
    // textEdited fires only on the user's edits and not on setText, so showHeightInput's writes
    // never come back as a new target.
    QObject::connect(heightField_, &QLineEdit::textEdited, this,
                     [this](const QString& text) { heightEdited(text); });
    return captioned(QStringLiteral("Target Height:"), row, this);
}

QWidget* MoveToHeightView::makeButtons() {
    auto* bar = new QWidget(this);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), bar);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    moveButton_ = new QPushButton(QStringLiteral("Move"), bar);
    moveButton_->setObjectName(QStringLiteral("moveButton"));
    moveButton_->setDefault(true);
    layout->addWidget(cancelButton_);
    layout->addStretch(1);
    layout->addWidget(moveButton_);
    QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
    QObject::connect(moveButton_, &QPushButton::clicked, this, [this] { move(); });
    return bar;
}

void MoveToHeightView::refresh() {
    // The controller formats the height, and the unit label shows the short name of its current
    // unit system.
    currentHeight_->setText(controller_.formatHeight(controller_.currentHeight()));
    unitLabel_->setText(shortName(controller_.unitSystem()));
}

void MoveToHeightView::showHeightInput() {
    // Replaces whatever was typed with the stored target in this widget's locale. It is called
    // only on construction, on a non-spontaneous show and on a locale change.
    heightField_->setText(decimalText(locale(), heightInput_));
}

void MoveToHeightView::heightEdited(const QString& text) {
    bool ok = false;
    // Empty text fails the parse as well, so clearing the field leaves the previous target in
    // heightInput_, and Move still uses it.
    const double value = locale().toDouble(text, &ok);
    // Anything that is not a number in the locale's format keeps the last target.
    if (ok && std::isfinite(value)) heightInput_ = value;
}

void MoveToHeightView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system, such as restoring the window, and keep the
    // target the user typed.
    if (event->spontaneous()) return;
    // Each time the dialog comes on screen it starts at the desk's height.
    heightInput_ = controller_.convertToDisplayUnit(controller_.currentHeight());
    showHeightInput();
    // The whole text is selected so that typing replaces the prefilled height.
    heightField_->selectAll();
}

void MoveToHeightView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Re-renders the target with the new locale's decimal point and grouping.
    if (event->type() == QEvent::LocaleChange) showHeightInput();
}

void MoveToHeightView::move() {
    // Every press runs on its own; a press while a move runs is refused by the
    // controller and closes the dialog at once.
    startMainTask([self = QPointer<MoveToHeightView>(this),
                   controller = QPointer<DeskController>(&controller_)]() -> QCoro::Task<> {
        // The view and controller are held through QPointer because the task can outlive either.
        // The target is read once before the await, so edits made while the desk moves do not
        // change it.
        if (!self || !controller) co_return;
        const double cm = controller->convertFromDisplayUnit(self->heightInput_);
        co_await controller->moveToHeight(cm);
        // The view is checked again after the await, since it may have been destroyed while the
        // move ran.
        if (self) self->dismiss_();
    });
}

void MoveToHeightView::cancel() {
    dismiss_();
}

void MoveToHeightView::keyPressEvent(QKeyEvent* event) {
    // Keys that dialogKey handles map to Move and Cancel; any other key goes to QWidget's default
    // handling.
    if (!dialogKey(
            *event, [this] { move(); }, [this] { cancel(); }))
        QWidget::keyPressEvent(event);
}

MoveToHeightWindow& MoveToHeightWindow::shared() {
    static auto* instance =
        new MoveToHeightWindow(DeskController::shared());  // lives for the process
    return *instance;
}

std::unique_ptr<QWidget> MoveToHeightWindow::makeWindow() {
    return makeHostingWindow([this](QWidget& window) {
        // The dismiss callback closes the window that makeHostingWindow passes in, which is the
        // window holding this view.
        return new MoveToHeightView(controller_, [&window] { window.close(); });
    });
}

QString MoveToHeightWindow::title() const {
    return QStringLiteral("Move to Height");
}

}  // namespace orvane
