/*
 * Parses version texts into number parts and pre-release identifiers, both kept as strings, and
 * orders them. Numbers compare part by part, with missing parts as 0; then a release comes after a
 * pre-release; then identifiers compare run by run. Digit strings compare by length after leading
 * zeros are dropped, so numbers of any length never overflow.
 */
#include "updater/Version.h"

#include <QRegularExpression>
#include <algorithm>

namespace updater {

namespace {

// Digit texts of any length, without overflow.
std::strong_ordering compareDigits(QStringView a, QStringView b) {
    while (a.size() > 1 && a.front() == u'0') a = a.mid(1);
    while (b.size() > 1 && b.front() == u'0') b = b.mid(1);
    // One zero is always kept; for example "007" becomes "7", which is shorter than "10" and so
    // less.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // At equal length, character order is numeric order.
    return a.compare(b) <=> 0;
}

// The next run of digits or of other characters at the front of text.
QStringView takeRun(QStringView& text) {
    // The text must not be empty; both callers check this first.
    const bool digits = text.front().isDigit();
    qsizetype end = 1;
    while (end < text.size() && text[end].isDigit() == digits) ++end;
    const QStringView run = text.first(end);
    text = text.mid(end);
    return run;
}

std::strong_ordering compareIdentifiers(QStringView a, QStringView b) {
    while (!a.isEmpty() && !b.isEmpty()) {
        const QStringView left = takeRun(a), right = takeRun(b);
        const bool leftDigits = left.front().isDigit(), rightDigits = right.front().isDigit();
        // A digit run comes before any other run: "1" < "a".
        if (leftDigits != rightDigits)
            return leftDigits ? std::strong_ordering::less : std::strong_ordering::greater;
        const auto order = leftDigits ? compareDigits(left, right) : (left.compare(right) <=> 0);
        if (order != 0) return order;
    }
    // When one side runs out first, the longer one is greater: "beta" < "beta2".
    return a.size() <=> b.size();
}

}  // namespace

std::optional<Version> Version::parse(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(
        R"(^([0-9]+(?:\.[0-9]+)*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z.-]+)?$)"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) return std::nullopt;
    Version version;
    version.text_ = text;
    version.numbers_ = match.captured(1).split(u'.');
    // With no "-" part, preRelease_ stays empty, which marks a release.
    if (match.hasCaptured(2)) version.preRelease_ = match.captured(2).split(u'.');
    return version;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    const qsizetype count = std::max(a.numbers_.size(), b.numbers_.size());
    for (qsizetype i = 0; i < count; ++i) {
        // Missing parts read as "0", so "1.4" equals "1.4.0".
        const QString left = a.numbers_.value(i, QStringLiteral("0"));
        const QString right = b.numbers_.value(i, QStringLiteral("0"));
        if (const auto order = compareDigits(left, right); order != 0) return order;
    }
    // A release comes after every pre-release of the same numbers.
    const bool aRelease = a.preRelease_.isEmpty(), bRelease = b.preRelease_.isEmpty();
    // true > false puts a release after a pre-release; two releases are equal.
    if (aRelease || bRelease) return aRelease <=> bRelease;
    const qsizetype common = std::min(a.preRelease_.size(), b.preRelease_.size());
    for (qsizetype i = 0; i < common; ++i)
        if (const auto order = compareIdentifiers(a.preRelease_[i], b.preRelease_[i]); order != 0)
            return order;
    // With all shared identifiers equal, more identifiers win: "rc.1" < "rc.1.1".
    return a.preRelease_.size() <=> b.preRelease_.size();
}

}  // namespace updater
