/*
 * Small widget-building helpers shared by the views: wrapped labels, dimmed text, scaled fonts,
 * separator lines, icons with a text fallback, dialog key handling and a margin-free window that
 * hosts one view. Most build a new widget under the given parent; makeHostingWindow hands its
 * window back as a unique_ptr.
 */
#include "ui/ViewHelpers.h"

#include <QApplication>
#include <QFrame>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace orvane {

QLabel* wrappingLabel(const QString& text, QWidget* parent) {
    auto* created = new QLabel(text, parent);
    created->setWordWrap(true);
    return created;
}

void makeSecondary(QWidget& widget, bool secondary) {
    // Colours come from the application palette for this widget, not from the widget's own
    // palette, so a later call with false restores the primary colour even after dimming.
    const QPalette standard = QApplication::palette(&widget);
    QPalette palette = widget.palette();
    // Secondary text uses the palette's placeholder colour; only WindowText is changed.
    palette.setColor(QPalette::WindowText,
                     standard.color(secondary ? QPalette::PlaceholderText : QPalette::WindowText));
    widget.setPalette(palette);
}

void scaleFont(QWidget& widget, double factor, QFont::Weight weight) {
    QFont font = widget.font();
    // Example: a 13 pt font with factor 1.7 becomes 22.1 pt. The weight is set outright, not
    // scaled.
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    widget.setFont(font);
}

QWidget* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* symbol(const QString& iconName, const QString& fallback, const QColor& color, int size,
               QWidget* parent) {
    const QIcon icon = QIcon::fromTheme(iconName);
    // A theme icon wins; otherwise the fallback character is drawn at size pixels in color.
    if (!icon.isNull()) return symbol(icon, size, parent);
    auto* created = new QLabel(parent);
    created->setText(fallback);
    QFont font = created->font();
    // A pixel size rather than a point size, so the character matches the size of a theme icon.
    font.setPixelSize(size);
    created->setFont(font);
    QPalette palette = created->palette();
    palette.setColor(QPalette::WindowText, color);
    created->setPalette(palette);
    return created;
}

QLabel* symbol(const QIcon& icon, int size, QWidget* parent) {
    auto* created = new QLabel(parent);
    created->setPixmap(icon.pixmap(size, size));
    return created;
}

bool dialogKey(const QKeyEvent& event, const std::function<void()>& accept,
               const std::function<void()>& cancel) {
    switch (event.key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            accept();
            return true;
        case Qt::Key_Escape:
            // Without a cancel handler, Escape is reported as not handled, which leaves it to the
            // caller's default handling.
            if (!cancel) return false;
            cancel();
            return true;
        default:
            return false;
    }
}

std::unique_ptr<QWidget> makeHostingWindow(
    const std::function<QWidget*(QWidget& window)>& makeView) {
    auto window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // makeView gets the window before the view is added, so it can keep a reference to close it
    // later.
    QWidget* view = makeView(*window);
    layout->addWidget(view);
    // Focus given to the window passes on to the view.
    window->setFocusProxy(view);
    return window;
}

}  // namespace orvane
