#include "app/base/json_text.h"

namespace nivo {

void append_json_string(QByteArray& out, const QString& s) {
    out += '"';
    for (const QChar ch : s) {
        const char16_t u = ch.unicode();
        switch (u) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (u >= 0x20 && u < 0x7f) {
                out += static_cast<char>(u);
            } else {
                // QString is UTF-16 already, so a character outside the basic plane arrives
                // here as its two surrogates, each escaped on its own.
                out += "\\u";
                out += QByteArray::number(u, 16).rightJustified(4, '0');
            }
        }
    }
    out += '"';
}

} // namespace nivo
