#pragma once
// Small helpers the views share: secondary texts, scaled fonts, symbols with a
// fallback, and the plain window that hosts a root view.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

class QKeyEvent;
class QLabel;

namespace orvane {

// A label whose text wraps.
QLabel* wrappingLabel(const QString& text, QWidget* parent);

// Draws the widget's text in the secondary (dimmed) colour, or back in the primary one.
void makeSecondary(QWidget& widget, bool secondary = true);

void scaleFont(QWidget& widget, double factor, QFont::Weight weight);

// A thin horizontal line between the parts of a view.
QWidget* separator(QWidget* parent);

// A themed icon, or a coloured character where the theme has none.
QLabel* symbol(const QString& iconName, const QString& fallback, const QColor& color, int size,
               QWidget* parent);
// An icon as a picture of size x size.
QLabel* symbol(const QIcon& icon, int size, QWidget* parent);

// The keys of a dialog: Return (or Enter) runs accept, Escape runs cancel (when
// given). Tells whether the key was one of them.
bool dialogKey(const QKeyEvent& event, const std::function<void()>& accept,
               const std::function<void()>& cancel = {});

// A window holding the view that makeView builds for it, without margins; the
// window passes its focus on to the view. makeView may keep the window to close it.
std::unique_ptr<QWidget> makeHostingWindow(
    const std::function<QWidget*(QWidget& window)>& makeView);

}  // namespace orvane
