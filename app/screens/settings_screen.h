#pragma once

#include "app/engine/host/registration.h"
#include "app/engine/wire/engine_reports.h"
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

// Manual configuration: the SIP account, the NIVO token, audio devices, DTMF, SRTP and the
// codecs with their order. A passive form: it shows the record, the secrets, the devices, the
// codecs and the registration it is given, and says what the user wants (connect, save,
// remove, another device); the shell carries that out (SettingsFlow) and tells it how it went.
class SettingsScreen : public QWidget {
    Q_OBJECT

public:
    explicit SettingsScreen(QWidget* parent = nullptr);

    // The saved record, in every field; unsaved edits are dropped. With `secrets_known` false
    // the password and token fields are blank until show_secrets() fills them.
    void show_config(const PabxConfig& cfg, bool secrets_known);
    // The stored secrets: the fields the user has not typed in since show_config() take them.
    void show_secrets(const QString& password, const QString& token);
    // The form's record: `base` (the saved one) with what the form holds. While the secrets
    // are not known, the secret fields the user has not typed in are left as `base` has them.
    PabxConfig edited_config(const PabxConfig& base) const;
    // The engine's lists, as they come (also when a device is plugged in or out).
    void show_audio_devices(const QStringList& inputs, const QStringList& outputs);
    void show_codecs(const nivo::CodecPriorities& codecs);
    // The registration: the status row and what the toggle does.
    void show_registration(const Registration& reg);
    // A line in the status row of its own: an error (state "error"), or what is under way.
    void show_status(const QString& state, const QString& text);
    // "Salvo ✓" on the save button for a moment.
    void show_saved();
    // The devices back to the system's defaults, as the engine is told (the configuration is
    // gone).
    void reset_devices();
    // How many pixels the content is taller than what the page shows; 0 when it fits.
    int scroll_overflow() const;
    // Whether the softphone starts with the desktop session, as the desktop's autostart entry
    // says; sets the box without a toggled signal.
    void set_autostart(bool on);

signals:
    // The toggle: connect with the edited record, or end the registration that is up or under
    // way.
    void connect_requested();
    void disconnect_requested();
    void save_requested();
    // The user confirmed removing everything.
    void remove_requested();
    // A device was picked: it takes effect at once, saved or not.
    void audio_devices_chosen(const QString& input, const QString& output);
    // The user ticked or cleared "Iniciar com o sistema".
    void autostart_toggled(bool on);
    void back_requested();
    // The codec list has taken its final height; sent on the event loop's next pass.
    void content_height_changed();

private:
    void _on_transport_changed();
    void _update_srtp_availability();
    void _on_audio_device_changed();
    QPair<QString, QString> _current_audio_devices() const;
    void _fit_codec_list();
    void _move_codec(int delta);
    QStringList _current_codecs() const;
    void _on_toggle_clicked();
    void _on_remove_clicked();
    void _set_toggle_text(const QString& text);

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
    // What the toggle does now: the last registration shown was up or under way.
    bool _toggle_disconnects = false;
    bool _password_edited = false;
    bool _token_edited = false;
};

} // namespace nivo
