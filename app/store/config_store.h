#pragma once

#include "app/store/config.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QFileSystemWatcher;

namespace nivo {

// The one owner of the configuration: the file and the two secrets in the credential store.
// It reads the file once, asks the credential store for the secrets once (without waiting:
// they arrive a moment later), and hands out the current record; every change goes through
// update(), which writes what changed and only then takes it in. Everyone else asks it or
// listens to changed().
//
// The file is watched once watch() was called: a change made by hand (or by another copy of
// the program) is read in and announced like any other.
class ConfigStore : public QObject {
    Q_OBJECT
public:
    explicit ConfigStore(QObject* parent = nullptr);
    ~ConfigStore() override;

    // Reads the file, and the secrets after it. Called once at start; again only to force a
    // new read.
    void load();
    // From now on a change of the file on disk is read in (the program calls this once its
    // window is on screen: the watch costs a start nothing then).
    void watch();

    // The current record. Its secrets are empty until secrets_known().
    const PabxConfig& config() const { return _config; }
    // The credential store has answered for the current user (or there is none).
    bool secrets_known() const { return _secrets_known; }
    // An account is set up: a server and a user name.
    bool configured() const { return !_config.server.isEmpty() && !_config.username.isEmpty(); }

    // Why the configuration cannot be read now, if it cannot: the file, or the credential
    // store; the record is then the last one read (the defaults at first).
    const std::optional<ConfigError>& problem() const { return _problem; }

    // Runs `done` with the whole record once the secrets are known: at once when they are,
    // otherwise when the credential store answers (with nothing, when it could not be
    // reached). Nothing runs once `context` is gone.
    using Whole = std::function<void(const std::optional<PabxConfig>& cfg)>;
    void with_secrets(QObject* context, Whole done);

    // Changes the record: `edit` is applied to a copy, what it changed is written (the file
    // atomically, each secret that differs), and only then does the record change. A write
    // that fails leaves the record, the file and the secrets as they were, and the error says
    // why. A record that did not change writes nothing.
    std::optional<ConfigError> update(const std::function<void(PabxConfig&)>& edit);
    // Removes the file and both secrets; the record goes back to the defaults. A secret the
    // credential store refused to remove is named in the error (the file is gone then).
    std::optional<ConfigError> clear();

signals:
    // The record changed: by update(), clear(), a new read of the file, or the secrets' arrival.
    void changed();
    // problem() changed: it appeared, or went away.
    void problem_changed();

private:
    void _fetch_secrets();
    void _on_file_changed();
    void _set_problem(std::optional<ConfigError> problem);
    void _run_waiting();

    PabxConfig _config;
    bool _secrets_known = false;
    std::optional<ConfigError> _problem;
    // A new fetch of the secrets makes the answers of earlier ones stale.
    quint64 _fetch = 0;
    QFileSystemWatcher* _watcher = nullptr;
    struct Waiting {
        QPointer<QObject> context;
        Whole done;
    };
    std::vector<Waiting> _waiting;
};

} // namespace nivo
