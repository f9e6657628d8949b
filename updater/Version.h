#pragma once
// Version texts as feeds and builds write them: dot-separated numbers
// ("1.4", "1.4.0"), an optional pre-release after the first "-" ("1.4.0-beta2",
// "2.0.0-rc.1") and optional build metadata after "+", which ordering ignores.

#include <QString>
#include <QStringList>
#include <compare>
#include <optional>

namespace updater {

class Version {
public:
    // Nothing when the text is not such a version (surrounding blanks included).
    static std::optional<Version> parse(const QString& text);

    const QString& text() const { return text_; }
    bool isPreRelease() const { return !preRelease_.isEmpty(); }

    // Numbers compare numerically, missing ones count as 0 ("1.4" == "1.4.0").
    // A pre-release comes before its release ("1.4.0-beta2" < "1.4.0"); two
    // pre-releases compare identifier by identifier, each read as runs of digits
    // (numerically) and other characters (by character code), digits first, so
    // "beta2" < "beta10" < "rc1"; more identifiers win when all before are equal.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }

private:
    QString text_;
    QStringList numbers_;     // digits only, as written
    QStringList preRelease_;  // identifiers between "-" and "+"
};

}  // namespace updater
