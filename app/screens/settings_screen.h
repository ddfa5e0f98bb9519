#pragma once

#include "app/engine/host/sip_worker.h"
#include "app/store/config.h"

#include <QPair>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QScrollArea;
class QSpinBox;

namespace nivo {

class ConfigStore;

// Manual configuration: the SIP account, the NIVO token, audio devices, DTMF, SRTP and the
// codecs with their order; from here the user also connects, saves and removes everything.
// The page reaches the engine only through its queued commands and signals, so nothing here
// waits for the engine; the status row follows the engine's registration reports all the time.
class SettingsScreen : public QWidget {
    Q_OBJECT

public:
    SettingsScreen(SipWorker* worker, ConfigStore* store, QWidget* parent = nullptr);

    // Reloads the form from the saved configuration and asks the engine for fresh device and
    // codec lists; called every time the page is opened, so unsaved edits are dropped.
    void refresh();
    // How many pixels the content is taller than what the page shows; 0 when it fits.
    int scroll_overflow() const;
    // Whether the softphone starts with the desktop session, as the desktop's autostart entry
    // says; sets the box without a toggled signal.
    void set_autostart(bool on);

signals:
    // The user ticked or cleared "Iniciar com o sistema".
    void autostart_toggled(bool on);
    void back_requested();
    // The configuration file has just been written or removed.
    void config_saved();
    // The codec list has taken its final height; sent on the event loop's next pass.
    void content_height_changed();

private:
    QString _load_saved_config();
    void _apply_secrets(const std::optional<PabxConfig>& cfg);
    void _on_transport_changed();
    void _update_srtp_availability();
    void _on_audio_devices_ready(const QStringList& inputs, const QStringList& outputs);
    void _on_audio_device_changed();
    QPair<QString, QString> _current_audio_devices() const;
    void _on_codecs_ready(const nivo::CodecPriorities& codecs);
    void _fit_codec_list();
    void _move_codec(int delta);
    QStringList _current_codecs() const;
    std::optional<PabxConfig> _current_config();
    bool _save(const PabxConfig& cfg);
    void _on_toggle_clicked();
    void _on_save_clicked();
    void _on_remove_clicked();
    void _on_registration_state_changed(const Registration& reg);
    void _on_error(const QString& message);
    void _set_status(const QString& state, const QString& text);
    void _set_toggle_text(const QString& text);

    SipWorker* _worker;
    ConfigStore* _store;

    QScrollArea* _scroll = nullptr;
    QLineEdit* _server = nullptr;
    QSpinBox* _port = nullptr;
    QComboBox* _transport = nullptr;
    QLineEdit* _username = nullptr;
    QLineEdit* _password = nullptr;
    QLineEdit* _token = nullptr;
    QCheckBox* _blf = nullptr;
    QComboBox* _audio_input = nullptr;
    QComboBox* _audio_output = nullptr;
    QComboBox* _ring_device = nullptr;
    QCheckBox* _autostart = nullptr;
    QCheckBox* _intercom = nullptr;
    QLineEdit* _pickup_code = nullptr;
    QComboBox* _dtmf = nullptr;
    QCheckBox* _srtp = nullptr;
    QListWidget* _codecs = nullptr;
    QLabel* _status_dot = nullptr;
    QLabel* _status_text = nullptr;
    QPushButton* _toggle_btn = nullptr;
    QPushButton* _save_btn = nullptr;

    QString _pending_audio_input;
    QString _pending_audio_output;
    QString _pending_ring_device;
    QStringList _pending_codecs;

    // The secrets come from the credential store after the rest of the form; a field the user
    // has typed in since the load keeps what was typed.
    bool _secrets_pending = false;
    bool _password_edited = false;
    bool _token_edited = false;
};

} // namespace nivo
