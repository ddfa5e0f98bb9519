#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QSystemTrayIcon;
class QCloseEvent;
class QWidget;

namespace nivo {

class AboutScreen;
class CallScreen;
class ConsultScreen;
class DialScreen;
class DtmfScreen;
class HistoryScreen;
class IncomingScreen;
class ProvisionScreen;
class SettingsScreen;
class SipWorker;
class StatusDot;
class TransferScreen;
struct PabxConfig;

// The one top-level window and the controller of the whole program: it owns the screens, the
// tray icon and the window's sizes, and turns the engine's reports into what the user sees.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(SipWorker* worker, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Quit steps the entry runs; the BLF feed arrives in a later version and has nothing to stop.
    void _stop_blf();

    // Screens, public so the flows and the tests can reach them.
    DialScreen* dial_screen = nullptr;
    CallScreen* call_screen = nullptr;
    IncomingScreen* incoming_screen = nullptr;
    DtmfScreen* dtmf_screen = nullptr;
    TransferScreen* transfer_screen = nullptr;
    ConsultScreen* consult_screen = nullptr;
    HistoryScreen* history_screen = nullptr;
    AboutScreen* about_screen = nullptr;
    SettingsScreen* settings_screen = nullptr;

    // Read-only views for tests and the tray.
    QStackedWidget* stack() const { return _stack; }
    ProvisionScreen* provision_screen() const { return _not_configured; }
    StatusDot* status_dot() const { return _status_dot; }
    QString status_text() const;
    QString extension_text() const;
    QSystemTrayIcon* tray() const { return _tray; }
    QPushButton* blf_button() const { return _blf_toggle_btn; }
    QPushButton* settings_button() const { return _settings_btn; }
    QPushButton* about_button() const { return _about_btn; }
    bool settings_sized() const { return _settings_sized; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_header(QWidget* header);
    void _build_status_strip(QWidget* strip);
    void _setup_tray();
    void _wire_navigation();
    void _refresh_configured_state();
    void _auto_connect();
    void _start_blf_if_enabled();
    void _on_registration_state_changed(int code, const QString& reason, bool is_active);
    void _show_status(const QString& dot_state, const QString& text);
    void _update_tray_tooltip();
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
    void _on_config_saved();
    void _show_from_tray();
    std::optional<PabxConfig> _load_config();

    SipWorker* _worker;
    bool _blf_available = false;
    QPointer<QWidget> _about_return;
    QPointer<QWidget> _settings_return;
    bool _settings_sized = false;
    QSystemTrayIcon* _tray = nullptr;
    bool _tray_notice_shown = false;
    // Why the configuration could not be read, shown in the status strip until it can be.
    QString _config_problem;

    QPushButton* _blf_toggle_btn = nullptr;
    QPushButton* _settings_btn = nullptr;
    QPushButton* _about_btn = nullptr;
    StatusDot* _status_dot = nullptr;
    QLabel* _status_label = nullptr;
    QLabel* _extension_label = nullptr;
    QStackedWidget* _stack = nullptr;
    QWidget* _softphone_column = nullptr;
    ProvisionScreen* _not_configured = nullptr;
};

} // namespace nivo
