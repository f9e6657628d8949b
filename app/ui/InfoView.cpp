/*
 * Builds the information window: a header with the application's icon and name, a Connection
 * Status group of four rows, and an Activity group with the standing and sitting totals, above a
 * Close button. refresh fills every row from the controller. It runs once when the view is built,
 * again through scheduleRefresh after any of five controller signals, and again whenever the
 * program shows the view. Showing the view, or calling InfoWindow::show, also starts a read of the
 * totals through refreshStats; its result reaches the rows later through those same signals. The
 * Close button and Escape-style keys call dismiss_, which closes the window InfoWindow built.
 */
#include "ui/InfoView.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/DeskController.h"
#include "ui/ViewHelpers.h"
#include "ui/ViewStyle.h"

namespace orvane {

namespace {

// The view's fixed width and minimum height, and the side of the square header icon, all in
// pixels.
constexpr int kWidth = 400;
constexpr int kHeight = 500;
constexpr int kIconSize = 96;

QString connectionStatusText(ConnectionState state) {
    switch (state) {
        case ConnectionState::neverConnected:
            return QStringLiteral("Never Connected");
        case ConnectionState::disconnected:
            return QStringLiteral("Disconnected");
        case ConnectionState::connecting:
            return QStringLiteral("Connecting...");
        case ConnectionState::connected:
            return QStringLiteral("Connected");
    }
    // Reached only for a value outside the four listed states, which then shows as an empty
    // status.
    return {};
}

// Starts a read of the totals that nobody waits for; the view follows the result.
void refreshStats(DeskController& controller) {
    // Holding the controller through a QPointer means that a task running after the controller is
    // destroyed fetches nothing.
    startMainTask([controller = QPointer<DeskController>(&controller)]() -> QCoro::Task<> {
        if (controller) co_await controller->fetchStats();
    });
}

// The rows are made without a parent; adding them to the box's layout makes the box their parent.
QGroupBox* group(const QString& title, const QList<InfoRow*>& rows, QWidget* parent) {
    auto* box = new QGroupBox(title, parent);
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(12);
    for (InfoRow* row : rows) layout->addWidget(row);
    return box;
}

}  // namespace

QString formatDuration(qint64 secs) {
    // Zero and any negative count both show as the dash.
    if (secs <= 0) return QStringLiteral("—");
    // From one hour up, the seconds are dropped: 3725 gives 1 hour and 125 % 60... rather 3725 %
    // 3600 = 125, and 125 / 60 = 2, so "1h 02m"; 90000 gives "25h 00m".
    if (secs >= 3600) return QString::asprintf("%lldh %02lldm", secs / 3600, secs % 3600 / 60);
    // Between a minute and an hour, 125 gives 125 / 60 = 2 and 125 % 60 = 5, so "2m 05s".
    if (secs >= 60) return QString::asprintf("%lldm %02llds", secs / 60, secs % 60);
    return QString::asprintf("%llds", secs);
}

InfoRow::InfoRow(const QString& label, QWidget* parent) : QWidget(parent), label_(label) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* caption = new QLabel(label + u':', this);
    makeSecondary(*caption);
    value_ = new QLabel(this);
    QFont font = value_->font();
    font.setWeight(QFont::Medium);
    value_->setFont(font);
    // The value, unlike the caption, can be selected with the mouse for copying.
    value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(caption);
    layout->addStretch(1);
    layout->addWidget(value_);
}

QString InfoRow::value() const {
    return value_->text();
}

void InfoRow::setValue(const QString& value, const QString& fullText) {
    value_->setText(value);
    // When fullText is left out, its default is empty and so is the accessible name it sets.
    value_->setAccessibleName(fullText);
}

InfoView::InfoView(DeskController& controller, std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), controller_(controller), dismiss_(std::move(dismiss)) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(20);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addWidget(makeHeader());
    layout->addWidget(separator(this));
    layout->addWidget(makeConnectionStatus());
    layout->addWidget(makeActivity());
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    closeButton_ = new QPushButton(QStringLiteral("Close"), this);
    closeButton_->setObjectName(QStringLiteral("closeButton"));
    closeButton_->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(closeButton_);
    layout->addLayout(buttons);
    // Taller only where the desktop's fonts need more room than the usual frame.
    setFixedWidth(kWidth);
    setMinimumHeight(kHeight);
    // Focus given to the view goes to Close, which is also the default button.
    setFocusProxy(closeButton_);
    QObject::connect(closeButton_, &QPushButton::clicked, this, [this] { dismiss_(); });

    // Any of these five signals leads to a single queued refresh, not one refresh per signal.
    for (auto changed : {&DeskController::connectionStateChanged,
                         &DeskController::currentHeightChanged, &DeskController::standSecsChanged,
                         &DeskController::sitSecsChanged, &DeskController::unitSystemChanged})
        QObject::connect(&controller_, changed, this, [this] { scheduleRefresh(); });
    // Fills the rows now, so they are correct before the view is first shown.
    refresh();
}

void InfoView::scheduleRefresh() {
    // The controller announces a change before it has made the ones that go with it
    // (disconnecting sets the state, then forgets the desk): the rows are redrawn
    // once, after all of them.
    if (refreshPending_) return;
    refreshPending_ = true;
    // The queued call runs only once control is back in the event loop, and until then further
    // signals stop at the check above; if the view is destroyed first, Qt drops the call because
    // this is its context object.
    QMetaObject::invokeMethod(
        this,
        [this] {
            refreshPending_ = false;
            refresh();
        },
        Qt::QueuedConnection);
}

QWidget* InfoView::makeHeader() {
    auto* header = new QWidget(this);
    auto* layout = new QVBoxLayout(header);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* icon = new QLabel(header);
    // The pixmap is requested at the icon size and scaled into a label fixed to that same size.
    icon->setPixmap(style::applicationIcon().pixmap(kIconSize, kIconSize));
    icon->setFixedSize(kIconSize, kIconSize);
    icon->setScaledContents(true);
    auto* name = new QLabel(QStringLiteral("Orvane"), header);
    scaleFont(*name, 2.0, QFont::Bold);
    auto* subtitle = new QLabel(QStringLiteral("Bluetooth Desk Controller"), header);
    makeSecondary(*subtitle);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addWidget(name, 0, Qt::AlignHCenter);
    layout->addWidget(subtitle, 0, Qt::AlignHCenter);
    return header;
}

QWidget* InfoView::makeConnectionStatus() {
    // Kept as members so that refresh can set their values; group gives them their parent.
    status_ = new InfoRow(QStringLiteral("Status"));
    device_ = new InfoRow(QStringLiteral("Device"));
    uuid_ = new InfoRow(QStringLiteral("UUID"));
    height_ = new InfoRow(QStringLiteral("Current Height"));
    return group(QStringLiteral("Connection Status"), {status_, device_, uuid_, height_}, this);
}

QWidget* InfoView::makeActivity() {
    standing_ = new InfoRow(QStringLiteral("Standing"));
    sitting_ = new InfoRow(QStringLiteral("Sitting"));
    return group(QStringLiteral("Activity"), {standing_, sitting_}, this);
}

void InfoView::refresh() {
    status_->setValue(connectionStatusText(controller_.connectionState()));
    // The remembered desk is not announced when it changes; it is read on every refresh.
    const std::optional<YaasaDevice> device = controller_.connectedDevice();
    // With no remembered desk, both of its rows are hidden; their old values stay in place but are
    // not shown.
    device_->setVisible(device.has_value());
    uuid_->setVisible(device.has_value());
    if (device) {
        device_->setValue(device->name);
        // The row shows the first 13 characters plus "...", so a 36-character id appears as 16
        // characters, and the whole id becomes the accessible name.
        uuid_->setValue(device->id.left(13) + QStringLiteral("..."), device->id);
    }
    height_->setValue(controller_.formatHeight(controller_.currentHeight()));
    standing_->setValue(formatDuration(controller_.standSecs()));
    sitting_->setValue(formatDuration(controller_.sitSecs()));
}

void InfoView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, such as when a minimised window is
    // restored; only a show made by the program refreshes the rows and starts a new read of the
    // totals.
    if (event->spontaneous()) return;
    refresh();
    refreshStats(controller_);
}

void InfoView::keyPressEvent(QKeyEvent* event) {
    // Keys for which dialogKey returns false go on to QWidget's default handling.
    if (!dialogKey(*event, [this] { dismiss_(); })) QWidget::keyPressEvent(event);
}

InfoWindow& InfoWindow::shared() {
    // Made on first use and bound to the shared controller.
    static auto* instance = new InfoWindow(DeskController::shared());  // lives for the process
    return *instance;
}

void InfoWindow::show() {
    // The read is only started here, before the window appears; its result arrives later through
    // the controller's signals.
    refreshStats(controller_);
    WindowOwner::show();
}

std::unique_ptr<QWidget> InfoWindow::makeWindow() {
    return makeHostingWindow([this](QWidget& window) {
        // Each window gets a new view bound to it, and the view's dismiss closes that window.
        return new InfoView(controller_, [&window] { window.close(); });
    });
}

QString InfoWindow::title() const {
    return QStringLiteral("Orvane Info");
}

}  // namespace orvane
