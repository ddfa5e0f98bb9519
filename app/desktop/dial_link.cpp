#include "app/desktop/dial_link.h"

#include <QByteArray>

#include <cctype>

namespace nivo {

namespace {

// Longer than any real link to a phone number; anything beyond is not worth parsing.
constexpr int MAX_LINK_LENGTH = 2048;
// The dial field's own limit: a longer number would be cut there without a word.
constexpr int MAX_NUMBER_LENGTH = 50;

bool is_ascii_digit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

bool is_ascii_letter(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

bool has_control_character(const QString& text) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
            c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return true;
    return false;
}

// Decodes %XX escapes once; a '%' not followed by two hex digits makes the text unusable, and
// so does a decoded byte sequence that is no valid UTF-8.
std::optional<QString> percent_decoded(const QString& text) {
    const QByteArray raw = text.toUtf8();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw.at(i) != '%')
            continue;
        if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw.at(i + 1))) ||
            !std::isxdigit(static_cast<unsigned char>(raw.at(i + 2))))
            return std::nullopt;
    }
    const QByteArray bytes = QByteArray::fromPercentEncoding(raw);
    const QString decoded = QString::fromUtf8(bytes);
    if (decoded.toUtf8() != bytes)
        return std::nullopt;
    return decoded;
}

// A telephone number as RFC 3966 writes it: the visual separators go, and what is left is
// digits, '*' and '#', with a '+' in front only.
std::optional<QString> phone_number(const QString& text) {
    QString number;
    for (const QChar c : text) {
        if (c == QLatin1Char(' ') || c == QLatin1Char('-') || c == QLatin1Char('.') ||
            c == QLatin1Char('(') || c == QLatin1Char(')'))
            continue;
        if (c == QLatin1Char('+') && number.isEmpty()) {
            number += c;
            continue;
        }
        if (!is_ascii_digit(c) && c != QLatin1Char('*') && c != QLatin1Char('#'))
            return std::nullopt;
        number += c;
    }
    if (number.isEmpty() || number == QLatin1String("+"))
        return std::nullopt;
    return number;
}

// A SIP user part: extensions, numbers and the names some PBXs give their services.
std::optional<QString> sip_user(const QString& text) {
    bool has_alphanumeric = false;
    for (const QChar c : text) {
        if (is_ascii_digit(c) || is_ascii_letter(c)) {
            has_alphanumeric = true;
            continue;
        }
        if (c != QLatin1Char('.') && c != QLatin1Char('_') && c != QLatin1Char('-') &&
            c != QLatin1Char('+') && c != QLatin1Char('*') && c != QLatin1Char('#'))
            return std::nullopt;
    }
    if (!has_alphanumeric)
        return std::nullopt;
    return text;
}

} // namespace

std::optional<QString> number_from_link(const QString& link) {
    if (link.size() > MAX_LINK_LENGTH || has_control_character(link))
        return std::nullopt;
    const QString text = link.trimmed();
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return std::nullopt;
    const QString scheme = text.left(colon).toLower();
    QString rest = text.mid(colon + 1);

    std::optional<QString> number;
    if (scheme == QLatin1String("sip") || scheme == QLatin1String("sips") ||
        scheme == QLatin1String("callto")) {
        if (scheme == QLatin1String("callto") && rest.startsWith(QLatin1String("//")))
            rest = rest.mid(2);
        // Headers after '?', then the host after '@', then the user's own parameters after ';'.
        rest = rest.section(QLatin1Char('?'), 0, 0);
        const qsizetype at = rest.indexOf(QLatin1Char('@'));
        if (at >= 0)
            rest = rest.left(at);
        rest = rest.section(QLatin1Char(';'), 0, 0);
        if (scheme == QLatin1String("callto") && rest.endsWith(QLatin1Char('/')))
            rest.chop(1);
        const std::optional<QString> decoded = percent_decoded(rest);
        if (!decoded || has_control_character(*decoded))
            return std::nullopt;
        // A SIP user part is dialled as written; callto: links are mostly typed by people, with
        // the number spaced out as they read it.
        if (scheme == QLatin1String("callto"))
            number = phone_number(*decoded);
        if (!number)
            number = sip_user(*decoded);
    } else if (scheme == QLatin1String("tel")) {
        rest = rest.section(QLatin1Char(';'), 0, 0);
        const std::optional<QString> decoded = percent_decoded(rest);
        if (!decoded || has_control_character(*decoded))
            return std::nullopt;
        number = phone_number(*decoded);
    }
    if (!number || number->size() > MAX_NUMBER_LENGTH)
        return std::nullopt;
    return number;
}

} // namespace nivo
