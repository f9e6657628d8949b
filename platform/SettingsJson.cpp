#include "SettingsJson.h"

#include <QStringList>
#include <charconv>
#include <cmath>

namespace platform::settingsjson {
namespace {

// Deeper documents are refused rather than risk the stack on a damaged file.
constexpr int maxDepth = 64;

class Reader {
public:
    explicit Reader(QByteArrayView text) : text_(text) {}

    ParseResult document() {
        QVariant root;
        skipSpace();
        if (peek() != '{') return failure("the document is not a JSON object");
        if (!value(root, 0)) return failure(error_);
        skipSpace();
        if (pos_ != text_.size()) return failure("unexpected text after the document");
        return root.toMap();
    }

private:
    ParseResult failure(const QString& what) const {
        return QStringLiteral("%1 at offset %2").arg(what).arg(pos_);
    }

    bool fail(const char* what) {
        error_ = QString::fromUtf8(what);
        return false;
    }

    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

    void skipSpace() {
        while (pos_ < text_.size() &&
               (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }

    bool consume(char c) {
        skipSpace();
        if (peek() != c) return false;
        ++pos_;
        return true;
    }

    bool value(QVariant& out, int depth) {
        if (depth > maxDepth) return fail("nesting too deep");
        skipSpace();
        if (pos_ == text_.size()) return fail("unexpected end of the file");
        switch (peek()) {
            case '{':
                return object(out, depth);
            case '[':
                return array(out, depth);
            case '"': {
                QString text;
                if (!string(text)) return false;
                out = text;
                return true;
            }
            case 't':
                out = true;
                return literal("true");
            case 'f':
                out = false;
                return literal("false");
            case 'n':
                out = QVariant();
                return literal("null");
            default:
                return number(out);
        }
    }

    bool literal(QByteArrayView word) {
        if (text_.sliced(pos_).startsWith(word)) {
            pos_ += word.size();
            return true;
        }
        return fail("invalid literal");
    }

    bool object(QVariant& out, int depth) {
        ++pos_;  // '{'
        QVariantMap map;
        if (consume('}')) {
            out = map;
            return true;
        }
        do {
            skipSpace();
            QString key;
            QVariant member;
            if (peek() != '"') return fail("expected a member name");
            if (!string(key)) return false;
            if (!consume(':')) return fail("expected ':'");
            if (!value(member, depth + 1)) return false;
            if (member.isValid()) map.insert(key, member);
        } while (consume(','));
        if (!consume('}')) return fail("expected ',' or '}'");
        out = map;
        return true;
    }

    // Only lists of text are settings values; any other array reads as nothing.
    bool array(QVariant& out, int depth) {
        ++pos_;  // '['
        QStringList texts;
        bool allTexts = true;
        if (consume(']')) {
            out = texts;
            return true;
        }
        do {
            QVariant element;
            if (!value(element, depth + 1)) return false;
            if (element.typeId() == QMetaType::QString)
                texts.append(element.toString());
            else
                allTexts = false;
        } while (consume(','));
        if (!consume(']')) return fail("expected ',' or ']'");
        out = allTexts ? QVariant(texts) : QVariant();
        return true;
    }

    bool string(QString& out) {
        ++pos_;  // '"'
        QByteArray utf8;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') {
                out = QString::fromUtf8(utf8);
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in text");
            if (c != '\\') {
                utf8.append(c);
                continue;
            }
            if (!escape(utf8)) return false;
        }
        return fail("unterminated text");
    }

    bool escape(QByteArray& utf8) {
        const char c = peek();
        ++pos_;
        switch (c) {
            case '"':
                utf8.append('"');
                return true;
            case '\\':
                utf8.append('\\');
                return true;
            case '/':
                utf8.append('/');
                return true;
            case 'b':
                utf8.append('\b');
                return true;
            case 'f':
                utf8.append('\f');
                return true;
            case 'n':
                utf8.append('\n');
                return true;
            case 'r':
                utf8.append('\r');
                return true;
            case 't':
                utf8.append('\t');
                return true;
            case 'u':
                return unicodeEscape(utf8);
            default:
                return fail("invalid escape");
        }
    }

    bool hex4(char32_t& out) {
        if (pos_ + 4 > text_.size()) return fail("invalid \\u escape");
        unsigned value = 0;
        const char* begin = text_.data() + pos_;
        const auto [end, ec] = std::from_chars(begin, begin + 4, value, 16);
        if (ec != std::errc() || end != begin + 4) return fail("invalid \\u escape");
        pos_ += 4;
        out = value;
        return true;
    }

    bool unicodeEscape(QByteArray& utf8) {
        char32_t code = 0;
        if (!hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return fail("unpaired surrogate");
        if (code >= 0xD800 && code <= 0xDBFF) {
            char32_t low = 0;
            if (!text_.sliced(pos_).startsWith("\\u")) return fail("unpaired surrogate");
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8.append(QString::fromUcs4(&code, 1).toUtf8());
        return true;
    }

    // JSON number grammar; without fraction and exponent it is an integer
    // (a double only when it does not fit into 64 bits).
    bool number(QVariant& out) {
        const qsizetype start = pos_;
        bool integral = true;
        if (peek() == '-') ++pos_;
        if (peek() == '0')
            ++pos_;
        else if (!digits())
            return fail("invalid value");
        if (peek() == '.') {
            integral = false;
            ++pos_;
            if (!digits()) return fail("invalid number");
        }
        if (peek() == 'e' || peek() == 'E') {
            integral = false;
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!digits()) return fail("invalid number");
        }
        const char* begin = text_.data() + start;
        const char* end = text_.data() + pos_;
        if (integral) {
            qint64 integer = 0;
            if (std::from_chars(begin, end, integer).ec == std::errc()) {
                out = integer;
                return true;
            }
        }
        double real = 0;
        if (std::from_chars(begin, end, real).ec != std::errc() || !std::isfinite(real))
            return fail("number out of range");
        out = real;
        return true;
    }

    bool digits() {
        const qsizetype start = pos_;
        while (peek() >= '0' && peek() <= '9') ++pos_;
        return pos_ > start;
    }

    QByteArrayView text_;
    qsizetype pos_ = 0;
    QString error_;
};

void writeString(QByteArray& out, const QString& text) {
    out.append('"');
    for (const char c : text.toUtf8()) {
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out.append(QByteArray("\\u00") +
                               QByteArray::number(static_cast<int>(c), 16).rightJustified(2, '0'));
                else
                    out.append(c);
        }
    }
    out.append('"');
}

// Shortest text that reads back to the same double, always marked as a double.
QByteArray doubleText(double value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    QByteArray text(buffer, end - buffer);
    if (!text.contains('.') && !text.contains('e')) text.append(".0");
    return text;
}

void writeValue(QByteArray& out, const QVariant& value, int indent);

void newline(QByteArray& out, int indent) {
    out.append('\n');
    out.append(QByteArray(indent * 4, ' '));
}

void writeMap(QByteArray& out, const QVariantMap& map, int indent) {
    if (map.isEmpty()) {
        out.append("{}");
        return;
    }
    out.append('{');
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it != map.begin()) out.append(',');
        newline(out, indent + 1);
        writeString(out, it.key());
        out.append(": ");
        writeValue(out, it.value(), indent + 1);
    }
    newline(out, indent);
    out.append('}');
}

void writeList(QByteArray& out, const QStringList& list, int indent) {
    if (list.isEmpty()) {
        out.append("[]");
        return;
    }
    out.append('[');
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i > 0) out.append(',');
        newline(out, indent + 1);
        writeString(out, list[i]);
    }
    newline(out, indent);
    out.append(']');
}

void writeValue(QByteArray& out, const QVariant& value, int indent) {
    switch (value.typeId()) {
        case QMetaType::Bool:
            out.append(value.toBool() ? "true" : "false");
            break;
        case QMetaType::LongLong:
            out.append(QByteArray::number(value.toLongLong()));
            break;
        case QMetaType::Double:
            out.append(doubleText(value.toDouble()));
            break;
        case QMetaType::QString:
            writeString(out, value.toString());
            break;
        case QMetaType::QStringList:
            writeList(out, value.toStringList(), indent);
            break;
        case QMetaType::QVariantMap:
            writeMap(out, value.toMap(), indent);
            break;
        default:
            out.append("null");
            break;
    }
}

}  // namespace

ParseResult parse(QByteArrayView text) {
    return Reader(text).document();
}

QByteArray serialize(const QVariantMap& document) {
    QByteArray out;
    writeMap(out, document, 0);
    out.append('\n');
    return out;
}

}  // namespace platform::settingsjson
