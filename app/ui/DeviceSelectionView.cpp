/*
 * Builds the desk chooser from the scan's list: a clickable DeviceRow per desk inside a scroll
 * area, or an empty-state notice when the list is empty, above a bar of Cancel, Rescan and
 * Connect. A click on a row only records that desk in selectedDevice_; selectionChanged then
 * checks the matching row and enables Connect only while a desk is chosen. Connect hands the
 * chosen desk to the controller and then closes the hosting window through dismiss_, Cancel only
 * closes it, and Rescan starts a new scan with the chooser left open. DeviceSelectionWindow stores
 * the list and controller in show, and makeWindow builds each new view from them.
 */
#include "ui/DeviceSelectionView.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/DeskController.h"
#include "ui/ViewHelpers.h"
#include "ui/ViewStyle.h"

namespace orvane {

namespace {

// The view's fixed width in pixels, set at the end of the constructor; only the height follows the
// content.
constexpr int kWidth = 450;

}  // namespace

// The row keeps its own copy of the desk, whose id selectionChanged compares against the chosen
// one.
DeviceRow::DeviceRow(const YaasaDevice& device, QWidget* parent)
    : QWidget(parent), device_(device) {
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(symbol(style::sensorSymbol(), 18, this));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* name = new QLabel(device.name, this);
    scaleFont(*name, 1.0, QFont::DemiBold);
    auto* id = new QLabel(DeviceSelectionView::shortIdentifier(device.id), this);
    id->setAccessibleName(device.id);  // what the shortened text stands for
    // The identifier uses the system's fixed-width font at 85% of the label's own size; for
    // example, a 12-point label gets 10.2 points.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(id->font().pointSizeF() * 0.85);
    id->setFont(mono);
    makeSecondary(*id);
    texts->addWidget(name);
    texts->addWidget(id);
    layout->addLayout(texts);
    layout->addStretch(1);
    // Created hidden; setChecked shows it only on the row of the chosen desk.
    checkmark_ = symbol(style::checkmarkSymbol(), 18, this);
    checkmark_->setVisible(false);
    layout->addWidget(checkmark_);
    // Without an auto-filled background, the role that setChecked picks would not be painted, and
    // the chosen row would get no highlight.
    setAutoFillBackground(true);
}

void DeviceRow::setChecked(bool checked) {
    checkmark_->setVisible(checked);
    setBackgroundRole(checked ? QPalette::Highlight : QPalette::Base);
}

bool DeviceRow::isChecked() const {
    // isHidden rather than isVisible: isVisible stays false for every row until the window is on
    // screen, while isHidden reflects only the setVisible call in setChecked.
    return !checkmark_->isHidden();
}

void DeviceRow::mousePressEvent(QMouseEvent* event) {
    // A press, not a release, selects the desk; accepting the event stops it from going on to the
    // parent widgets.
    event->accept();
    emit clicked();
}

DeviceSelectionView::DeviceSelectionView(QList<YaasaDevice> devices, DeskController& controller,
                                         std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent),
      devices_(std::move(devices)),
      controller_(controller),
      dismiss_(std::move(dismiss)) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(20);
    layout->setContentsMargins(20, 20, 20, 20);
    auto* title = wrappingLabel(QStringLiteral("Select Desk"), this);
    scaleFont(*title, 1.6, QFont::DemiBold);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    auto* prompt =
        wrappingLabel(QStringLiteral("Choose your Yaasa desk from the list below:"), this);
    prompt->setAlignment(Qt::AlignCenter);
    makeSecondary(*prompt);
    layout->addWidget(prompt);
    layout->addWidget(separator(this));
    // Only one of the two is built: with no desks, rows_ stays empty and there is nothing to
    // select.
    layout->addWidget(devices_.isEmpty() ? makeEmptyState() : makeList());
    // makeButtons must run before the calls below, because selectionChanged enables or disables
    // connectButton_.
    layout->addWidget(makeButtons());
    setFixedWidth(kWidth);
    // The first desk is preselected, so Connect works at once.
    if (!devices_.isEmpty()) select(devices_.first());
    // This runs even with no desks, so in that case Connect starts disabled.
    selectionChanged();
}

QString DeviceSelectionView::shortIdentifier(const QString& id) {
    // The dots are always appended: a 36-character id becomes its first 18 characters plus "...",
    // 21 in all, and a shorter id is kept whole and still gets them.
    return id.left(18) + QStringLiteral("...");
}

QWidget* DeviceSelectionView::makeList() {
    auto* scroll = new QScrollArea(this);
    auto* content = new QWidget(scroll);
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (const YaasaDevice& device : devices_) {
        auto* row = new DeviceRow(device, content);
        row->setObjectName(QStringLiteral("deviceRow"));
        // Each lambda holds its own copy of its desk, and every row is also kept in rows_ so that
        // selectionChanged can redraw them all.
        QObject::connect(row, &DeviceRow::clicked, this, [this, device] { select(device); });
        rows->addWidget(row);
        rows_.append(row);
    }
    // The stretch keeps the rows at the top when they do not fill the scroll area.
    rows->addStretch(1);
    scroll->setWidget(content);
    // The content takes the scroll area's width, so the rows span it; once the rows need more than
    // 250 pixels, the list scrolls.
    scroll->setWidgetResizable(true);
    scroll->setMinimumHeight(150);
    scroll->setMaximumHeight(250);
    return scroll;
}

QWidget* DeviceSelectionView::makeEmptyState() {
    auto* box = new QWidget(this);
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(12);
    layout->setAlignment(Qt::AlignCenter);
    auto* icon = symbol(QStringLiteral("network-wireless-offline"), QStringLiteral("⊘"),
                        palette().color(QPalette::PlaceholderText), 48, box);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    auto* headline = wrappingLabel(QStringLiteral("No Devices Found"), box);
    scaleFont(*headline, 1.0, QFont::DemiBold);
    layout->addWidget(headline, 0, Qt::AlignHCenter);
    auto* hint = wrappingLabel(QStringLiteral("Make sure your desk is powered on."), box);
    hint->setAlignment(Qt::AlignCenter);
    makeSecondary(*hint);
    layout->addWidget(hint);
    // This matches the list's minimum height, so the window keeps its size when a scan finds
    // nothing.
    box->setMinimumHeight(150);
    return box;
}

QWidget* DeviceSelectionView::makeButtons() {
    auto* bar = new QWidget(this);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), bar);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    rescanButton_ = new QPushButton(QStringLiteral("Rescan"), bar);
    rescanButton_->setObjectName(QStringLiteral("rescanButton"));
    connectButton_ = new QPushButton(QStringLiteral("Connect"), bar);
    connectButton_->setObjectName(QStringLiteral("connectButton"));
    connectButton_->setDefault(true);
    layout->addWidget(cancelButton_);
    layout->addStretch(1);
    layout->addWidget(rescanButton_);
    layout->addWidget(connectButton_);
    QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
    QObject::connect(rescanButton_, &QPushButton::clicked, this, [this] { rescan(); });
    QObject::connect(connectButton_, &QPushButton::clicked, this, [this] { connectSelected(); });
    return bar;
}

void DeviceSelectionView::select(const YaasaDevice& device) {
    // Choosing the desk that is already chosen leaves every row as it was.
    selectedDevice_ = device;
    selectionChanged();
}

void DeviceSelectionView::selectionChanged() {
    for (DeviceRow* row : rows_)
        row->setChecked(selectedDevice_ && row->device().id == selectedDevice_->id);
    connectButton_->setEnabled(selectedDevice_.has_value());
}

void DeviceSelectionView::connectSelected() {
    // With nothing chosen, this does nothing and the window stays open; the button and the key
    // handler both reach it.
    if (!selectedDevice_) return;
    controller_.connectToDevice(*selectedDevice_);
    // This runs only after connectToDevice returns, so the desk is handed over before the window
    // closes.
    dismiss_();
}

void DeviceSelectionView::rescan() {
    // The task holds the controller only through a QPointer, so if the controller is gone when the
    // task runs, no scan starts; the chooser itself stays open.
    startMainTask([controller = QPointer<DeskController>(&controller_)]() -> QCoro::Task<> {
        if (controller) co_await controller->scanAndConnect();
    });
}

void DeviceSelectionView::cancel() {
    dismiss_();
}

void DeviceSelectionView::keyPressEvent(QKeyEvent* event) {
    // Keys for which dialogKey returns false go on to QWidget's default handling.
    if (!dialogKey(
            *event, [this] { connectSelected(); }, [this] { cancel(); }))
        QWidget::keyPressEvent(event);
}

DeviceSelectionWindow& DeviceSelectionWindow::shared() {
    static auto* instance = new DeviceSelectionWindow;  // lives for the process
    return *instance;
}

void DeviceSelectionWindow::show(const QList<YaasaDevice>& devices, DeskController& controller) {
    // discardWindow runs before the new list and controller are stored; makeWindow then reads both
    // when present asks for the window.
    discardWindow();
    devices_ = devices;
    controller_ = &controller;
    present(makeWindow());
}

std::unique_ptr<QWidget> DeviceSelectionWindow::makeWindow() {
    return makeHostingWindow([this](QWidget& window) {
        // Each view gets its own copy of devices_ and a dismiss that closes the window it was made
        // for.
        return new DeviceSelectionView(devices_, *controller_, [&window] { window.close(); });
    });
}

QString DeviceSelectionWindow::title() const {
    return QStringLiteral("Select Yaasa Desk");
}

}  // namespace orvane
