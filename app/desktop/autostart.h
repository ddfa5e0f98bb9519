#pragma once

#include <QString>

namespace nivo {

// "Iniciar com o sistema": the desktop's autostart entry (the XDG Autostart specification),
// $XDG_CONFIG_HOME/autostart/nivo-zarav.desktop. Desktops start what it says when the user's
// session begins; the softphone started that way opens hidden in the tray. The entry itself is
// the setting: there is nothing about it in the configuration file.
namespace autostart {

// The option the entry starts the program with.
inline constexpr char IN_TRAY_OPTION[] = "--bandeja";

QString entry_path();
// Whether the entry is there and not switched off (Hidden=true) by the desktop's own settings.
bool enabled();
// Writes the entry (the program's launcher `launcher`, started in the tray) or removes it.
// False, with the reason in `error`, when that could not be done.
bool set_enabled(bool on, const QString& launcher, QString* error = nullptr);
// The text of the entry for `launcher`.
QByteArray entry_text(const QString& launcher);

} // namespace autostart

} // namespace nivo
