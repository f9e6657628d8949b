/*
 * A dialog that shows one of three results of an update check: a newer release, up to date, or a
 * failure. The widgets are made once in the constructor. Each show method sets the texts and shows
 * or hides the release-notes link, details and Download button, so whatever an earlier call left
 * visible is reset. showNewVersion keeps the download link for openDownloadPage, which the
 * Download button triggers. Object names let each widget be found by name, e.g. with findChild.
 */
#include "updater/UpdateWindow.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace updater {

namespace {

// The display name set on the application, used in the headings and messages.
QString programName() {
    return QGuiApplication::applicationDisplayName();
}

}  // namespace

UpdateWindow::UpdateWindow(QWidget* parent)
    : QDialog(parent),
      heading_(new QLabel(this)),
      message_(new QLabel(this)),
      releaseNotes_(new QLabel(this)),
      details_(new QLabel(this)),
      download_(new QPushButton(QStringLiteral("Download"), this)),
      close_(new QPushButton(this)) {
    setWindowTitle(QStringLiteral("Software Update"));
    heading_->setObjectName(QStringLiteral("heading"));
    message_->setObjectName(QStringLiteral("message"));
    releaseNotes_->setObjectName(QStringLiteral("releaseNotes"));
    details_->setObjectName(QStringLiteral("details"));
    download_->setObjectName(QStringLiteral("downloadButton"));
    close_->setObjectName(QStringLiteral("closeButton"));
    QFont headingFont = heading_->font();
    headingFont.setBold(true);
    // The heading is 20 percent larger than the label's default font; 10 pt becomes 12 pt.
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.2);
    heading_->setFont(headingFont);
    message_->setWordWrap(true);
    // Clicking the release-notes anchor opens it in the browser directly, with no signal handled
    // here.
    releaseNotes_->setOpenExternalLinks(true);
    releaseNotes_->setTextFormat(Qt::RichText);
    details_->setWordWrap(true);
    // The details text can be selected so an error or an address can be copied.
    details_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(close_);
    buttons->addWidget(download_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading_);
    layout->addWidget(message_);
    layout->addWidget(releaseNotes_);
    layout->addWidget(details_);
    layout->addStretch();
    layout->addLayout(buttons);
    setMinimumWidth(420);

    connect(download_, &QPushButton::clicked, this, &UpdateWindow::openDownloadPage);
    connect(close_, &QPushButton::clicked, this, &QDialog::close);
}

void UpdateWindow::showNewVersion(const AppcastItem& item, const QString& currentVersion) {
    heading_->setText(QStringLiteral("A new version of %1 is available").arg(programName()));
    message_->setText(QStringLiteral("%1 %2 is available; you have %3. Download it from its page "
                                     "and install it the way you installed %1.")
                          .arg(programName(), item.version.text(), currentVersion));
    // The URL is fully encoded and then HTML-escaped before going into the rich-text anchor, so a
    // quote or ampersand in it cannot break out of the href attribute.
    releaseNotes_->setText(
        QStringLiteral("<a href=\"%1\">Release notes</a>")
            .arg(item.releaseNotesLink.toString(QUrl::FullyEncoded).toHtmlEscaped()));
    releaseNotes_->show();
    details_->hide();
    // Kept for openDownloadPage; the other show methods leave it unchanged.
    downloadLink_ = item.downloadLink;
    download_->show();
    // Download becomes the default button, so Enter starts the download, and Later stops being the
    // default.
    download_->setDefault(true);
    close_->setText(QStringLiteral("Later"));
    close_->setDefault(false);
}

void UpdateWindow::showUpToDate(const QString& currentVersion) {
    heading_->setText(QStringLiteral("You're up to date"));
    message_->setText(QStringLiteral("%1 %2 is the newest version available.")
                          .arg(programName(), currentVersion));
    // Hides everything an earlier showNewVersion or showFailure may have shown.
    releaseNotes_->hide();
    details_->hide();
    download_->hide();
    close_->setText(QStringLiteral("OK"));
    close_->setDefault(true);
}

void UpdateWindow::showFailure(const QString& error) {
    heading_->setText(QStringLiteral("Update error"));
    message_->setText(QStringLiteral("An error occurred while checking for updates."));
    // The error text, e.g. an UpdateError message, goes to the selectable details label.
    details_->setText(error);
    details_->show();
    releaseNotes_->hide();
    download_->hide();
    close_->setText(QStringLiteral("OK"));
    close_->setDefault(true);
}

void UpdateWindow::openDownloadPage() {
    // The dialog closes only when the desktop accepted the URL.
    if (QDesktopServices::openUrl(downloadLink_)) {
        close();
        return;
    }
    // No browser took it: the address stays here for the user to copy.
    details_->setText(
        QStringLiteral("No browser could open the download page %1").arg(downloadLink_.toString()));
    details_->show();
}

}  // namespace updater
