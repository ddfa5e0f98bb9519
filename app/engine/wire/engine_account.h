#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace nivo {

enum class Transport : quint8 { UDP, TCP, TLS };
enum class DtmfMode : quint8 { RFC2833, SIP_INFO, INBAND };

// The account as the engine needs it, and nothing more: made from the saved configuration at
// the window's edge (SipWorker), so the engine knows no store and never sees the presence
// feed's token or the user's display data.
struct EngineAccount {
    QString server;
    int port = 5060;
    Transport transport = Transport::UDP;
    QString username;
    QString password;
    QString audio_input; // device names, empty for the system's default
    QString audio_output;
    QString tls_fingerprint; // the pinned certificate, when the registrar's is not trusted
    QStringList codecs;      // in the order of preference; empty: the library's own
    DtmfMode dtmf_mode = DtmfMode::RFC2833;
    bool srtp_mandatory = false;
};

// The transport's name in SIP URIs and the configuration file: "udp", "tcp", "tls".
inline QString transport_name(Transport transport) {
    switch (transport) {
    case Transport::TCP:
        return QStringLiteral("tcp");
    case Transport::TLS:
        return QStringLiteral("tls");
    case Transport::UDP:
        break;
    }
    return QStringLiteral("udp");
}

// The transport a name stands for; nothing for any other text.
inline std::optional<Transport> transport_from_name(const QString& name) {
    for (Transport t : {Transport::UDP, Transport::TCP, Transport::TLS})
        if (name == transport_name(t))
            return t;
    return std::nullopt;
}

// The configuration's DTMF names: "info" is SIP INFO, "inband" tones in the audio, and any
// other text (the empty one included) telephone events, RFC 2833/4733.
inline DtmfMode dtmf_mode_from_name(const QString& name) {
    if (name == QLatin1String("info"))
        return DtmfMode::SIP_INFO;
    if (name == QLatin1String("inband"))
        return DtmfMode::INBAND;
    return DtmfMode::RFC2833;
}

// The request URI for `number` under `account`.
inline QString request_uri(const QString& number, const EngineAccount& account) {
    return QStringLiteral("sip:%1@%2:%3;transport=%4")
        .arg(number, account.server, QString::number(account.port),
             transport_name(account.transport));
}

} // namespace nivo
