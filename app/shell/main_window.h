#pragma once

#include "app/desktop/command_line.h"
#include "app/engine/host/engine_restart.h"
#include "app/engine/host/registration.h"
#include "app/shell/call_book.h"
#include "app/store/config.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QSystemTrayIcon;
class QCloseEvent;
class QTimer;
class QWidget;

namespace nivo {

class AboutScreen;
class BlfPanel;
class FocusRing;
class Tray;
class BlfWorker;
class CallController;
class CallNotification;
class CallScreen;
class ConfigStore;
class ConsultScreen;
class DialScreen;
class DtmfScreen;
class EngineSupervisor;
class EngineWatchdog;
class HistoryScreen;
class IncomingScreen;
class NetworkWatch;
class ProvisionScreen;
class ProvisioningWorker;
struct ProvisioningResult;
class SettingsFlow;
class SettingsScreen;
class SipWorker;
class SoundPlayer;
class StatusDot;
class WaitingBeepPlayer;
class TransferScreen;

// The one top-level window and the controller of the whole program: it owns the screens, the
// tray icon and the window's sizes, and turns the engine's reports into what the user sees.
// It drives the engine it is given, which stays its caller's, and starts that engine's process
// again whenever it dies or is found wedged.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // The configuration is `store`'s, which stays its caller's; without one the window reads
    // the configuration into a store of its own.
    explicit MainWindow(SipWorker* worker, QWidget* parent = nullptr);
    MainWindow(SipWorker* worker, ConfigStore* store, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Quit step the entry runs: the presence feed ends before the engine does.
    void _stop_blf();
    // Quit step: asks the engine to hang up, unregister and stop, and waits for it until the
    // deadline; then kills it. False when even that did not end it.
    bool _stop_engine(QDeadlineTimer deadline);

    // A sip:, sips:, tel: or callto: link the user opened: the window comes forward and the
    // number waits in the dial field for "Ligar"; a link never places a call by itself. The
    // dial screen takes it at once when it is showing, and otherwise when the user gets back to
    // it, so that a call, a form or a transfer in progress is left as it is. Anything that is
    // no such link only brings the window forward.
    void open_link(const QString& link);
    // A request from the desktop: a later start's command line, a shortcut, the session bus
    // (app/desktop/command_line.h); and the line a later start sent, read as one.
    void handle_request(const Request& request);
    void handle_remote_line(const QString& line);

    // Started with the desktop session: the window stays hidden and the tray icon, the engine
    // and the rest come at once, as after a first frame. Without a tray to come back from,
    // the window shows after all.
    void start_in_tray();

    // Loads the ringtone, ringback and waiting beep, which the first frame does not need and the
    // first call should not wait for.
    void prepare_sounds();
    // The engine the window drives, and the configuration it shows.
    SipWorker* worker() const { return _worker; }
    ConfigStore* config_store() const { return _store; }
    // How often calls the history's database refused are written again (tests: sooner).
    void set_history_retry_ms(int ms);
    // How long a dead engine process waits to be started again (tests: shorter waits).
    void set_restart_backoff(const RestartBackoff& backoff);
    EngineWatchdog* engine_watchdog() const;
    // Tells when the registration needs making again (network back, machine awake).
    NetworkWatch* network_watch() const;

    // Screens, for the flows and the tests. The first frame needs only the screen it shows;
    // each other one is built, wired and added to the stack the first time it is asked for,
    // and all are right after the first frame, so none makes the user wait later.
    ProvisionScreen* provision_screen();
    DialScreen* dial_screen();
    CallScreen* call_screen();
    IncomingScreen* incoming_screen();
    DtmfScreen* dtmf_screen();
    TransferScreen* transfer_screen();
    ConsultScreen* consult_screen();
    HistoryScreen* history_screen();
    AboutScreen* about_screen();
    SettingsScreen* settings_screen();
    // The extension panel beside the column, hidden until opened; built like the screens.
    BlfPanel* blf_panel();
    // Where the keyboard focus is shown.
    FocusRing* focus_ring() const { return _focus_ring; }

    // What the window knows of one call.
    using CallEntry = CallBook::Entry;

    // Read-only views for tests and the tray.
    QStackedWidget* stack() const { return _stack; }
    StatusDot* status_dot() const { return _status_dot; }
    QString status_text() const;
    QString extension_text() const;
    // Set up once the first frame is on screen; asking for it sets it up at once.
    QSystemTrayIcon* tray();
    // Calls missed since the user last opened Recentes; the tray icon carries it as a badge.
    int missed_call_count() const;
    QPushButton* blf_button() const { return _blf_toggle_btn; }
    QPushButton* settings_button() const { return _settings_btn; }
    QPushButton* about_button() const { return _about_btn; }
    // "Não perturbe" in the header, and whether it is on.
    QPushButton* do_not_disturb_button() const { return _dnd_btn; }
    bool do_not_disturb() const;
    bool settings_sized() const { return _settings_sized; }
    const BlfWorker* blf_worker() const { return _blf_worker.get(); }
    // The calls, with no widget in them (call_controller.h).
    CallController* call_controller() const { return _calls; }
    const std::map<int, CallEntry>& calls() const;
    std::optional<int> active_call_id() const;
    std::optional<int> incoming_call_id() const;
    const std::set<int>& held_call_ids() const;
    const QTimer* call_timer() const { return _call_timer; }
    const SoundPlayer& ringtone() const;
    const SoundPlayer& ringback() const;
    const WaitingBeepPlayer& waiting_beep() const;
    // The desktop's notification for the ringing call.
    CallNotification* call_notification() const;

signals:
    // The window's first frame is on screen: what it did not need may start now (the engine).
    void first_frame_shown();
    // A new engine process was started in place of one that died or was wedged, and asked to
    // connect the saved account.
    void engine_restarted();
    // A notification was handed to the tray, with the words it shows.
    void tray_notified(const QString& title, const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build_header(QWidget* header);
    void _build_status_strip(QWidget* strip);
    void _after_first_frame();
    void _wire_navigation();
    void _add_screen(QWidget* screen);
    void _build_all_screens();
    void _wire_settings_screen();
    void _refresh_configured_state();
    void _auto_connect();
    void _start_blf_if_enabled();
    void _on_registration_state_changed(const Registration& reg);
    void _show_status(const QString& dot_state, const QString& text);
    void _update_tray_tooltip();
    void _notify(const QString& title, const QString& text, int timeout_ms);
    void _set_missed_calls(int count);
    void _announce_call(const QString& text);
    void _update_header_buttons();
    void _set_settings_size(bool active);
    void _fit_settings_height();
    void _open_settings();
    void _on_settings_back();
    void _on_about_clicked();
    void _on_about_back();
    void _on_history_requested();
    void _on_history_clear_requested();
    void _on_history_redial_requested(const QString& number);
    void _on_config_changed();
    void _show_from_tray();
    void _show_link_number();
    void _on_config_problem();
    void _show_refused_save(const ConfigError& refused);
    bool _config_unreadable() const;

    // Provisioning and certificate trust (main_window_provision.cpp)
    void _on_provision_requested(const QString& server, const QString& user,
                                 const QString& password);
    void _on_provision_succeeded(const ProvisioningResult& result);
    void _on_provision_failed(const QString& message);
    void _on_provision_cert_untrusted(const QString& fingerprint);
    bool _ask_trust_certificate(const QString& fingerprint);
    bool _save_tls_fingerprint(const QString& fingerprint);

    // Presence feed and extension panel (main_window_blf.cpp)
    void _refresh_blf(bool restart_if_changed);
    void _apply_blf(const PabxConfig& cfg, bool restart_if_changed);
    void _on_blf_cert_untrusted(const QString& fingerprint);
    void _toggle_blf_panel();
    void _on_blf_ramal_clicked(const QString& extension);
    void _on_blf_pickup(const QString& extension);

    // The engine's reports, its loss and its restart (main_window_engine.cpp)
    void _wire_engine();
    void _end_calls_of_lost_engine();

    // Desk-phone features and control from the desktop (main_window_desk.cpp)
    void _wire_do_not_disturb();
    void _set_do_not_disturb(bool on);
    void _show_do_not_disturb(bool on);

    // Calls the history's database refused, written again later (main_window_history.cpp)
    void _wire_history();
    void _on_unsaved_history(int unsaved);

    // The call's audio: devices, quality, a muted talker (main_window_audio.cpp)
    void _wire_audio();
    void _show_strip_notice(const QString& text, int shown_ms);
    void _clear_strip_notice();

    // The calls on screen (main_window_calls.cpp)
    void _wire_calls();
    void _on_call_requested(const QString& number);
    void show_incoming_call(const QString& number, const QString& name = QString());
    void _come_forward_without_focus();
    void _on_incoming_accepted();
    void _on_incoming_rejected();
    void _on_hangup_clicked();
    void _on_hold_toggled(bool held);
    void _on_mute_toggled(bool muted);
    void _on_dtmf_digit_sent(const QString& digit);
    void _on_blind_transfer_requested(const QString& target);
    void _on_assisted_transfer_requested(const QString& target);
    void _on_consult_complete();
    void _on_consult_cancel();
    void _show_call_end(const CallBook::Ended& ended);
    void _go_to_dial();
    void _tick_call_timer();
    void _refresh_call_screen();
    void _show_call_or_dial();
    // The native window made anew: marked as not wanting the keyboard (a call coming up over
    // what the user types in) or as an ordinary one again.
    void _remake_native_window(bool without_focus);

    SipWorker* _worker;
    // The configuration's owner: the caller's, or the window's own.
    ConfigStore* _store = nullptr;
    std::unique_ptr<ConfigStore> _own_store;
    // Keeps an engine process running under the window.
    EngineSupervisor* _supervisor = nullptr;
    // The login of the latest provisioning request, in memory only, for the one repeat after
    // the user trusted the server's certificate.
    struct ProvisionRequest {
        QString server;
        QString user;
        QString password;
    };
    std::optional<ProvisionRequest> _last_provision_request;
    std::unique_ptr<ProvisioningWorker> _provisioning_worker;
    // The calls: what they are, their sounds, their notification (call_controller.h).
    CallController* _calls = nullptr;
    QTimer* _call_timer = nullptr;
    // The native window was last made for a call to come up without the keyboard.
    bool _made_without_focus = false;
    // What a call has to say in the status strip for a while (a lossy connection, a device
    // that is not there), over what the registration says, which comes back after it.
    QString _strip_notice;
    QString _strip_dot = QStringLiteral("unregistered");
    QString _strip_text = QStringLiteral("Desconectado");
    QTimer* _strip_notice_timer = nullptr;
    // Writes the calls the history's database refused, while there are any; the user was told
    // of this outage.
    QTimer* _history_retry = nullptr;
    bool _history_told = false;
    bool _blf_available = false;
    // What the running presence client was started with; a change of any of it restarts it.
    struct BlfParams {
        QString server;
        QString token;
        QString fingerprint;
        int web_port = 443;
        bool operator==(const BlfParams& o) const {
            return server == o.server && token == o.token && fingerprint == o.fingerprint &&
                   web_port == o.web_port;
        }
    };
    std::optional<BlfParams> _blf_params;
    std::unique_ptr<BlfWorker> _blf_worker;
    QPointer<QWidget> _about_return;
    QPointer<QWidget> _settings_return;
    bool _settings_sized = false;
    Tray* _tray = nullptr;
    bool _tray_notice_shown = false;
    bool _first_frame_done = false;
    // Why the configuration could not be read, shown in the status strip until it can be.
    QString _config_problem;

    QPushButton* _blf_toggle_btn = nullptr;
    QPushButton* _settings_btn = nullptr;
    QPushButton* _dnd_btn = nullptr;
    QPushButton* _about_btn = nullptr;
    StatusDot* _status_dot = nullptr;
    QLabel* _status_label = nullptr;
    QLabel* _extension_label = nullptr;
    QStackedWidget* _stack = nullptr;
    QWidget* _softphone_column = nullptr;
    // The screens built so far (see provision_screen() and the others).
    ProvisionScreen* _not_configured = nullptr;
    DialScreen* _dial_screen = nullptr;
    CallScreen* _call_screen = nullptr;
    IncomingScreen* _incoming_screen = nullptr;
    DtmfScreen* _dtmf_screen = nullptr;
    TransferScreen* _transfer_screen = nullptr;
    ConsultScreen* _consult_screen = nullptr;
    HistoryScreen* _history_screen = nullptr;
    AboutScreen* _about_screen = nullptr;
    SettingsScreen* _settings_screen = nullptr;
    SettingsFlow* _settings_flow = nullptr; // what the settings page's buttons do
    BlfPanel* _blf_panel = nullptr;
    FocusRing* _focus_ring = nullptr;
    QHBoxLayout* _panel_row = nullptr;
    // The number of the latest link opened, until the dial screen shows it.
    std::optional<QString> _link_number;
};

} // namespace nivo
