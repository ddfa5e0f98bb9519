#pragma once

#include <QString>

// How long a text from the PBX's web side may be before it is cut or refused. The PBX is
// outside input: a field of megabytes laid out in a label, saved in the configuration or read
// at every start froze the window for tens of seconds. The figures hold every honest value with
// room to spare and nothing a window has to choke on.
namespace nivo::limits {

// An extension as dialled. E.164 numbers have at most 15 digits; an international prefix, a
// PBX's feature code ("*8", "**") and a separator stay well inside 32 characters. A longer one
// is no number anybody dials: it is dropped, never cut into another number.
inline constexpr qsizetype EXTENSION_CHARS = 32;
// A person's or a place's name, shown on one line of the panel or the header: 100 characters,
// two lines' worth of the widest panel, where a name is one.
inline constexpr qsizetype NAME_CHARS = 100;
// The SIP user name: an extension or an account name, 128 characters, four times the longest
// user name PBXs make for their extensions. Credentials are never cut: a longer one makes the
// answer unusable.
inline constexpr qsizetype SIP_USER_CHARS = 128;
// The SIP password: PBXs generate 16 to 64 random characters; 256 leaves room for any an
// administrator types.
inline constexpr qsizetype SIP_SECRET_CHARS = 256;
// The feed's access token. Tokens made to travel in HTTP headers (JWTs, signed strings) keep
// under the 8 KiB that web servers take as a header; a longer one is dropped (no panel, the
// phone still provisions).
inline constexpr qsizetype TOKEN_CHARS = 8192;
// A server's own error text, shown under the provisioning form: a sentence or two. 500
// characters are five lines of a long paragraph; the form shows what fits and the tool tip the
// rest.
inline constexpr qsizetype SERVER_MESSAGE_CHARS = 500;

// `text` on one line, at most `max` characters: line breaks, tabs and other control
// characters become blanks, and a longer text ends in "…" at the limit, never in the middle of
// a character outside the basic plane.
inline QString one_line(const QString& text, qsizetype max) {
    QString out = text.size() > max ? text.left(max) : text;
    for (QChar& c : out)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    if (text.size() <= max)
        return out;
    out.chop(1);
    if (!out.isEmpty() && out.back().isHighSurrogate())
        out.chop(1);
    return out + QChar(0x2026);
}

// A text the PBX sent that may be at most `max` characters, or empty when it is longer: for
// the values that are no use cut short (a number to dial, a token).
inline QString within(const QString& text, qsizetype max) {
    return text.size() <= max ? text : QString();
}

} // namespace nivo::limits
