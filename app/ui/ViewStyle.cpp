/*
 * Applies shared text colours and fonts to widgets by editing their palette or font in place. It
 * also builds the settings window's status icons, preferring the icon theme's icon and falling
 * back to vector drawings that a helper renders at three pixel sizes. The application icon is read
 * from a compiled-in resource, which applicationIcon() registers before reading the path.
 */
#include "ui/ViewStyle.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>
#include <functional>

// The icons are compiled into this static library; a reference keeps them in the program.
static void initIconResources() {
    // Registers the icons resource compiled into the static library, so the ":/orvane/icons" path
    // used by applicationIcon() can be resolved.
    Q_INIT_RESOURCE(icons);
}

namespace orvane::style {

void setTextColor(QWidget& widget, const QColor& color) {
    // Sets the same colour on all three text roles, so labels, editable text and button captions
    // all change; the other roles keep the widget's current palette.
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget.setPalette(palette);
}

void makeSecondary(QWidget& widget) {
    // The palette's placeholder colour serves as the dimmer secondary colour, so it follows the
    // active style.
    setTextColor(widget, widget.palette().color(QPalette::PlaceholderText));
}

void setFont(QWidget& widget, double factor, QFont::Weight weight) {
    QFont font = widget.font();
    // Scales from the widget's current size, so repeated calls compound: a 10 pt font with factor
    // 0.85 becomes 8.5 pt, then 7.225 pt.
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    widget.setFont(font);
}

void setMonospaced(QWidget& widget, double factor) {
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The system fixed font supplies the family, while the size comes from the widget's own font;
    // for example, a 10 pt widget with factor 0.85 gets an 8.5 pt monospaced font.
    mono.setPointSizeF(widget.font().pointSizeF() * factor);
    widget.setFont(mono);
}

namespace {

// An icon drawn on a 16 x 16 grid, at the sizes a label asks for.
QIcon drawn(const std::function<void(QPainter&)>& draw) {
    QIcon icon;
    // Renders the same drawing at 16, 32 and 64 px, and QIcon picks the pixmap nearest the
    // requested size.
    for (const int size : {16, 32, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Maps the 16-unit grid onto the pixmap (factor 2 at 32 px), so draw callbacks always use
        // coordinates 0 to 16.
        painter.scale(size / 16.0, size / 16.0);
        draw(painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QPen line(const QColor& color, double width) {
    // Round caps and joins keep the short strokes and corners of the symbols smooth.
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

}  // namespace

QIcon warningSymbol() {
    // drawn() is an argument, so the fallback is rendered even when the theme has dialog-warning.
    return QIcon::fromTheme(QStringLiteral("dialog-warning"), drawn([](QPainter& p) {
                                p.setPen(line(kRed, 1.4));
                                p.drawPolygon(QPolygonF({{8, 1.5}, {15, 14.5}, {1, 14.5}}));
                                p.setPen(line(kRed, 1.6));
                                p.drawLine(QPointF(8, 6), QPointF(8, 10));
                                p.setBrush(kRed);
                                p.setPen(Qt::NoPen);
                                // The exclamation dot is filled with no pen, so its edge is not
                                // stroked.
                                p.drawEllipse(QPointF(8, 12.3), 0.9, 0.9);
                            }));
}

QIcon checkmarkSymbol() {
    return QIcon::fromTheme(QStringLiteral("emblem-ok"), drawn([](QPainter& p) {
                                p.setPen(line(kGreen, 1.4));
                                p.drawEllipse(QPointF(8, 8), 6.8, 6.8);
                                p.setPen(line(kGreen, 1.6));
                                p.drawPolyline(QPolygonF({{4.9, 8.2}, {7.1, 10.4}, {11.2, 5.8}}));
                            }));
}

QIcon sensorSymbol() {
    // A function-local static lets the capture-less lambda use the colour.
    static const QColor blue(0, 122, 255);
    return drawn([](QPainter& p) {
        p.setBrush(blue);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(8, 8), 1.9, 1.9);
        p.setBrush(Qt::NoBrush);
        p.setPen(line(blue, 1.3));
        // Arcs in sixteenths of a degree, 0 at three o'clock, counter-clockwise.
        for (const double radius : {4.0, 6.6}) {
            const QRectF circle(8 - radius, 8 - radius, 2 * radius, 2 * radius);
            // Each radius gets one arc from -45 to 45 degrees on the right and one from 135 to 225
            // degrees on the left.
            p.drawArc(circle, -45 * 16, 90 * 16);
            p.drawArc(circle, 135 * 16, 90 * 16);
        }
    });
}

QIcon applicationIcon() {
    initIconResources();
    return QIcon(QStringLiteral(":/orvane/icons/dev.orvane.Orvane.svg"));
}

}  // namespace orvane::style
