#include "app/store/config.h"

#include "app/store/keyring.h"
#include "app/store/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <sys/stat.h>

namespace nivo {

namespace {

// Keeps the token's entry apart from the password's, which is filed under the bare username: user
// "200" has the accounts "200" and "nivo_token:200".
const QString TOKEN_ACCOUNT_PREFIX = QStringLiteral("nivo_token:");

QString token_account(const QString& username) {
    return TOKEN_ACCOUNT_PREFIX + username;
}

} // namespace

namespace {

QString config_dir() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QLatin1Char('/') + QLatin1String(APP_NAME);
}

} // namespace

QString _config_path() {
    const QString dir = config_dir();
    store::make_private_dir(dir, false);
    return dir + QStringLiteral("/config.json");
}

PabxConfig load_config_file() {
    const QString path = _config_path();
    const QFileInfo info(path);
    if (!info.exists())
        return PabxConfig{};
    // Read only what a configuration can be: opening a pipe would wait for a writer, and
    // reading a device such as /dev/zero would never end.
    if (!info.isFile())
        throw ConfigError(
            ConfigError::Source::File,
            QStringLiteral("Não foi possível ler %1: não é um arquivo comum").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ConfigError(
            ConfigError::Source::File,
            QStringLiteral("Não foi possível ler %1: %2").arg(path, file.errorString()));
    // One byte past the limit tells a file that is too long from one that just fits.
    return parse_config_file(file.read(MAX_CONFIG_BYTES + 1), path);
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

void load_secrets_async(const PabxConfig& file_part, QObject* context, ConfigDone done) {
    if (file_part.username.isEmpty()) {
        // With no username there is nothing to look up, so `done` runs here, before this function
        // returns; the caller must be ready for it by then.
        done(file_part, QString());
        return;
    }
    keyring::read_secrets_async(
        QLatin1String(KEYRING_SERVICE), {file_part.username, token_account(file_part.username)},
        context, [file_part, done](const QStringList& secrets, const QString& error) {
            if (!error.isEmpty()) {
                done(std::nullopt, error);
                return;
            }
            PabxConfig cfg = file_part;
            // Same order as the accounts requested above, password then token; value() gives an
            // empty string if the list is shorter.
            cfg.password = secrets.value(0);
            cfg.nivo_token = secrets.value(1);
            done(cfg, QString());
        });
}

void save_config_file(const PabxConfig& cfg) {
    store::make_private_dir(config_dir(), true);
    const QString path = _config_path();
    // Written beside the old file and renamed over it, so a crash or a full disk never leaves
    // a half-written configuration behind. The new file is private before it holds anything:
    // left to QSaveFile, it would take the old file's mode whole, open to others as earlier
    // versions wrote it. The user's own bits of it stay (a file made read-only stays so).
    struct stat old_file = {};
    const mode_t mode = ::stat(QFile::encodeName(path).constData(), &old_file) == 0 &&
                                (old_file.st_mode & 0700) != 0
                            ? old_file.st_mode & 0700
                            : store::PRIVATE_FILE_MODE;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || ::fchmod(file.handle(), mode) != 0 ||
        file.write(config_file_text(cfg)) < 0 || !file.commit())
        throw ConfigError(
            ConfigError::Source::Unsaved,
            QStringLiteral("Não foi possível gravar %1: %2").arg(path, file.errorString()));
}

void save_config(const PabxConfig& cfg) {
    save_config_file(cfg);

    if (cfg.username.isEmpty())
        return;
    const QString service = QLatin1String(KEYRING_SERVICE);
    if (!cfg.password.isEmpty())
        keyring::write_secret(service, cfg.username, cfg.password);
    if (!cfg.nivo_token.isEmpty())
        keyring::write_secret(service, token_account(cfg.username), cfg.nivo_token);
    else
        keyring::delete_secret(service, token_account(cfg.username));
}

void clear_config() {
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
    if (file.exists() && !file.remove())
        throw ConfigError(
            ConfigError::Source::Unsaved,
            QStringLiteral("Não foi possível apagar %1: %2").arg(path, file.errorString()));
    // A secret left behind while the user was told everything is gone would be worse than
    // the message.
    if (!refused.isEmpty())
        throw ConfigError(ConfigError::Source::Keyring,
                          QStringLiteral("Cofre de senhas recusou apagar: %1")
                              .arg(refused.join(QStringLiteral(", "))));
}

} // namespace nivo
