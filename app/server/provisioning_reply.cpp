/*
 * Turns provisioning text into data and back, with no network access and no state kept between
 * calls. A server text goes through normalise_host and then split_web_server; the resulting
 * WebServer is handed to parse_reply, which takes the domain and web port from it and not from the
 * answer. parse_reply passes a status of 400 or more to _extract_error_message and reads the rest
 * as a JSON object. In that object the SIP user name and password are indispensable, while other
 * members fall back to a default or an empty text when missing or of the wrong type.
 */
#include "app/server/provisioning_reply.h"

#include "app/base/json_text.h"
#include "app/server/text_limits.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>

namespace nivo::provisioning {

namespace {

struct NamePair {
    const char* pbx;
    const char* ours;
};

// A name is compared whole, so "speex16" cannot match the "speex" row. The number of rows also
// sets MAX_CODECS: a new row raises the cap in parse_reply by one.
constexpr NamePair CODEC_MAP[] = {
    {"alaw", "PCMA/8000/1"},   {"ulaw", "PCMU/8000/1"},      {"g722", "G722/16000/1"},
    {"gsm", "GSM/8000/1"},     {"opus", "opus/48000/2"},     {"ilbc", "iLBC/8000/1"},
    {"speex", "speex/8000/1"}, {"speex16", "speex/16000/1"}, {"speex32", "speex/32000/1"},
    {"g729", "G729/8000/1"},
};

// Several names may lead to one mode: "rfc4733", "rfc2833" and "auto" all give "rfc2833".
constexpr NamePair DTMF_MAP[] = {
    {"rfc4733", "rfc2833"}, {"rfc2833", "rfc2833"}, {"auto", "rfc2833"},
    {"info", "info"},       {"sipinfo", "info"},    {"inband", "inband"},
};

const QString INVALID_REPLY = QStringLiteral("Resposta inválida do servidor.");
// Each of the PBX's codecs once; a longer list only repeats them.
constexpr qsizetype MAX_CODECS = sizeof CODEC_MAP / sizeof CODEC_MAP[0];
const QString WEBRTC_TEXT =
    QStringLiteral("Este ramal está com WebRTC habilitado e não pode ser usado no softphone. "
                   "Desabilite o WebRTC do ramal no NIVO ou use outro ramal.");

// Largest integer a JSON number carries exactly.
constexpr double MAX_EXACT = 9007199254740992.0;

// Nothing is rounded: 5060.0 gives 5060, while 5060.5 and the text "5060" give nothing.
std::optional<qint64> whole_number(const QJsonValue& v) {
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // The range is checked before the cast because converting a double that does not fit a qint64
    // is undefined behaviour.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > MAX_EXACT)
        return std::nullopt;
    return static_cast<qint64>(d);
}

// A member that must be text; any other type counts as absent.
QString text_member(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// A member that is only shown to the user: a whole number (an extension written as 201) reads
// as its digits; any other type counts as absent.
QString display_member(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isString())
        return v.toString();
    if (const std::optional<qint64> n = whole_number(v))
        return QString::number(*n);
    return QString();
}

// Absent, null and anything that is not an object count as an empty object.
QJsonObject object_member(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isObject() ? v.toObject() : QJsonObject();
}

// The SIP port: a whole number, or a text of digits, from 1 to 65535; anything else (0 included)
// means the server gave none.
int sip_port(const QJsonObject& servidor) {
    const QJsonValue v = servidor.value(QLatin1String("porta"));
    std::optional<qint64> port = whole_number(v);
    if (!port && v.isString()) {
        bool ok = false;
        // Blanks around the digits are tolerated: " 5061 " gives 5061, "5061a" leaves the port
        // unset.
        const int n = v.toString().trimmed().toInt(&ok);
        if (ok)
            port = n;
    }
    // The range is tested while the number still has 64 bits. Narrowed first, 4294972356 would
    // wrap to 5060 and pass for a real port.
    if (!port || *port < 1 || *port > 65535)
        return DEFAULT_SIP_PORT;
    return static_cast<int>(*port);
}

// Tells whether an error member says anything. Null, false, 0 and empty texts, arrays or objects
// do not, so {"detail": "", "message": "x"} goes on to "message".
bool truthy(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return false;
    case QJsonValue::Bool:
        return v.toBool();
    case QJsonValue::Double:
        return v.toDouble() != 0.0;
    case QJsonValue::String:
        return !v.toString().isEmpty();
    case QJsonValue::Array:
        return !v.toArray().isEmpty();
    case QJsonValue::Object:
        return !v.toObject().isEmpty();
    }
    return false;
}

// An array at the top level is valid JSON but gives nothing here, as does an empty body.
std::optional<QJsonObject> json_object(const QByteArray& body) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

} // namespace

std::optional<QString> map_codec(const QString& pbx_name) {
    for (const NamePair& pair : CODEC_MAP)
        if (pbx_name == QLatin1String(pair.pbx))
            return QString::fromLatin1(pair.ours);
    return std::nullopt;
}

QString map_dtmf(const QString& pbx_name) {
    for (const NamePair& pair : DTMF_MAP)
        if (pbx_name == QLatin1String(pair.pbx))
            return QString::fromLatin1(pair.ours);
    return QString();
}

QString normalise_host(const QString& text) {
    QString host = text.trimmed();
    for (const QLatin1String prefix : {QLatin1String("https://"), QLatin1String("http://")})
        if (host.startsWith(prefix))
            host.remove(0, prefix.size());
    while (host.endsWith(QLatin1Char('/')))
        host.chop(1);
    return host;
}

// `server` starts as the fallback, the whole text as domain and host with port 443, and each early
// return hands it back unchanged. Its members are overwritten once the checks have passed, so
// "pbx:99999" stays whole and keeps 443.
WebServer split_web_server(const QString& normalised) {
    WebServer server{normalised, normalised, DEFAULT_WEB_PORT};
    auto port_of = [](const QString& digits) -> std::optional<int> {
        // Five digits at most keep toInt within an int. The digit test refuses signs and blanks,
        // which toInt by itself would accept.
        if (digits.isEmpty() || digits.size() > 5)
            return std::nullopt;
        for (const QChar c : digits)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        const int port = digits.toInt();
        if (port < 1 || port > 65535)
            return std::nullopt;
        return port;
    };
    // Brackets are handled first because the colons inside them separate no port. For
    // "[2001:db8::1]:8443" `close` is 12, so `rest` is ":8443", the domain is the first 13
    // characters and the host the 11 between the brackets.
    if (normalised.startsWith(QLatin1Char('['))) {
        const qsizetype close = normalised.indexOf(QLatin1Char(']'));
        if (close < 0)
            return server;
        const QString rest = normalised.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return server;
            const std::optional<int> port = port_of(rest.mid(1));
            if (!port)
                return server;
            server.port = *port;
        }
        server.domain = normalised.left(close + 1);
        server.host = normalised.mid(1, close - 1);
        return server;
    }
    // One colon only: a bare IPv6 literal has several and names no port.
    if (normalised.count(QLatin1Char(':')) != 1)
        return server;
    const qsizetype colon = normalised.indexOf(QLatin1Char(':'));
    const std::optional<int> port = port_of(normalised.mid(colon + 1));
    if (!port)
        return server;
    server.domain = server.host = normalised.left(colon);
    server.port = *port;
    return server;
}

QByteArray request_body(const QString& username, const QString& password) {
    // The literals put no quotes around the values; append_json_string has to supply them along
    // with the escapes.
    QByteArray body = "{\"username\": ";
    append_json_string(body, username);
    body += ", \"password\": ";
    append_json_string(body, password);
    body += "}";
    return body;
}

// The first key with a truthy value decides, and the server's own text wins over the status. A
// body that is not a JSON object, such as an HTML page, goes straight to the status texts.
QString _extract_error_message(int status, const QByteArray& body) {
    if (const std::optional<QJsonObject> o = json_object(body)) {
        for (const char* key : {"detail", "message", "error"}) {
            const QJsonValue v = o->value(QLatin1String(key));
            if (!truthy(v))
                continue;
            if (v.isString()) {
                const QString text = v.toString();
                // Searched before the text is shortened, so a mention past the 500th character
                // still counts.
                if (text.contains(QLatin1String("webrtc"), Qt::CaseInsensitive))
                    return WEBRTC_TEXT;
                return limits::one_line(text, limits::SERVER_MESSAGE_CHARS);
            }
            // A truthy value that is not text ends the search, and later keys are not tried: with
            // status 422, a list in "detail" gives "HTTP 422" even if "message" holds a text.
            break;
        }
    }
    if (status == 400 || status == 401 || status == 403)
        return QStringLiteral("Credenciais inválidas.");
    if (status == 404)
        return QStringLiteral(
            "Endpoint de provisionamento não encontrado — NIVO desatualizado? Use a configuração "
            "manual.");
    if (status >= 500)
        return QStringLiteral("Erro no servidor.");
    return QStringLiteral("HTTP %1").arg(status);
}

ReplyOutcome parse_reply(int status, const QByteArray& body, const WebServer& server) {
    ReplyOutcome out;
    // Tested before the body is parsed, so an error answer needs no valid JSON to get a message.
    // Any status below 400 is read as an answer.
    if (status >= 400) {
        out.error = _extract_error_message(status, body);
        return out;
    }
    // The parser takes the bytes as UTF-8 and refuses anything that is not.
    const std::optional<QJsonObject> top = json_object(body);
    if (!top) {
        out.error = INVALID_REPLY;
        return out;
    }
    // A missing "sip" becomes an empty object, whose empty credentials are refused below.
    const QJsonValue sip_value = top->value(QLatin1String("sip"));
    const QJsonObject sip = sip_value.isObject() ? sip_value.toObject() : QJsonObject();
    // The credentials must be text: a number may already have lost leading zeros on the way,
    // and an account registered under a guessed name fails later in a way nobody can read.
    ProvisioningResult r;
    r.sip_extension = text_member(sip, "username");
    r.sip_password = text_member(sip, "secret");
    // Never cut: a shortened credential is somebody else's, or nobody's.
    if (r.sip_extension.isEmpty() || r.sip_password.isEmpty() ||
        r.sip_extension.size() > limits::SIP_USER_CHARS ||
        r.sip_password.size() > limits::SIP_SECRET_CHARS) {
        out.error = INVALID_REPLY;
        return out;
    }
    r.domain = server.domain;
    r.web_port = server.port;
    const QJsonObject extensao = object_member(*top, "extensao");
    // An extension of 33 characters becomes empty, whereas a name that is too long is cut and ends
    // in "…".
    r.sip_exten = limits::within(display_member(extensao, "exten"), limits::EXTENSION_CHARS);
    r.sip_nome = limits::one_line(display_member(extensao, "nome"), limits::NAME_CHARS);
    r.nivo_token = limits::within(text_member(*top, "token"), limits::TOKEN_CHARS);
    r.port = sip_port(object_member(*top, "servidor"));
    const QJsonValue codecs = sip.value(QLatin1String("codecs"));
    if (codecs.isArray()) {
        for (const QJsonValue& c : codecs.toArray()) {
            // The cap counts accepted codecs, not entries read: unknown names are skipped without
            // using a place. The server's order and its duplicates are kept, so twelve times
            // "alaw" gives ten entries.
            if (r.codecs.size() == MAX_CODECS)
                break;
            if (c.isString())
                if (const std::optional<QString> id = map_codec(c.toString()))
                    r.codecs << *id;
        }
    }
    r.dtmf_mode = map_dtmf(text_member(sip, "dtmf_mode"));
    // `result` is set last, after the refusals, so an outcome with an error never carries a
    // partial account.
    out.result = r;
    return out;
}

} // namespace nivo::provisioning
