// The PBX's provisioning answer is outside input: whatever arrives, the parser must neither
// crash nor hang, and must hand back either a complete account or a message, never half of one.
//
// Input: "<status>\n<server text>\n<body>". The status line's digits give the HTTP status (a
// number outside 100..599 is folded into it); the server text is what the user typed as the
// PBX's address, cut at the next newline or MAX_SERVER bytes; the body is everything after it.
// Text lines keep the seed corpus readable and editable by hand.

#include "app/server/provisioning_reply.h"
#include "app/server/text_limits.h"

#include "fuzz_check.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace {

namespace prov = nivo::provisioning;

constexpr qsizetype MAX_SERVER = 256;

// The PBX's codec names; every one of them must stay known to the parser.
constexpr const char* PBX_CODECS[] = {"alaw", "ulaw",  "g722",    "gsm",     "opus",
                                      "ilbc", "speex", "speex16", "speex32", "g729"};

const QStringList& codec_ids() {
    static const QStringList ids = [] {
        QStringList list;
        for (const char* name : PBX_CODECS) {
            const std::optional<QString> id = prov::map_codec(QString::fromLatin1(name));
            expect(id && !id->isEmpty(), "a codec name of the PBX maps to an identifier");
            list << *id;
        }
        return list;
    }();
    return ids;
}

bool is_dtmf_mode(const QString& mode) {
    return mode.isEmpty() || mode == QLatin1String("rfc2833") || mode == QLatin1String("info") ||
           mode == QLatin1String("inband");
}

bool is_web_port(int port) {
    return port >= 1 && port <= 65535;
}

bool is_ascii_digits(const QString& text) {
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

struct Input {
    int status = 0;
    QByteArray server;
    QByteArray body;
};

int status_of(const QByteArray& line) {
    int n = 0;
    for (const char c : line)
        if (c >= '0' && c <= '9')
            n = (n * 10 + (c - '0')) % 100000;
    return n >= 100 && n <= 599 ? n : 100 + n % 500;
}

Input split_input(const QByteArray& data) {
    Input in;
    const qsizetype status_end = data.indexOf('\n');
    in.status = status_of(status_end < 0 ? data : data.left(status_end));
    if (status_end < 0)
        return in;
    const QByteArray rest = data.mid(status_end + 1);
    qsizetype server_end = rest.indexOf('\n');
    if (server_end < 0 || server_end > MAX_SERVER)
        server_end = qMin(rest.size(), MAX_SERVER);
    in.server = rest.left(server_end);
    const bool at_newline = server_end < rest.size() && rest.at(server_end) == '\n';
    in.body = rest.mid(at_newline ? server_end + 1 : server_end);
    return in;
}

// Every code unit, lone surrogates included, so the escaping sees all of UTF-16.
QString utf16_of(const QByteArray& bytes) {
    QString text;
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(bytes.at(i));
        const auto hi = static_cast<unsigned char>(bytes.at(i + 1));
        text.append(QChar(static_cast<char16_t>(lo | (hi << 8))));
    }
    return text;
}

// The user's text is cut into a host and a port with nothing lost or invented on the way.
prov::WebServer check_server(const QString& typed) {
    const QString normalised = prov::normalise_host(typed);
    expect(!normalised.endsWith(QLatin1Char('/')), "no trailing slash survives normalising");
    expect(typed.trimmed().contains(normalised), "the normalised text comes from the typed one");

    const prov::WebServer server = prov::split_web_server(normalised);
    expect(is_web_port(server.port), "the web port is 1..65535");
    expect(normalised.startsWith(server.domain), "the domain begins the text");
    if (server.host != server.domain)
        expect(server.domain == QLatin1Char('[') + server.host + QLatin1Char(']'),
               "only an IPv6 literal's brackets tell the domain from the host");
    const QString tail = normalised.mid(server.domain.size());
    if (tail.isEmpty()) {
        expect(server.port == nivo::DEFAULT_WEB_PORT, "a text naming no port gives 443");
    } else {
        const QString digits = tail.mid(1);
        expect(tail.startsWith(QLatin1Char(':')) && !digits.isEmpty() && digits.size() <= 5 &&
                   is_ascii_digits(digits) && digits.toInt() == server.port,
               "what follows the domain is the port");
    }
    return server;
}

// Non-empty text credentials of a usable length in the body, when it has both; read apart
// from the parser.
std::optional<std::pair<QString, QString>> credentials_in(const QByteArray& body) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject sip = doc.object().value(QLatin1String("sip")).toObject();
    const QJsonValue user = sip.value(QLatin1String("username"));
    const QJsonValue secret = sip.value(QLatin1String("secret"));
    if (!user.isString() || !secret.isString() || user.toString().isEmpty() ||
        secret.toString().isEmpty() || user.toString().size() > nivo::limits::SIP_USER_CHARS ||
        secret.toString().size() > nivo::limits::SIP_SECRET_CHARS)
        return std::nullopt;
    return std::make_pair(user.toString(), secret.toString());
}

void check_reply(int status, const QByteArray& body, const prov::WebServer& server) {
    const prov::ReplyOutcome out = prov::parse_reply(status, body, server);
    expect(out.result.has_value() == out.error.isEmpty(),
           "exactly one of result and error is set, and an error is never empty");
    expect(out.error.size() <= nivo::limits::SERVER_MESSAGE_CHARS,
           "a message fits under the form, whatever the server wrote");
    if (status >= 400) {
        expect(!out.result, "an HTTP error gives no account");
        expect(out.error == prov::_extract_error_message(status, body),
               "an HTTP error shows the server's message or the status's own");
        return;
    }
    const std::optional<std::pair<QString, QString>> credentials = credentials_in(body);
    expect(out.result.has_value() == credentials.has_value(),
           "an answer is taken exactly when it holds text credentials");
    if (!out.result)
        return;
    const nivo::ProvisioningResult& r = *out.result;
    expect(r.sip_extension == credentials->first && r.sip_password == credentials->second,
           "the account carries the answer's credentials");
    expect(!r.sip_extension.isEmpty() && !r.sip_password.isEmpty(), "no empty credential");
    expect(r.domain == server.domain, "the SIP domain is the web server's");
    expect(r.web_port == server.port, "the web port is the one asked");
    expect(r.port >= 1 && r.port <= 65535, "the SIP port is 1..65535");
    expect(is_web_port(r.web_port), "the web port is 1..65535");
    for (const QString& codec : r.codecs)
        expect(codec_ids().contains(codec), "every codec is one the engine knows");
    expect(r.codecs.size() <= codec_ids().size(), "no longer codec list than there are codecs");
    expect(r.sip_exten.size() <= nivo::limits::EXTENSION_CHARS, "an extension is short");
    expect(r.sip_nome.size() <= nivo::limits::NAME_CHARS && !r.sip_nome.contains(QLatin1Char('\n')),
           "a name is one line");
    expect(r.nivo_token.size() <= nivo::limits::TOKEN_CHARS, "a token is bounded");
    expect(is_dtmf_mode(r.dtmf_mode), "the DTMF mode is one the configuration knows");
}

// What goes to the PBX is plain ASCII and reads back as the very same two texts.
void check_request_body(const QString& username, const QString& password) {
    const QByteArray body = prov::request_body(username, password);
    for (const char c : body)
        expect(c >= 0x20 && c < 0x7f, "the request body is printable ASCII");
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    expect(err.error == QJsonParseError::NoError && doc.isObject(), "the request body is JSON");
    const QJsonObject o = doc.object();
    expect(o.size() == 2, "the request body holds two members");
    const QJsonValue user = o.value(QLatin1String("username"));
    const QJsonValue pass = o.value(QLatin1String("password"));
    expect(user.isString() && user.toString() == username, "the user name reads back");
    expect(pass.isString() && pass.toString() == password, "the password reads back");
}

void check_names(const QString& name) {
    if (const std::optional<QString> id = prov::map_codec(name))
        expect(codec_ids().contains(*id), "a mapped codec is one the engine knows");
    expect(is_dtmf_mode(prov::map_dtmf(name)), "a mapped DTMF mode is one the configuration knows");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy, as the network hands the parser: sized, owned and terminated.
    const Input in =
        split_input(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    const QString typed = QString::fromUtf8(in.server);
    const prov::WebServer server = check_server(typed);
    check_reply(in.status, in.body, server);
    check_request_body(typed, utf16_of(in.body));
    check_names(typed);
    return 0;
}
