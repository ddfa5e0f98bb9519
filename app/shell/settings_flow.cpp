#include "app/shell/settings_flow.h"

#include "app/engine/host/sip_worker.h"
#include "app/screens/settings_screen.h"
#include "app/store/config_store.h"

namespace nivo {

namespace {

QString error_text(const QString& message) {
    return QStringLiteral("Erro: ") + message;
}

} // namespace

SettingsFlow::SettingsFlow(SettingsScreen* screen, SipWorker* worker, ConfigStore* store)
    : QObject(screen), _screen(screen), _worker(worker), _store(store) {
    connect(_worker, &SipWorker::registration_state_changed, _screen,
            &SettingsScreen::show_registration);
    connect(_worker, &SipWorker::error_occurred, _screen, [this](const QString& message) {
        _screen->show_status(QStringLiteral("error"), message);
    });
    connect(_worker, &SipWorker::audio_devices_ready, _screen, &SettingsScreen::show_audio_devices);
    connect(_worker, &SipWorker::codecs_ready, _screen, &SettingsScreen::show_codecs);
    connect(_screen, &SettingsScreen::audio_devices_chosen, _worker, &SipWorker::set_audio_devices);
    connect(_screen, &SettingsScreen::connect_requested, this, &SettingsFlow::_connect);
    connect(_screen, &SettingsScreen::disconnect_requested, _worker,
            &SipWorker::disconnect_account);
    connect(_screen, &SettingsScreen::save_requested, this, &SettingsFlow::_save);
    connect(_screen, &SettingsScreen::remove_requested, this, &SettingsFlow::_remove);
}

bool SettingsFlow::_file_unreadable() const {
    return _store->problem() && _store->problem()->source() == ConfigError::Source::File;
}

void SettingsFlow::open() {
    _screen->show_config(_store->config(), _store->secrets_known());
    _worker->list_audio_devices();
    _worker->list_codecs();
    _screen->show_registration(_worker->last_registration());
    // An unreadable file outweighs the registration: the user must see why the form is blank.
    if (_file_unreadable()) {
        _screen->show_status(QStringLiteral("error"), error_text(_store->problem()->message()));
        return;
    }
    if (_store->secrets_known())
        return;
    // Served with the record as it is when they come: one opened again meanwhile, or for
    // another user, shows that record's.
    _store->with_secrets(_screen, [this](const std::optional<PabxConfig>& whole) {
        if (whole) {
            _screen->show_secrets(whole->password, whole->nivo_token);
            return;
        }
        const std::optional<ConfigError>& problem = _store->problem();
        _screen->show_status(QStringLiteral("error"),
                             error_text(problem ? problem->message() : QString()));
    });
}

void SettingsFlow::_show_failure(const QString& message) {
    _screen->show_registration(_worker->last_registration());
    _screen->show_status(QStringLiteral("error"), error_text(message));
}

void SettingsFlow::_connect() {
    if (const std::optional<ConfigError> refused =
            _store->update([this](PabxConfig& cfg) { cfg = _screen->edited_config(cfg); })) {
        _show_failure(refused->message());
        return;
    }
    // What the user typed is the stored secret now; what was left blank, the stored one,
    // which may still be on its way.
    if (_store->secrets_known())
        _screen->show_secrets(_store->config().password, _store->config().nivo_token);
    _store->with_secrets(_screen, [this](const std::optional<PabxConfig>& whole) {
        if (whole)
            _worker->connect_account(*whole);
    });
}

// Devices, codecs and DTMF apply at once; the account itself only on the next connect.
void SettingsFlow::_save() {
    if (const std::optional<ConfigError> refused =
            _store->update([this](PabxConfig& cfg) { cfg = _screen->edited_config(cfg); })) {
        _screen->show_status(QStringLiteral("error"), error_text(refused->message()));
        return;
    }
    const PabxConfig& cfg = _store->config();
    if (_store->secrets_known())
        _screen->show_secrets(cfg.password, cfg.nivo_token);
    _worker->set_audio_devices(cfg.audio_input, cfg.audio_output);
    _worker->set_codecs(cfg.codecs);
    _worker->set_dtmf_mode(cfg.dtmf_mode);
    _screen->show_saved();
}

void SettingsFlow::_remove() {
    _worker->disconnect_account();
    const std::optional<ConfigError> refused = _store->clear();
    _screen->show_config(_store->config(), _store->secrets_known());
    if (refused) {
        // Part of it may be gone already; the user stays here to read what was left behind.
        _screen->show_status(QStringLiteral("error"), error_text(refused->message()));
        return;
    }
    _screen->reset_devices();
    emit removed();
}

} // namespace nivo
