#pragma once
// The update framework's window: one small window that shows the result of a
// check as one of three contents (a newer version, up to date, a failure).
// Closing it only hides it; the updater shows it again for the next result. A
// dialog for its keys (Return presses the default button, Escape closes), never
// modal. Its widgets by object name: the labels "heading", "message",
// "releaseNotes" and "details", the buttons "downloadButton" and "closeButton".

#include <QDialog>

#include "updater/Appcast.h"

class QLabel;
class QPushButton;

namespace updater {

class UpdateWindow : public QDialog {
    Q_OBJECT

public:
    explicit UpdateWindow(QWidget* parent = nullptr);

    // The version, a link to its release notes and a "Download" button that
    // opens the download page in the browser and closes the window.
    void showNewVersion(const AppcastItem& item, const QString& currentVersion);
    void showUpToDate(const QString& currentVersion);
    void showFailure(const QString& error);

private:
    void openDownloadPage();

    QLabel* heading_;
    QLabel* message_;
    QLabel* releaseNotes_;
    QLabel* details_;
    QPushButton* download_;
    QPushButton* close_;
    QUrl downloadLink_;
};

}  // namespace updater
