/*
 * Builds the small always-on-top desk panel, which shows the current height and four command
 * buttons, and the window object that creates, places and remembers it. DeskWidgetView reads the
 * controller, refreshes on its change signals and starts each button's command as a main-thread
 * task. DeskWidgetWindow wraps the view in a Panel and saves the panel's frame to user defaults on
 * every move while it is visible.
 */
#include "ui/DeskWidgetView.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <functional>
#include <limits>

#include "core/DeskController.h"
#include "platform/UserDefaults.h"
#include "platform/WindowHints.h"
#include "ui/ViewHelpers.h"

namespace orvane {

namespace {

// Fixed width of the view, and so of the panel, which adds no margins around it.
constexpr int kWidth = 190;
constexpr int kHeightTextPixels = 28;
constexpr int kButtonHeight = 30;
const QString kFrameKey = QStringLiteral("DeskWidget");

// Gap in pixels between the default placement and the top and right edges of the available screen
// area.
constexpr int kScreenMargin = 16;
constexpr int kCloseButtonSize = 14;

// The panel around the view, a window without a frame from the window manager: it
// draws its own border and close button, tells its owner when it was moved on
// screen (moves before it is first shown are its placement), and renews the
// desktop hints (every workspace, no task bar entry) each time it is shown.
class Panel : public QWidget {
public:
    // Set by DeskWidgetWindow to save the frame; while unset, moves are ignored.
    std::function<void()> moved;

    Panel() {
        auto* close = new QToolButton(this);
        close->setObjectName(QStringLiteral("close"));
        close->setToolTip(QStringLiteral("Close"));
        close->setAutoRaise(true);
        close->setFocusPolicy(Qt::NoFocus);
        close->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
        close->setIconSize(QSize(kCloseButtonSize - 4, kCloseButtonSize - 4));
        close->setFixedSize(kCloseButtonSize, kCloseButtonSize);
        QObject::connect(close, &QToolButton::clicked, this, [this] { this->close(); });
        closeButton_ = close;
    }

protected:
    void moveEvent(QMoveEvent* event) override {
        QWidget::moveEvent(event);
        if (moved && isVisible()) moved();
    }
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        // Only a show the program asks for renews the hints; spontaneous show events from the
        // window system do not, and without a native window there is nothing to apply them to.
        if (!event->spontaneous() && windowHandle()) platform::makeFloatingPanel(*windowHandle());
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // Keeps the button 2 pixels inside the top-right corner at any width; raise puts it above
        // the view, which is created later, fills the panel and would otherwise cover it.
        closeButton_->move(width() - kCloseButtonSize - 2, 2);
        closeButton_->raise();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().window());
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }

private:
    QToolButton* closeButton_ = nullptr;
};

// A label that sets every digit in a cell as wide as the font's widest digit, so
// the height text keeps its place as the digits change (the tabular digits that Qt
// cannot ask a font for). Runs of other characters keep their own spacing.
class TabularDigitsLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override {
        const QFontMetricsF metrics(font());
        double digitWidth = 0;
        for (char digit = '0'; digit <= '9'; ++digit)
            digitWidth = std::max(digitWidth, metrics.horizontalAdvance(QLatin1Char(digit)));
        struct Run {
            QString text;
            bool digit;
            double width;
        };
        QList<Run> runs;
        for (const QChar c : text()) {
            const bool digit = c.isDigit();
            // A new run starts at every digit and after every digit, so each digit is a run of its
            // own and only neighbouring non-digits join: "72.5 cm" becomes "7", "2", ".", "5" and
            // " cm".
            if (runs.isEmpty() || runs.back().digit || digit) runs.append({{}, digit, 0});
            runs.back().text += c;
        }
        double total = 0;
        for (Run& run : runs) {
            run.width = run.digit ? digitWidth : metrics.horizontalAdvance(run.text);
            total += run.width;
        }
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::WindowText));
        // The whole text, with every digit cell at full width, is centred horizontally, and the
        // line box is centred vertically with the baseline at its ascent.
        double x = (width() - total) / 2;
        const double baseline = (height() - metrics.height()) / 2 + metrics.ascent();
        for (const Run& run : runs) {
            // Centres each digit in its cell: a narrow digit gets half the spare width on its
            // left.
            const double inset =
                run.digit ? (digitWidth - metrics.horizontalAdvance(run.text)) / 2 : 0;
            painter.drawText(QPointF(x + inset, baseline), run.text);
            x += run.width;
        }
    }
};

// Gives a frame only when all four keys hold 64-bit integers in the int range; a missing key,
// another type or an out-of-range number rejects the whole frame.
std::optional<QRect> storedFrame(const platform::UserDefaults& defaults) {
    const std::optional<QVariantMap> stored = defaults.dictionary(kFrameKey);
    if (!stored) return std::nullopt;
    const QStringList keys = {"x", "y", "width", "height"};
    int values[4];
    for (int i = 0; i < 4; ++i) {
        const QVariant value = stored->value(keys[i]);
        if (value.typeId() != QMetaType::LongLong) return std::nullopt;
        const qint64 number = value.toLongLong();
        if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
            return std::nullopt;
        values[i] = static_cast<int>(number);
    }
    return QRect(values[0], values[1], values[2], values[3]);
}

// A frame that only partly overlaps a screen's available area still counts.
bool onSomeScreen(const QRect& frame) {
    for (const QScreen* screen : QGuiApplication::screens())
        if (screen->availableGeometry().intersects(frame)) return true;
    return false;
}

// Out of the way of the windows that open in the middle of the screen, and clear of
// the desktop's panels.
void placeNearTopRight(QWidget& window) {
    const QScreen* screen = window.screen();
    if (!screen) return;
    // Example: an available area from (0, 0) to (1919, 1079) and a 190-pixel-wide frame put the
    // frame's top-right at (1903, 16) and its top-left at (1714, 16).
    QRect frame = window.frameGeometry();
    frame.moveTopRight(screen->availableGeometry().topRight() +
                       QPoint(-kScreenMargin, kScreenMargin));
    window.move(frame.topLeft());
}

}  // namespace

DeskWidgetView::DeskWidgetView(DeskController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(14, 14, 14, 14);
    height_ = new TabularDigitsLabel(this);
    height_->setObjectName(QStringLiteral("heightLabel"));
    QFont font = height_->font();
    font.setPixelSize(kHeightTextPixels);
    font.setWeight(QFont::DemiBold);
    height_->setFont(font);
    height_->setAlignment(Qt::AlignCenter);
    layout->addWidget(height_);
    layout->addWidget(makeButtons());
    setFixedWidth(kWidth);

    // Each of these changes can alter the text, its style or whether the buttons are enabled, so
    // each triggers a full refresh.
    for (auto changed :
         {&DeskController::currentHeightChanged, &DeskController::unitSystemChanged,
          &DeskController::connectionStateChanged, &DeskController::isCommandRunningChanged})
        QObject::connect(&controller_, changed, this, [this] { refresh(); });
    // The signals report only changes, so the first state is set here.
    refresh();
}

QWidget* DeskWidgetView::makeButtons() {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    using Command = QCoro::Task<> (*)(DeskController&);
    struct Button {
        QString label;
        QStyle::StandardPixmap fallbackIcon;
        QString iconName;
        QString toolTip;
        Command command;
    };
    // A distance of 0 is the controller's shortest step.
    const Button buttons[] = {
        {QStringLiteral("1"),
         {},
         {},
         QStringLiteral("Preset 1"),
         [](DeskController& c) { return c.goToPreset(1); }},
        {QStringLiteral("2"),
         {},
         {},
         QStringLiteral("Preset 2"),
         [](DeskController& c) { return c.goToPreset(2); }},
        {{},
         QStyle::SP_ArrowUp,
         QStringLiteral("go-up"),
         QStringLiteral("Up"),
         [](DeskController& c) { return c.moveUp(0); }},
        {{},
         QStyle::SP_ArrowDown,
         QStringLiteral("go-down"),
         QStringLiteral("Down"),
         [](DeskController& c) { return c.moveDown(0); }},
    };
    // Guarded copy for the queued tasks: a task that starts after the controller is gone does
    // nothing.
    const QPointer<DeskController> controller(&controller_);
    for (const Button& entry : buttons) {
        QPushButton* button = makeButton(entry.toolTip, row);
        button->setObjectName(QStringLiteral("commandButton"));
        // Entries without an icon name show their label; the others take the theme icon, or the
        // style's standard arrow when the theme has none.
        if (entry.iconName.isEmpty())
            button->setText(entry.label);
        else
            button->setIcon(
                QIcon::fromTheme(entry.iconName, style()->standardIcon(entry.fallbackIcon)));
        // Each press starts its own command; the controller refuses one while another runs.
        QObject::connect(button, &QPushButton::clicked, this,
                         [controller, command = entry.command] {
                             startMainTask([controller, command]() -> QCoro::Task<> {
                                 if (controller) co_await command(*controller);
                             });
                         });
        layout->addWidget(button);
        buttons_.append(button);
    }
    return row;
}

QPushButton* DeskWidgetView::makeButton(const QString& toolTip, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setToolTip(toolTip);
    // The panel never takes the keyboard, not even for a clicked button.
    button->setFocusPolicy(Qt::NoFocus);
    // Four equal buttons share the panel's width; text buttons would ask for more.
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    button->setMinimumHeight(kButtonHeight);
    QFont font = button->font();
    // Enlarges the default font by a fifth: 10 points become 12.
    font.setPointSizeF(font.pointSizeF() * 1.2);
    button->setFont(font);
    return button;
}

void DeskWidgetView::refresh() {
    const double cm = controller_.currentHeight();
    // A height of zero or less counts as unknown and shows a dash.
    height_->setText(cm > 0 ? controller_.formatHeight(cm) : QStringLiteral("–"));
    const bool connected = controller_.connectionState() == ConnectionState::connected;
    makeSecondary(*height_, !connected);
    // Buttons accept a press only while the desk is connected and idle.
    const bool canCommand = connected && !controller_.isCommandRunning();
    for (QPushButton* button : buttons_) button->setEnabled(canCommand);
}

void DeskWidgetView::mousePressEvent(QMouseEvent* event) {
    // Other buttons go to the base class, so they never start a drag.
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    event->accept();
    // The window manager moves the panel where it can (also on Wayland, where a
    // client cannot place its windows); elsewhere the panel follows the mouse.
    QWindow* handle = window()->windowHandle();
    if (handle && handle->startSystemMove()) return;
    // Fallback drag: the cursor's offset from the frame's top-left is kept; pressed at (500, 300)
    // on a frame at (450, 280), the offset is (50, 20).
    dragOffset_ = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
}

void DeskWidgetView::mouseMoveEvent(QMouseEvent* event) {
    if (!dragOffset_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    // Continuing the example, the cursor at (600, 400) moves the panel to (550, 380); without an
    // offset from a fallback press, moves go to the base class.
    window()->move(event->globalPosition().toPoint() - *dragOffset_);
}

void DeskWidgetView::mouseReleaseEvent(QMouseEvent* event) {
    dragOffset_.reset();
    QWidget::mouseReleaseEvent(event);
}

DeskWidgetWindow& DeskWidgetWindow::shared() {
    static auto* instance =  // lives for the process
        new DeskWidgetWindow(DeskController::shared(), platform::UserDefaults::standard());
    return *instance;
}

void DeskWidgetWindow::setContextMenu(QMenu* menu) {
    contextMenu_ = menu;
}

void DeskWidgetWindow::toggle() {
    // An existing visible window is hidden; a hidden or not yet created one goes through show().
    if (window() && window()->isVisible())
        window()->hide();
    else
        show();
}

std::unique_ptr<QWidget> DeskWidgetWindow::makeWindow() {
    auto panel = std::make_unique<Panel>();
    auto* layout = new QVBoxLayout(panel.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new DeskWidgetView(controller_));
    Panel* raw = panel.get();
    // Every move while visible writes the frame, so one drag saves it many times.
    panel->moved = [this, raw] { saveFrame(*raw); };
    panel->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(raw, &QWidget::customContextMenuRequested, raw, [this, raw](QPoint at) {
        // Until setContextMenu gives a menu, a right click on the panel shows nothing.
        if (contextMenu_) contextMenu_->popup(raw->mapToGlobal(at));
    });
    return panel;
}

QString DeskWidgetWindow::title() const {
    return {};
}

void DeskWidgetWindow::configure(QWidget& window) const {
    // A tool window that stays on top and never takes the keyboard focus.
    window.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus);
    window.setAttribute(Qt::WA_ShowWithoutActivating);
    // Qt shows tooltips only in the active window, and this one never is.
    window.setAttribute(Qt::WA_AlwaysShowToolTips);
    window.setFocusPolicy(Qt::NoFocus);
}

void DeskWidgetWindow::place(QWidget& window) {
    const std::optional<QRect> frame = storedFrame(defaults_);
    // Only the stored top-left is reused, while the size comes from the layout; a frame that
    // touches no screen falls back to the top-right corner.
    if (frame && onSomeScreen(*frame))
        window.move(frame->topLeft());
    else
        placeNearTopRight(window);
}

void DeskWidgetWindow::bringToFront(QWidget& window) {
    window.show();
    window.raise();
}

void DeskWidgetWindow::saveFrame(const QWidget& window) {
    const QRect frame = window.frameGeometry();
    defaults_.set(kFrameKey, QVariantMap{{"x", frame.x()},
                                         {"y", frame.y()},
                                         {"width", frame.width()},
                                         {"height", frame.height()}});
}

}  // namespace orvane
