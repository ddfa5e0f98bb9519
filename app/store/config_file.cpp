/*
 * Converts between a PabxConfig and its JSON text. parse_config_file is strict about the whole
 * (size, syntax, an object at the top) and throws ConfigError, but lenient about single members:
 * one that is missing or of the wrong type leaves the default from PabxConfig. config_file_text
 * relies on this when it leaves members out, so both functions have to agree on names and
 * defaults. Neither touches password or nivo_token.
 */
#include "app/store/config.h"

#include "app/base/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <utility>
#include <vector>

// The configuration file's text, both ways. Kept apart from the file and the credential store
// so that it can be read and fuzzed on its own.

namespace nivo {

namespace {

QByteArray json_bool(bool b) {
    return b ? "true" : "false";
}

// A missing key yields an undefined value, which is not a string either, so absence and a wrong
// type both end in the fallback.
QString string_member(const QJsonObject& o, const char* key, const QString& fallback = {}) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : fallback;
}

bool bool_member(const QJsonObject& o, const char* key, bool fallback) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isBool() ? v.toBool() : fallback;
}

} // namespace

// The message is held as UTF-8 in the base class, and message() decodes it from there, so accents
// survive.
ConfigError::ConfigError(Source source, const QString& message)
    : std::runtime_error(message.toStdString()), _source(source) {}

// Compares every field, the two secrets included. A field added to the struct has to be added here
// too, or records differing only in it would count as equal.
bool PabxConfig::operator==(const PabxConfig& o) const {
    return server == o.server && port == o.port && transport == o.transport &&
           username == o.username && password == o.password && audio_input == o.audio_input &&
           audio_output == o.audio_output && sip_exten == o.sip_exten && sip_nome == o.sip_nome &&
           nivo_token == o.nivo_token && blf_enabled == o.blf_enabled &&
           tls_fingerprint == o.tls_fingerprint && codecs == o.codecs && dtmf_mode == o.dtmf_mode &&
           srtp_mandatory == o.srtp_mandatory && web_port == o.web_port &&
           ring_device == o.ring_device && do_not_disturb == o.do_not_disturb &&
           auto_answer_intercom == o.auto_answer_intercom && pickup_code == o.pickup_code;
}

PabxConfig parse_config_file(const QByteArray& text, const QString& path) {
    // Exactly 65536 bytes still pass. load_config_file reads at most one byte more, so a longer
    // file arrives here as 65537 bytes and is refused before any parsing.
    if (text.size() > MAX_CONFIG_BYTES)
        throw ConfigError(ConfigError::Source::File,
                          QStringLiteral("Arquivo de configuração inválido (%1): mais de %2 KiB")
                              .arg(path)
                              .arg(MAX_CONFIG_BYTES / 1024));
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    if (err.error != QJsonParseError::NoError)
        throw ConfigError(ConfigError::Source::File,
                          QStringLiteral("Arquivo de configuração inválido (%1): %2")
                              .arg(path, err.errorString()));
    if (!doc.isObject())
        throw ConfigError(
            ConfigError::Source::File,
            QStringLiteral("Arquivo de configuração inválido (%1): não é um objeto JSON")
                .arg(path));
    const QJsonObject o = doc.object();
    PabxConfig cfg;
    cfg.username = string_member(o, "username");
    cfg.server = string_member(o, "server");
    const QJsonValue port = o.value(QLatin1String("port"));
    // toInt gives its argument back for a number that is not whole, so 5060.5 leaves the default,
    // as does the string "5061", which is no JSON number.
    if (port.isDouble())
        cfg.port = port.toInt(cfg.port);
    cfg.transport = string_member(o, "transport", cfg.transport);
    cfg.audio_input = string_member(o, "audio_input");
    cfg.audio_output = string_member(o, "audio_output");
    cfg.sip_exten = string_member(o, "sip_exten");
    cfg.sip_nome = string_member(o, "sip_nome");
    cfg.blf_enabled = bool_member(o, "blf_enabled", cfg.blf_enabled);
    cfg.tls_fingerprint = string_member(o, "tls_fingerprint");
    const QJsonValue codecs = o.value(QLatin1String("codecs"));
    if (codecs.isArray()) {
        // Entries that are not strings are skipped one by one; the others keep their order, and
        // duplicates stay.
        for (const QJsonValue& c : codecs.toArray())
            if (c.isString())
                cfg.codecs << c.toString();
    }
    cfg.dtmf_mode = string_member(o, "dtmf_mode", cfg.dtmf_mode);
    cfg.srtp_mandatory = bool_member(o, "srtp_mandatory", cfg.srtp_mandatory);
    const QJsonValue web_port = o.value(QLatin1String("web_port"));
    if (web_port.isDouble()) {
        // Zero stands for "not a whole number" and falls outside the range checked next, so 80.5,
        // 0 and 70000 all leave 443, while 8443 is taken.
        const int p = web_port.toInt(0);
        if (p >= 1 && p <= 65535)
            cfg.web_port = p;
    }
    cfg.ring_device = string_member(o, "ring_device");
    cfg.do_not_disturb = bool_member(o, "do_not_disturb", cfg.do_not_disturb);
    cfg.auto_answer_intercom = bool_member(o, "auto_answer_intercom", cfg.auto_answer_intercom);
    // A code must be something to dial; an empty one is the usual one.
    const QString pickup = string_member(o, "pickup_code").trimmed();
    if (!pickup.isEmpty())
        cfg.pickup_code = pickup;
    return cfg;
}

QByteArray config_file_text(const PabxConfig& cfg) {
    QByteArray out = "{\n";
    // JSON allows no comma after the final member, so the caller has to say which one is last.
    auto member = [&out](const char* key, const QByteArray& value, bool last = false) {
        out += "  \"";
        out += key;
        out += "\": ";
        out += value;
        out += last ? "\n" : ",\n";
    };
    // Quotes and escapes come from append_json_string, so text values have to pass through here,
    // while numbers, booleans and the codec array go to member ready-made.
    auto str = [](const QString& s) {
        QByteArray b;
        append_json_string(b, s);
        return b;
    };
    member("server", str(cfg.server));
    member("port", QByteArray::number(cfg.port));
    member("transport", str(cfg.transport));
    member("username", str(cfg.username));
    member("audio_input", str(cfg.audio_input));
    member("audio_output", str(cfg.audio_output));
    member("sip_exten", str(cfg.sip_exten));
    member("sip_nome", str(cfg.sip_nome));
    member("blf_enabled", json_bool(cfg.blf_enabled));
    member("tls_fingerprint", str(cfg.tls_fingerprint));
    // An empty list stays on one line as []; otherwise each codec gets its own line, indented by
    // four spaces, with a comma after all but the last.
    QByteArray codecs = "[]";
    if (!cfg.codecs.isEmpty()) {
        codecs = "[\n";
        for (qsizetype i = 0; i < cfg.codecs.size(); ++i) {
            codecs += "    " + str(cfg.codecs.at(i));
            codecs += i + 1 < cfg.codecs.size() ? ",\n" : "\n";
        }
        codecs += "  ]";
    }
    member("codecs", codecs);
    member("dtmf_mode", str(cfg.dtmf_mode));
    // What later versions added is written only where it differs from its default, so that
    // the files of standard set-ups stay exactly as they always were.
    std::vector<std::pair<const char*, QByteArray>> optional;
    // A value left out is read back as the default in PabxConfig, so the 443 here has to match the
    // one there.
    if (cfg.web_port != 443)
        optional.emplace_back("web_port", QByteArray::number(cfg.web_port));
    if (!cfg.ring_device.isEmpty())
        optional.emplace_back("ring_device", str(cfg.ring_device));
    if (cfg.do_not_disturb)
        optional.emplace_back("do_not_disturb", json_bool(true));
    if (cfg.auto_answer_intercom)
        optional.emplace_back("auto_answer_intercom", json_bool(true));
    if (cfg.pickup_code != PabxConfig().pickup_code)
        optional.emplace_back("pickup_code", str(cfg.pickup_code));
    // The last of the fixed members, so its comma depends on what was collected above. With
    // web_port 8443 and do_not_disturb on, this line and web_port get a comma and do_not_disturb
    // closes the list; with nothing collected, this line closes it.
    member("srtp_mandatory", json_bool(cfg.srtp_mandatory), optional.empty());
    for (std::size_t i = 0; i < optional.size(); ++i)
        member(optional[i].first, optional[i].second, i + 1 == optional.size());
    out += "}";
    return out;
}

} // namespace nivo
