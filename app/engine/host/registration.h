#pragma once

#include "app/engine/wire/engine_reports.h"

#include <QMetaType>
#include <QString>

namespace nivo {

// Where the account's registration stands, as the window shows it: the engine's state and the
// registrar's status code (0 when no answer came), with the words the user reads, made from
// the engine's report in one place (registration_text).
struct Registration {
    RegistrationState state = RegistrationState::DISCONNECTED;
    int code = 0;
    QString reason = QStringLiteral("Desconectado");
    bool is_active() const { return state == RegistrationState::REGISTERED; }
    bool connecting() const { return state == RegistrationState::CONNECTING; }
    bool operator==(const Registration& o) const {
        return state == o.state && code == o.code && reason == o.reason;
    }
    bool operator!=(const Registration& o) const { return !(*this == o); }
};

// What the user reads of a registration report: "Conectado"'s "OK", "Conectando...",
// "Desconectado", or why the last attempt failed, in the user's language, with what they can do
// about the usual refusals; any other answer keeps the registrar's own phrase.
QString registration_text(const report::Registration& r);

// The report as the window keeps it.
Registration registration_from(const report::Registration& r);

} // namespace nivo

Q_DECLARE_METATYPE(nivo::Registration)
