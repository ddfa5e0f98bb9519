/*
 * Turns the engine's registration report into the text the user reads, narrowing step by step. The
 * state decides first, a failure is then told by its cause, and a failure with cause ANSWER goes
 * on to refusal_reason(), which looks at the phrase and the status code.
 */
#include "app/engine/host/registration.h"

namespace nivo {

namespace {

// The registrar's usual refusals, with what the user can do about them.
QString refusal_reason(int code, const QString& phrase) {
    // The library's word for a request that timed out without any answer.
    if (phrase == QLatin1String("timeout"))
        return QStringLiteral("servidor não respondeu");
    // A listed code hides the registrar's phrase: 403 gives the same text whatever came with it.
    // An unlisted one, say 500 with "Server Error", shows that phrase, or the generic text when
    // the phrase is empty.
    switch (code) {
    case 401:
    case 407:
        return QStringLiteral("usuário ou senha incorretos");
    case 403:
        return QStringLiteral("acesso negado pelo servidor");
    case 404:
        return QStringLiteral("ramal não encontrado no servidor");
    case 408:
        return QStringLiteral("servidor não respondeu");
    case 503:
        return QStringLiteral("servidor indisponível");
    default:
        return phrase.isEmpty() ? QStringLiteral("servidor indisponível") : phrase;
    }
}

} // namespace

QString registration_text(const report::Registration& r) {
    // Neither switch here has a default, so a compiler that warns about unhandled enumerators
    // points at this function when a state or cause is added.
    switch (r.state) {
    case RegistrationState::DISCONNECTED:
        return QStringLiteral("Desconectado");
    case RegistrationState::CONNECTING:
        return QStringLiteral("Conectando...");
    case RegistrationState::REGISTERED:
        return r.phrase.isEmpty() ? QStringLiteral("OK") : r.phrase;
    case RegistrationState::FAILED:
        break;
    }
    switch (r.cause) {
    case RegistrationCause::CONNECTION:
        return QStringLiteral("falha na conexão com o servidor");
    case RegistrationCause::TLS_CONNECTION:
        return QStringLiteral(
            "falha na conexão TLS (certificado não confiável ou servidor inacessível)");
    case RegistrationCause::NO_NETWORK:
        return QStringLiteral("sem conexão com a rede");
    case RegistrationCause::ANSWER:
        break;
    }
    return refusal_reason(r.code, r.phrase);
}

Registration registration_from(const report::Registration& r) {
    return Registration{r.state, r.code, registration_text(r)};
}

} // namespace nivo
