/*
 * Reads an update feed with a streaming XML reader and turns each RSS item into an AppcastItem.
 * parseAppcast checks that the root is an unprefixed rss element with version 2.0, walks each
 * top-level channel and hands each item to readItem, which collects and checks the version,
 * channel and both links. throwIfBroken runs after each reading pass, so XML errors are reported
 * before content checks. Unknown elements are skipped at every level.
 */
#include "updater/Appcast.h"

#include <QXmlStreamReader>

#include "updater/UpdateError.h"

namespace updater {

namespace {

// QXmlStreamReader stops at the first error and keeps it, so checking hasError after a loop
// catches a failure anywhere inside that loop; the line number points the signer at the fault.
void throwIfBroken(const QXmlStreamReader& xml) {
    if (!xml.hasError()) return;
    throw UpdateError(QStringLiteral("feed is not well-formed XML: %1 (line %2)")
                          .arg(xml.errorString())
                          .arg(xml.lineNumber()));
}

// An empty text becomes a "no <what>" error, e.g. "feed item 2: no download link".
QUrl webLink(const QString& text, const QString& where, const QString& what) {
    if (text.isEmpty()) throw UpdateError(QStringLiteral("%1: no %2").arg(where, what));
    // The user's browser opens these links: over plain http, anyone on the way could swap the
    // page the signed feed points to.
    const QUrl url(text, QUrl::StrictMode);
    // StrictMode plus the host check also reject host-less forms such as "https:/page", not only
    // other schemes.
    if (!url.isValid() || url.scheme() != u"https" || url.host().isEmpty())
        throw UpdateError(
            QStringLiteral("%1: %2 \"%3\" is not an https address").arg(where, what, text));
    return url;
}

// Reads the children of one item element; number is its 1-based position among items and is used
// only in messages. A repeated element overwrites the earlier value.
AppcastItem readItem(QXmlStreamReader& xml, qsizetype number) {
    QString version, channel, releaseNotes, download;
    while (xml.readNextStartElement()) {
        // Version, channel and release-notes link count only in the appcast namespace, while the
        // download link is the plain RSS link; a link element in the appcast namespace is skipped.
        const bool ours = xml.namespaceUri() == QLatin1String(kAppcastNamespace);
        const bool plain = xml.namespaceUri().isEmpty();
        if (ours && xml.name() == u"version")
            version = xml.readElementText().trimmed();
        else if (ours && xml.name() == u"channel")
            channel = xml.readElementText().trimmed();
        else if (ours && xml.name() == u"releaseNotesLink")
            releaseNotes = xml.readElementText().trimmed();
        else if (plain && xml.name() == u"link")
            download = xml.readElementText().trimmed();
        else
            xml.skipCurrentElement();
    }
    // Checked before the content checks, so a truncated item reports the XML error rather than a
    // missing version.
    throwIfBroken(xml);

    const QString where = QStringLiteral("feed item %1").arg(number);
    if (version.isEmpty()) throw UpdateError(where + QStringLiteral(": no version"));
    std::optional<Version> parsed = Version::parse(version);
    if (!parsed)
        throw UpdateError(
            QStringLiteral("%1: version \"%2\" is not a valid version").arg(where, version));
    // The channel stays empty when absent, which means the item is for everyone; webLink throws
    // here, so an item is only returned with https links.
    return AppcastItem{
        .version = std::move(*parsed),
        .channel = channel,
        .releaseNotesLink = webLink(releaseNotes, where, QStringLiteral("release-notes link")),
        .downloadLink = webLink(download, where, QStringLiteral("download link")),
    };
}

}  // namespace

QList<AppcastItem> parseAppcast(const QByteArray& document) {
    QXmlStreamReader xml(document);
    // Only the first start element is checked; a namespaced rss, or a missing or different version
    // attribute such as 0.91, fails.
    const bool rss = xml.readNextStartElement() && xml.name() == u"rss" &&
                     xml.namespaceUri().isEmpty() &&
                     xml.attributes().value(QStringLiteral("version")) == u"2.0";
    // A document that breaks before its first element reports the XML error instead of "not RSS".
    throwIfBroken(xml);
    if (!rss) throw UpdateError(QStringLiteral("feed is not an RSS 2.0 document"));

    QList<AppcastItem> items;
    while (xml.readNextStartElement()) {
        // Only unprefixed channel elements are entered; other children of rss are skipped whole.
        if (xml.name() != u"channel" || !xml.namespaceUri().isEmpty()) {
            xml.skipCurrentElement();
            continue;
        }
        while (xml.readNextStartElement()) {
            if (xml.name() == u"item" && xml.namespaceUri().isEmpty())
                items.append(readItem(xml, items.size() + 1));
            else
                xml.skipCurrentElement();
        }
    }
    // The rest of the document must be well-formed too.
    while (!xml.atEnd()) xml.readNext();
    // Reports faults after the last channel, such as an unclosed rss element, which the loops
    // above stop at without reporting.
    throwIfBroken(xml);
    return items;
}

}  // namespace updater
