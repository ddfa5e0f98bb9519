#pragma once

#include <QString>

#include <optional>

namespace nivo {

// The number a sip:, sips:, tel: or callto: link asks to dial, as it goes into the dial field;
// nothing for anything else. Links come from web pages and other programs, so whatever cannot
// be dialled as it stands is refused whole rather than cleaned up into something else.
std::optional<QString> number_from_link(const QString& link);

} // namespace nivo
