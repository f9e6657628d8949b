#pragma once
// The update feed ("appcast"): an RSS 2.0 document whose items are the releases.
//
//   <rss version="2.0" xmlns:update="urn:orvane:appcast:1">
//     <channel>
//       <title>Orvane</title>
//       <item>
//         <title>Orvane 1.4.0</title>
//         <update:version>1.4.0</update:version>
//         <update:channel>dev</update:channel>            (optional)
//         <update:releaseNotesLink>https://…</update:releaseNotesLink>
//         <link>https://…</link>                          (the download page)
//       </item>
//     </channel>
//   </rss>
//
// An item without a channel is for every program; one with a channel only for
// programs that allow that channel. Other elements are ignored.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include "updater/Version.h"

namespace updater {

inline constexpr char kAppcastNamespace[] = "urn:orvane:appcast:1";

struct AppcastItem {
    Version version;
    QString channel;  // empty: the default channel, for everyone
    QUrl releaseNotesLink;
    QUrl downloadLink;
};

// The items in document order. Throws UpdateError naming the first fault: a
// document that is not well-formed RSS 2.0, or an item without a valid version
// or without an https release-notes or download link.
QList<AppcastItem> parseAppcast(const QByteArray& document);

}  // namespace updater
