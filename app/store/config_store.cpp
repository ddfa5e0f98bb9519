#include "app/store/config_store.h"

#include "app/store/keyring.h"

#include <QFileInfo>
#include <QFileSystemWatcher>

namespace nivo {

namespace {

const QString SERVICE = QLatin1String(KEYRING_SERVICE);

QString token_account(const QString& username) {
    return QStringLiteral("nivo_token:") + username;
}

// The file's part of a record: what config_file_text() writes.
bool same_file_part(const PabxConfig& a, const PabxConfig& b) {
    return config_file_text(a) == config_file_text(b);
}

// The secrets a record holds, as the credential store keeps them: by user.
struct Secrets {
    QString username;
    QString password;
    QString token;
    bool operator==(const Secrets& o) const {
        return username == o.username && password == o.password && token == o.token;
    }
};

Secrets secrets_of(const PabxConfig& cfg) {
    return Secrets{cfg.username, cfg.password, cfg.nivo_token};
}

// Writes `next`'s secrets where they differ from `before`'s, as the store keeps them: the
// password under the user name (an empty one is left alone, since the store's is what the
// registrar knows), the token under its own name (removed when empty). Throws ConfigError.
void write_secrets(const Secrets& before, const Secrets& next) {
    if (next.username.isEmpty())
        return;
    const bool moved = next.username != before.username;
    if (!next.password.isEmpty() && (moved || next.password != before.password))
        keyring::write_secret(SERVICE, next.username, next.password);
    if (moved || next.token != before.token) {
        if (!next.token.isEmpty())
            keyring::write_secret(SERVICE, token_account(next.username), next.token);
        else if (!keyring::delete_secret(SERVICE, token_account(next.username)))
            throw ConfigError(ConfigError::Source::Keyring,
                              QStringLiteral("Cofre de senhas recusou apagar: %1")
                                  .arg(token_account(next.username)));
    }
}

} // namespace

ConfigStore::ConfigStore(QObject* parent) : QObject(parent) {}

ConfigStore::~ConfigStore() = default;

void ConfigStore::load() {
    try {
        _config = load_config_file();
    } catch (const ConfigError& e) {
        _set_problem(e);
        return;
    }
    _set_problem(std::nullopt);
    _secrets_known = _config.username.isEmpty();
    if (!_secrets_known)
        _fetch_secrets();
}

void ConfigStore::watch() {
    if (_watcher)
        return;
    const QString path = _config_path();
    _watcher = new QFileSystemWatcher(this);
    // The folder too: a save renames a new file over the old one, which ends a watch on the
    // file itself, and a file made by hand appears in the folder first.
    _watcher->addPath(QFileInfo(path).absolutePath());
    if (QFileInfo::exists(path))
        _watcher->addPath(path);
    connect(_watcher, &QFileSystemWatcher::fileChanged, this, &ConfigStore::_on_file_changed);
    connect(_watcher, &QFileSystemWatcher::directoryChanged, this, &ConfigStore::_on_file_changed);
}

void ConfigStore::_on_file_changed() {
    const QString path = _config_path();
    if (QFileInfo::exists(path) && !_watcher->files().contains(path))
        _watcher->addPath(path);
    PabxConfig read;
    try {
        read = load_config_file();
    } catch (const ConfigError& e) {
        // What was read before stays the record; the user hears why the file is not taken.
        _set_problem(e);
        return;
    }
    const bool was_unreadable = _problem && _problem->source() == ConfigError::Source::File;
    if (was_unreadable)
        _set_problem(std::nullopt);
    // Our own saves come back here too: nothing new in them.
    if (same_file_part(read, _config))
        return;
    const bool same_user = read.username == _config.username;
    read.password = same_user ? _config.password : QString();
    read.nivo_token = same_user ? _config.nivo_token : QString();
    _config = read;
    if (!same_user) {
        _secrets_known = _config.username.isEmpty();
        if (!_secrets_known)
            _fetch_secrets();
    }
    emit changed();
}

void ConfigStore::_fetch_secrets() {
    const QString username = _config.username;
    keyring::read_secrets_async(
        SERVICE, {username, token_account(username)}, this,
        [this, username](const QStringList& secrets, const QString& error) {
            // An answer for a user that is no longer the record's, or for secrets that an
            // update has set meanwhile, is stale.
            if (_secrets_known || _config.username != username)
                return;
            if (!error.isEmpty()) {
                _set_problem(ConfigError(ConfigError::Source::Keyring, error));
                _run_waiting();
                return;
            }
            _config.password = secrets.value(0);
            _config.nivo_token = secrets.value(1);
            _secrets_known = true;
            if (_problem && _problem->source() == ConfigError::Source::Keyring)
                _set_problem(std::nullopt);
            _run_waiting();
            emit changed();
        });
}

void ConfigStore::with_secrets(QObject* context, Whole done) {
    if (_secrets_known) {
        done(_config);
        return;
    }
    _waiting.push_back(Waiting{context, std::move(done)});
    // A credential store that failed before is asked again: it may be there now.
    if (_problem && _problem->source() == ConfigError::Source::Keyring)
        _fetch_secrets();
}

void ConfigStore::_run_waiting() {
    std::vector<Waiting> waiting;
    waiting.swap(_waiting);
    const std::optional<PabxConfig> whole =
        _secrets_known ? std::optional<PabxConfig>(_config) : std::nullopt;
    for (const Waiting& w : waiting)
        if (w.context)
            w.done(whole);
}

std::optional<ConfigError> ConfigStore::update(const std::function<void(PabxConfig&)>& edit) {
    // A file that could not be read is never written over with a record made without it: it
    // is read again first, and refused while it still cannot be.
    if (_problem && _problem->source() == ConfigError::Source::File) {
        load();
        if (_problem && _problem->source() == ConfigError::Source::File)
            return _problem;
    }
    PabxConfig next = _config;
    edit(next);
    const Secrets before = secrets_of(_config);
    Secrets wanted = secrets_of(next);
    // While the credential store has not answered, the record's secrets are blank, not empty:
    // an edit that leaves them blank leaves the stored ones alone.
    const bool touches_secrets =
        !wanted.username.isEmpty() &&
        (_secrets_known ? !(wanted == before)
                        : !wanted.password.isEmpty() || !wanted.token.isEmpty());
    const bool file_differs = !same_file_part(next, _config) || !QFileInfo::exists(_config_path());
    if (!touches_secrets && !file_differs)
        return std::nullopt;
    try {
        if (touches_secrets) {
            // What the store holds for that user now: what a failure puts back.
            Secrets prior{wanted.username, QString(), QString()};
            if (_secrets_known && before.username == wanted.username) {
                prior = before;
            } else {
                prior.password = keyring::read_secret(SERVICE, wanted.username);
                prior.token = keyring::read_secret(SERVICE, token_account(wanted.username));
            }
            if (!_secrets_known && before.username == wanted.username) {
                if (wanted.password.isEmpty())
                    wanted.password = prior.password;
                if (wanted.token.isEmpty())
                    wanted.token = prior.token;
            }
            const auto put_back = [&] {
                try {
                    write_secrets(wanted, prior);
                } catch (const ConfigError&) {
                    // The first failure is the one the user hears of.
                }
            };
            try {
                write_secrets(prior, wanted);
            } catch (const ConfigError&) {
                put_back();
                throw;
            }
            next.password = wanted.password;
            next.nivo_token = wanted.token;
            if (file_differs) {
                try {
                    save_config_file(next);
                } catch (const ConfigError&) {
                    put_back();
                    throw;
                }
            }
        } else {
            save_config_file(next);
        }
    } catch (const ConfigError& e) {
        return e;
    }
    const bool user_changed = next.username != _config.username;
    _config = next;
    if (touches_secrets)
        _secrets_known = true;
    else if (user_changed)
        _secrets_known = _config.username.isEmpty();
    if (!_secrets_known)
        _fetch_secrets();
    if (_problem && _problem->source() == ConfigError::Source::File)
        _set_problem(std::nullopt);
    emit changed();
    return std::nullopt;
}

std::optional<ConfigError> ConfigStore::clear() {
    std::optional<ConfigError> failure;
    try {
        clear_config();
    } catch (const ConfigError& e) {
        failure = e;
    }
    // Whatever is left, the record is the defaults now: the file is gone, or what could not
    // be removed is named for the user.
    _config = PabxConfig{};
    _secrets_known = true;
    _set_problem(std::nullopt);
    emit changed();
    return failure;
}

void ConfigStore::_set_problem(std::optional<ConfigError> problem) {
    const bool had = _problem.has_value();
    const QString before = had ? _problem->message() : QString();
    _problem = std::move(problem);
    if (had != _problem.has_value() || (had && before != _problem->message()))
        emit problem_changed();
}

} // namespace nivo
