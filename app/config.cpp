/*
 * Keeps one set of phone settings in two places: plain options in a JSON file, the password and
 * the token in the keyring under names built from the username. Loading therefore reads the file
 * first and asks the keyring only once a username is known. Saving commits the file before it
 * touches the secrets, while clearing deletes the secrets before the file that names their
 * account. Nothing is cached between calls, and trouble with the file reaches the caller as a
 * ConfigError.
 */
#include "app/config.h"

#include "app/json_text.h"
#include "app/keyring.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace nivo {

namespace {

// Keeps the token's keyring entry apart from the password's, which sits under the bare username:
// for "ana" the two are "nivo_token:ana" and "ana". With another prefix, tokens already stored
// would no longer be found.
const QString TOKEN_ACCOUNT_PREFIX = QStringLiteral("nivo_token:");

QString token_account(const QString& username) {
    return TOKEN_ACCOUNT_PREFIX + username;
}

QByteArray json_bool(bool b) {
    return b ? "true" : "false";
}

// A missing key and a value of another type both give the fallback, so one odd member does not
// stop the whole file from loading.
QString string_member(const QJsonObject& o, const char* key, const QString& fallback = {}) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : fallback;
}

// Strict about the type: 1 or "true" in the file counts as absent and gives the fallback.
bool bool_member(const QJsonObject& o, const char* key, bool fallback) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isBool() ? v.toBool() : fallback;
}

// The file part of the record; secrets stay empty here.
PabxConfig parse_file(const QByteArray& text, const QString& path) {
    QJsonParseError err{};
    // An empty file is a parse error too and throws, unlike a missing file, which
    // load_config_file() turns into defaults.
    const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    if (err.error != QJsonParseError::NoError)
        throw ConfigError(ConfigError::Source::File,
                          QStringLiteral("Arquivo de configuração inválido (%1): %2")
                              .arg(path, err.errorString()));
    // A top-level array parses without error, so it has to be turned away separately.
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
    // A number that is not whole, such as 5060.5, makes toInt() return the default already in cfg.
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
        // The order in the file is kept, and entries that are not strings are skipped.
        for (const QJsonValue& c : codecs.toArray())
            if (c.isString())
                cfg.codecs << c.toString();
    }
    cfg.dtmf_mode = string_member(o, "dtmf_mode", cfg.dtmf_mode);
    cfg.srtp_mandatory = bool_member(o, "srtp_mandatory", cfg.srtp_mandatory);
    const QJsonValue web_port = o.value(QLatin1String("web_port"));
    if (web_port.isDouble()) {
        // Zero lies outside the accepted range, so a fraction such as 443.5 fails the check below
        // just as 70000 does, and the default stays.
        const int p = web_port.toInt(0);
        if (p >= 1 && p <= 65535)
            cfg.web_port = p;
    }
    return cfg;
}

} // namespace

// The message is held as UTF-8, so what() must be decoded as such for its accents to survive.
ConfigError::ConfigError(Source source, const QString& message)
    : std::runtime_error(message.toStdString()), _source(source) {}

// Secrets count as well: a changed password alone makes two configurations differ. A new field has
// to be added here, or changes to it go unnoticed.
bool PabxConfig::operator==(const PabxConfig& o) const {
    return server == o.server && port == o.port && transport == o.transport &&
           username == o.username && password == o.password && audio_input == o.audio_input &&
           audio_output == o.audio_output && sip_exten == o.sip_exten && sip_nome == o.sip_nome &&
           nivo_token == o.nivo_token && blf_enabled == o.blf_enabled &&
           tls_fingerprint == o.tls_fingerprint && codecs == o.codecs && dtmf_mode == o.dtmf_mode &&
           srtp_mandatory == o.srtp_mandatory && web_port == o.web_port;
}

QString _config_path() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                        QLatin1Char('/') + QLatin1String(APP_NAME);
    // Runs on loads as well as saves; it succeeds when the folder already exists.
    QDir().mkpath(dir);
    return dir + QStringLiteral("/config.json");
}

// Built by hand because QJsonObject would sort the keys; this way order and layout stay fixed. The
// password and the token are left out on purpose, so a new secret field must not be added here.
QByteArray config_file_text(const PabxConfig& cfg) {
    QByteArray out = "{\n";
    // The value goes in as it is, so it must already be JSON text. Exactly one call, the final
    // one, passes last, since JSON allows no trailing comma.
    auto member = [&out](const char* key, const QByteArray& value, bool last = false) {
        out += "  \"";
        out += key;
        out += "\": ";
        out += value;
        out += last ? "\n" : ",\n";
    };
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
    QByteArray codecs = "[]";
    if (!cfg.codecs.isEmpty()) {
        codecs = "[\n";
        for (qsizetype i = 0; i < cfg.codecs.size(); ++i) {
            codecs += "    " + str(cfg.codecs.at(i));
            // With two codecs, i = 0 gives 1 < 2 and a comma, i = 1 gives 2 < 2, false, and only
            // the line break.
            codecs += i + 1 < cfg.codecs.size() ? ",\n" : "\n";
        }
        codecs += "  ]";
    }
    member("codecs", codecs);
    member("dtmf_mode", str(cfg.dtmf_mode));
    // Standard set-ups keep the file exactly as it always was.
    const bool has_web_port = cfg.web_port != 443;
    // With port 443 this member closes the object; with 8443 it takes a comma and web_port closes
    // it. A member added after these must take over the last flag.
    member("srtp_mandatory", json_bool(cfg.srtp_mandatory), !has_web_port);
    if (has_web_port)
        member("web_port", QByteArray::number(cfg.web_port), true);
    out += "}";
    return out;
}

PabxConfig load_config_file() {
    const QString path = _config_path();
    QFile file(path);
    if (!file.exists())
        return PabxConfig{};
    if (!file.open(QIODevice::ReadOnly))
        throw ConfigError(
            ConfigError::Source::File,
            QStringLiteral("Não foi possível ler %1: %2").arg(path, file.errorString()));
    return parse_file(file.readAll(), path);
}

PabxConfig load_config() {
    PabxConfig cfg = load_config_file();
    if (!cfg.username.isEmpty()) {
        const QString service = QLatin1String(KEYRING_SERVICE);
        cfg.password = keyring::read_secret(service, cfg.username);
        cfg.nivo_token = keyring::read_secret(service, token_account(cfg.username));
    }
    return cfg;
}

// With no username, done runs before this function returns; otherwise it runs from the keyring's
// callback. Callers must cope with both.
void load_secrets_async(const PabxConfig& file_part, QObject* context, ConfigDone done) {
    if (file_part.username.isEmpty()) {
        done(file_part, QString());
        return;
    }
    keyring::read_secrets_async(
        QLatin1String(KEYRING_SERVICE), {file_part.username, token_account(file_part.username)},
        context, [file_part, done](const QStringList& secrets, const QString& error) {
            if (!error.isEmpty()) {
                // No configuration is passed on, rather than one with empty secrets: saving that
                // one would delete the stored token.
                done(std::nullopt, error);
                return;
            }
            PabxConfig cfg = file_part;
            // Positions follow the order of the accounts requested above; value() gives an empty
            // string if the list is shorter.
            cfg.password = secrets.value(0);
            cfg.nivo_token = secrets.value(1);
            done(cfg, QString());
        });
}

void save_config(const PabxConfig& cfg) {
    const QString path = _config_path();
    // Written beside the old file and renamed over it, so a crash or a full disk never leaves
    // a half-written configuration behind.
    QSaveFile file(path);
    // Commit does the rename and also reports earlier write errors; until it succeeds the old file
    // stays in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(config_file_text(cfg)) < 0 || !file.commit())
        throw ConfigError(
            ConfigError::Source::File,
            QStringLiteral("Não foi possível gravar %1: %2").arg(path, file.errorString()));

    if (cfg.username.isEmpty())
        return;
    const QString service = QLatin1String(KEYRING_SERVICE);
    // An empty password leaves the stored one alone, whereas an empty token deletes its entry.
    if (!cfg.password.isEmpty())
        keyring::write_secret(service, cfg.username, cfg.password);
    if (!cfg.nivo_token.isEmpty())
        keyring::write_secret(service, token_account(cfg.username), cfg.nivo_token);
    else
        keyring::delete_secret(service, token_account(cfg.username));
}

void clear_config() {
    // The username has to be read before the file goes, as it names the keyring entries to delete.
    const PabxConfig cfg = load_config();
    QStringList refused;
    if (!cfg.username.isEmpty()) {
        const QString service = QLatin1String(KEYRING_SERVICE);
        // Both are tried whatever the first one did.
        for (const QString& account : {cfg.username, token_account(cfg.username)})
            if (!keyring::delete_secret(service, account))
                refused << account;
    }
    const QString path = _config_path();
    QFile file(path);
    // A file that does not exist counts as cleared. The file is removed even when the keyring
    // refused, which is reported only afterwards.
    if (file.exists() && !file.remove())
        throw ConfigError(
            ConfigError::Source::File,
            QStringLiteral("Não foi possível apagar %1: %2").arg(path, file.errorString()));
    // A secret left behind while the user was told everything is gone would be worse than
    // the message.
    if (!refused.isEmpty())
        throw ConfigError(ConfigError::Source::Keyring,
                          QStringLiteral("Cofre de senhas recusou apagar: %1")
                              .arg(refused.join(QStringLiteral(", "))));
}

} // namespace nivo
