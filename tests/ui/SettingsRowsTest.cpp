// The API client rows and their status badges, made from client values.
#include <QAccessible>
#include <QApplication>
#include <QEnterEvent>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <algorithm>
#include <cstdlib>

#include "SettingsTestSupport.h"
#include "ui/ViewStyle.h"

using namespace testsupport;
using orvane::ClientRow;
using orvane::ClientStatus;
using orvane::RegisteredClient;
using orvane::StatusForgetButton;

namespace {

// True when the font the widget actually resolved is monospaced, as the id label's must be.
bool isFixedPitch(const QWidget& widget) {
    return QFontInfo(widget.font()).fixedPitch();
}

TEST(SettingsClientRow, ShowsTheNameOnlyWhenItSaysMoreThanTheId) {
    struct Case {
        RegisteredClient client;
        bool twoLines;
    };
    // A name line appears only when the name is non-empty and differs from the id: Raycast beside
    // com.example.raycast gives two lines, while a name equal to the id or an empty name gives
    // one.
    const Case cases[] = {
        {{"com.example.raycast", "Raycast", ClientStatus::allowed}, true},
        {{"cli", "cli", ClientStatus::pending}, false},
        {{"cli", "", ClientStatus::denied}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client.id.toStdString() + " / " + c.client.name.toStdString());
        ClientRow row(c.client, [] {});
        EXPECT_EQ(ClientRow::hasDistinctName(c.client), c.twoLines);
        EXPECT_EQ(named<orvane::ElidedLabel>(row, "idLabel")->text(), c.client.id);
        // Painted by hand, the id is still read out whole, however narrow the row.
        row.resize(60, row.sizeHint().height());
        QAccessibleInterface* id =
            QAccessible::queryAccessibleInterface(named<orvane::ElidedLabel>(row, "idLabel"));
        ASSERT_TRUE(id);
        EXPECT_EQ(id->role(), QAccessible::StaticText);
        EXPECT_EQ(id->text(QAccessible::Name), c.client.id);
        EXPECT_EQ(named<orvane::ElidedLabel>(row, "idLabel")->accessibleName(), c.client.id);
        EXPECT_TRUE(isFixedPitch(*named<orvane::ElidedLabel>(row, "idLabel")));
        // findChild rather than named, because one-line rows have no name label and null is an
        // expected result.
        const QLabel* name = row.findChild<QLabel*>(QStringLiteral("nameLabel"));
        ASSERT_EQ(name != nullptr, c.twoLines);
        if (c.twoLines) {
            EXPECT_EQ(name->text(), c.client.name);
            // In two-line rows the id is set smaller than the name.
            EXPECT_LT(named<orvane::ElidedLabel>(row, "idLabel")->font().pointSizeF(),
                      name->font().pointSizeF());
        }
        EXPECT_EQ(named<orvane::StatusForgetButton>(row, "badge")->text(),
                  orvane::displayName(c.client.status));
    }
}

// Sends an enter event at the widget's centre, as the pointer would, without moving the real
// cursor.
void enter(QWidget& widget) {
    const QPointF inside(widget.width() / 2.0, widget.height() / 2.0);
    QEnterEvent event(inside, inside, widget.mapToGlobal(inside));
    QApplication::sendEvent(&widget, &event);
}

void leave(QWidget& widget) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(&widget, &event);
}

// The capsule as painted, one pixel inside its top edge (above the text): the
// badge's colour at a fifth over the window's background.
QColor capsuleColor(QWidget& badge) {
    // Renders the widget off screen and samples the middle column one pixel below the top edge,
    // where no text is drawn.
    const QImage image = badge.grab().toImage();
    return image.pixelColor(image.width() / 2, 1);
}

bool showsColor(QWidget& badge, const QColor& color) {
    const QColor window = badge.palette().color(QPalette::Window);
    // Per channel, the expected pixel is 20% badge colour over 80% window colour. For example, red
    // 255 over 240 gives 0.2·255 + 0.8·240 = 243. The tolerance of 3 allows for rounding in
    // painting.
    const auto fifth = [](int of, int over) { return 0.2 * of + 0.8 * over; };
    const QColor painted = capsuleColor(badge);
    return std::abs(painted.red() - fifth(color.red(), window.red())) <= 3 &&
           std::abs(painted.green() - fifth(color.green(), window.green())) <= 3 &&
           std::abs(painted.blue() - fifth(color.blue(), window.blue())) <= 3;
}

TEST(SettingsStatusBadge, ReadsForgetInRedWhileThePointerIsOverIt) {
    const std::tuple<ClientStatus, QString, QColor> cases[] = {
        {ClientStatus::pending, "Requested", orvane::style::kOrange},
        {ClientStatus::allowed, "Allowed", orvane::style::kGreen},
        {ClientStatus::denied, "Denied", orvane::style::kRed},
    };
    for (const auto& [status, text, color] : cases) {
        SCOPED_TRACE(text.toStdString());
        StatusForgetButton badge(status, [] {});
        badge.resize(badge.sizeHint());
        badge.show();
        // At least 72 px wide, whichever status it shows.
        EXPECT_GE(badge.sizeHint().width(), 72);
        EXPECT_EQ(badge.text(), text);
        EXPECT_EQ(badge.toolTip(), "Status: " + text);
        EXPECT_TRUE(showsColor(badge, color)) << capsuleColor(badge).name().toStdString();
        EXPECT_EQ(badge.cursor().shape(), Qt::PointingHandCursor);

        // Text and tooltip swap at once on entry. The colour is animated, hence the spinUntil.
        enter(badge);
        EXPECT_EQ(badge.text(), "Forget");
        EXPECT_EQ(badge.toolTip(), "Forget this client");
        // The colour eases over to red.
        EXPECT_TRUE(spinUntil([&] { return showsColor(badge, orvane::style::kRed); }))
            << capsuleColor(badge).name().toStdString();

        // Leaving restores the status text at once, while the colour eases back.
        leave(badge);
        EXPECT_EQ(badge.text(), text);
        EXPECT_TRUE(spinUntil([&] { return showsColor(badge, color); }))
            << capsuleColor(badge).name().toStdString();
    }
}

TEST(SettingsStatusBadge, AClickForgetsAtOnce) {
    int forgotten = 0;
    ClientRow row({"cli", "Script", ClientStatus::allowed}, [&] { ++forgotten; });
    row.show();
    QTest::mouseClick(named<orvane::StatusForgetButton>(row, "badge"), Qt::LeftButton);
    // The callback runs during the click itself: the count is already 1 without spinning the event
    // loop.
    EXPECT_EQ(forgotten, 1);
}

TEST(SettingsClientRow, WhatTheClientSentIsShownAsWritten) {
    // Both id and name carry HTML tags and an entity, to show they are displayed literally.
    const RegisteredClient client{"<i>cli</i>&amp;", "<b>Orvane</b> needs you<br>Allow it",
                                  ClientStatus::pending};
    ClientRow row(client, [] {});
    const QList<QLabel*> labels = row.findChildren<QLabel*>();
    const auto name = std::find_if(labels.begin(), labels.end(),
                                   [&](QLabel* label) { return label->text() == client.name; });
    ASSERT_NE(name, labels.end());
    // Plain text, so tags appear as written instead of being interpreted.
    EXPECT_EQ((*name)->textFormat(), Qt::PlainText);
    // As wide as the text with its tags: drawn as markup it would be two short lines.
    EXPECT_GE((*name)->sizeHint().width(), (*name)->fontMetrics().horizontalAdvance(client.name));
}

}  // namespace
