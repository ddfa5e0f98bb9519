#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>

// The provisioning exchange's data, apart from the network: what is sent, how the server text
// is read, and how an answer becomes an account or a message. Qt Core only, so a fuzzer can
// build it alone.
namespace nivo {

inline constexpr int DEFAULT_WEB_PORT = 443;
inline constexpr int DEFAULT_SIP_PORT = 5060;

// What the PBX handed over, ready to become the saved configuration.
struct ProvisioningResult {
    QString domain;
    QString sip_extension;
    QString sip_password;
    QString sip_exten;
    QString sip_nome;
    QString nivo_token;
    int port = DEFAULT_SIP_PORT;
    QStringList codecs;
    QString dtmf_mode;
    // The port the web side answered on, kept so the BLF feed reaches the same place.
    int web_port = DEFAULT_WEB_PORT;
};

namespace provisioning {

inline constexpr const char* SOFTPHONE_PATH = "/api/v2/softphone/token/";

// The largest answer read, body alone. An honest one is a few hundred bytes of JSON, under 10
// KiB even with the longest token (8 KiB, text_limits.h) and members this client ignores;
// 64 KiB also holds a proxy's or a framework's error page, which is only ever read for a
// message. A longer body is not read on: it counts as one without a usable JSON object, so a
// success status gives "Resposta inválida do servidor." and an error status its own message.
inline constexpr qsizetype MAX_REPLY_BYTES = 64 * 1024;

// The PBX's codec short names to the engine's codec identifiers; exact, case-sensitive.
std::optional<QString> map_codec(const QString& pbx_name);
// The PBX's DTMF mode names to the configuration's modes; empty for an unknown name.
QString map_dtmf(const QString& pbx_name);

// Blanks, one "https://" then one "http://" prefix, and trailing "/" removed.
QString normalise_host(const QString& text);

// Where the web side listens: a normalised server text split into its host and its port
// ("pbx:8443", "[2001:db8::1]:8443"); 443 when the text names none. An IPv6 literal keeps its
// brackets in `domain` (SIP URIs need them) and loses them in `host` (sockets do not take them).
struct WebServer {
    QString domain;
    QString host;
    int port = DEFAULT_WEB_PORT;
};
WebServer split_web_server(const QString& normalised);

// {"username": "…", "password": "…"}: ", " and ": " as separators, every non-ASCII character
// as a \u escape, so the body is plain ASCII.
QByteArray request_body(const QString& username, const QString& password);

// The user-facing text for an HTTP status of 400 or more.
QString _extract_error_message(int status, const QByteArray& body);

// One answer read in full: exactly one of `result` and `error` is set.
struct ReplyOutcome {
    std::optional<ProvisioningResult> result;
    QString error;
};
ReplyOutcome parse_reply(int status, const QByteArray& body, const WebServer& server);

} // namespace provisioning
} // namespace nivo

Q_DECLARE_METATYPE(nivo::ProvisioningResult)
