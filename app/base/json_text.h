#pragma once

#include <QByteArray>
#include <QString>

namespace nivo {

// `s` as a JSON string with every character outside printable ASCII escaped, so that what is
// written is plain ASCII whatever the text holds.
void append_json_string(QByteArray& out, const QString& s);

} // namespace nivo
