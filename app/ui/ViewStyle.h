#pragma once
// Text styles, colours and symbols that the views share, so that "secondary",
// "caption" or a status colour look the same in every window.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QWidget;

namespace orvane::style {

// Status colours, dark enough to read as text on a light background.
inline const QColor kRed(215, 0, 21);
inline const QColor kGreen(36, 138, 61);
inline const QColor kOrange(201, 52, 0);

// Draws the widget's text in the given colour, or in the dimmer secondary colour.
void setTextColor(QWidget& widget, const QColor& color);
void makeSecondary(QWidget& widget);

// The widget's font scaled by factor (1.0 body, 0.85 caption, 1.7 title) with a weight.
void setFont(QWidget& widget, double factor, QFont::Weight weight = QFont::Normal);
// A fixed-pitch font at factor times the widget's body size.
void setMonospaced(QWidget& widget, double factor = 1.0);

inline constexpr double kCaption = 0.85;

// The icons of the settings window: the icon theme's where it has one, otherwise
// our own drawing in the status colour.
QIcon warningSymbol();    // "dialog-warning": a triangle with an exclamation mark
QIcon checkmarkSymbol();  // "emblem-ok": a check mark in a circle
// A desk's sensor sending (a dot between two pairs of arcs), in blue; no icon
// theme has one, so it is always our drawing.
QIcon sensorSymbol();

// The program's own icon, the SVG bundled with it: its windows' icon and the
// picture in the info window.
QIcon applicationIcon();

}  // namespace orvane::style
