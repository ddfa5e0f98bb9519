/*
 * Turns calls on the session bus into the requests the command line makes. Each slot hands its
 * action to _ask(), which writes it as a line, reads it back and emits requested() if it survives.
 * Until start() succeeds, no caller finds the slots under the service name.
 */
#include "app/desktop/desktop_control.h"

#include <QDBusConnection>

namespace nivo {

DesktopControl::DesktopControl(QObject* parent) : QObject(parent) {}

bool DesktopControl::start() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    // The object goes first, so whoever sees the name can already call its methods.
    return bus.registerObject(QLatin1String(PATH), this, QDBusConnection::ExportScriptableSlots) &&
           bus.registerService(QLatin1String(SERVICE));
}

bool DesktopControl::_ask(Request::Action action, const QString& argument) {
    // The same reading as a line from a later start: a bus method takes nothing a command
    // line could not give.
    const std::optional<Request> request = read_remote_line(Request{action, argument}.line());
    // Text that reads back as a different action is refused too.
    if (!request || request->action != action)
        return false;
    emit requested(*request);
    return true;
}

bool DesktopControl::Atender() {
    return _ask(Request::Action::ANSWER);
}
bool DesktopControl::Recusar() {
    return _ask(Request::Action::REJECT);
}
bool DesktopControl::Desligar() {
    return _ask(Request::Action::HANG_UP);
}
bool DesktopControl::Mudo() {
    return _ask(Request::Action::MUTE);
}
bool DesktopControl::Ligar(const QString& numero) {
    return _ask(Request::Action::DIAL, numero.trimmed());
}
bool DesktopControl::Mostrar() {
    return _ask(Request::Action::SHOW);
}

} // namespace nivo
