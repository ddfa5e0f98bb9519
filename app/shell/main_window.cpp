#include "app/shell/main_window.h"

#include "app/base/logging.h"

#include "app/base/assets.h"
#include "app/base/modules.h"
#include "app/desktop/autostart.h"
#include "app/desktop/call_notification.h"
#include "app/desktop/dial_link.h"
#include "app/engine/host/sip_worker.h"
#include "app/look/focus_ring.h"
#include "app/look/sounds.h"
#include "app/look/style.h"
#include "app/look/widgets.h"
#include "app/screens/about_screen.h"
#include "app/screens/blf_panel.h"
#include "app/screens/call_screen.h"
#include "app/screens/consult_screen.h"
#include "app/screens/dial_screen.h"
#include "app/screens/dtmf_screen.h"
#include "app/screens/history_screen.h"
#include "app/screens/incoming_screen.h"
#include "app/screens/provision_screen.h"
#include "app/screens/settings_screen.h"
#include "app/screens/transfer_screen.h"
#include "app/server/blf_worker.h"
#include "app/server/provisioning.h"
#include "app/shell/call_controller.h"
#include "app/shell/engine_supervisor.h"
#include "app/shell/settings_flow.h"
#include "app/shell/tray.h"
#include "app/store/config.h"
#include "app/store/config_store.h"
#include "app/store/history.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <functional>

namespace nivo {

namespace {

// A window the desktop never shows still gets its tray and engine after this long.
constexpr int FIRST_FRAME_LIMIT_MS = 2000;
constexpr int NORMAL_WIDTH = 300;
constexpr int NORMAL_HEIGHT = 500;
constexpr int SETTINGS_WIDTH = 560;
constexpr int SETTINGS_HEIGHT = 640;
constexpr int SCREEN_MARGIN = 60;
constexpr int LOGO_HEIGHT = 26;
constexpr int GRID_ICON_SIDE = 17;
const QString GRID_ICON_COLOR = QStringLiteral("#444444");
constexpr int TRAY_NOTICE_MS = 3000;
constexpr int CALL_TIMER_MS = 1000;
// As long as a device's notice: time to read it, then the strip is the registration's again.
constexpr int UNSAVED_NOTICE_MS = 10000;
const QString APP_TITLE = QStringLiteral("NIVO DEZUD");

QPushButton* header_button(const QString& text, const QString& tip, QWidget* parent) {
    auto* btn = new QPushButton(text, parent);
    btn->setObjectName(QStringLiteral("settingsBtn"));
    if (!tip.isEmpty())
        btn->setToolTip(tip);
    btn->setCursor(Qt::PointingHandCursor);
    return btn;
}

// Calls `react` each time the application's font changes, for as long as `target` lives.
class FontChangeWatcher : public QObject {
public:
    FontChangeWatcher(QWidget* target, std::function<void()> react)
        : QObject(target), _react(std::move(react)) {
        target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ApplicationFontChange && watched == parent())
            _react();
        return false;
    }

private:
    std::function<void()> _react;
};

} // namespace

MainWindow::MainWindow(SipWorker* worker, QWidget* parent) : MainWindow(worker, nullptr, parent) {}

MainWindow::MainWindow(SipWorker* worker, ConfigStore* store, QWidget* parent)
    : QMainWindow(parent), _worker(worker), _store(store) {
    if (!_store) {
        _own_store = std::make_unique<ConfigStore>();
        _store = _own_store.get();
        _store->load();
    }
    connect(_store, &ConfigStore::changed, this, &MainWindow::_on_config_changed);
    connect(_store, &ConfigStore::problem_changed, this, &MainWindow::_on_config_problem);
    _tray = new Tray(APP_TITLE, this);
    connect(_tray, &Tray::open_requested, this, &MainWindow::_show_from_tray);
    _call_timer = new QTimer(this);
    _call_timer->setInterval(CALL_TIMER_MS);
    connect(_call_timer, &QTimer::timeout, this, &MainWindow::_tick_call_timer);
    _calls = new CallController(_worker, _store, this);
    _strip_notice_timer = new QTimer(this);
    _strip_notice_timer->setSingleShot(true);
    connect(_strip_notice_timer, &QTimer::timeout, this, &MainWindow::_clear_strip_notice);

    setWindowTitle(APP_TITLE);
    // Polished before its sheet comes: the polish the sheet then brings parses the sheet once.
    // Set first, the sheet was parsed for the style change, its rules dropped at the window's
    // first polish as read too early, and parsed again, a few hundred microseconds of start-up.
    ensurePolished();
    setStyleSheet(scaled_sheet(app_stylesheet()));
    setFixedSize(scaled(NORMAL_WIDTH), scaled(NORMAL_HEIGHT));
    _focus_ring = new FocusRing(this);

    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    _build_header(header);
    auto* strip = new QWidget;
    strip->setObjectName(QStringLiteral("statusBar"));
    _build_status_strip(strip);

    _stack = new QStackedWidget;
    connect(_stack, &QStackedWidget::currentChanged, this, &MainWindow::_show_link_number);

    _softphone_column = new QWidget;
    _softphone_column->setFixedWidth(scaled(NORMAL_WIDTH));
    auto* column = new QVBoxLayout(_softphone_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header);
    column->addWidget(strip);
    column->addWidget(_stack);

    auto* outer = new QWidget;
    _panel_row = new QHBoxLayout(outer);
    _panel_row->setContentsMargins(0, 0, 0, 0);
    _panel_row->setSpacing(0);
    _panel_row->addWidget(_softphone_column);
    setCentralWidget(outer);
    // The desktop's text size can change under a running window: its look and sizes follow.
    new FontChangeWatcher(this, [this] {
        setStyleSheet(scaled_sheet(app_stylesheet()));
        rescale_widgets(this);
        // The lamp's roundness is worked out from its size.
        _status_dot->set_state(_status_dot->state());
        if (_settings_sized) {
            _softphone_column->setFixedWidth(scaled(SETTINGS_WIDTH));
            setFixedSize(scaled(SETTINGS_WIDTH), scaled(SETTINGS_HEIGHT));
            QTimer::singleShot(0, this, &MainWindow::_fit_settings_height);
            return;
        }
        _softphone_column->setFixedWidth(scaled(NORMAL_WIDTH));
        setFixedSize(scaled(NORMAL_WIDTH), scaled(NORMAL_HEIGHT));
        // An open extension panel opens again at the new width.
        if (_blf_panel && _blf_panel->isVisible()) {
            _blf_panel->hide();
            _toggle_blf_panel();
        }
    });

    _supervisor = new EngineSupervisor(_worker, _store, this);

    _wire_navigation();
    _wire_engine();
    _wire_calls();
    _wire_audio();
    _wire_do_not_disturb();
    _wire_history();

    _on_config_problem();
    _refresh_configured_state();
    // An unreadable configuration leaves the choice to the user, as for a new one.
    if (!_stack->currentWidget())
        _stack->setCurrentWidget(provision_screen());
    _auto_connect();
    _start_blf_if_enabled();
    // A window the desktop never shows (a hidden session, say) still gets its tray and engine.
    QTimer::singleShot(FIRST_FRAME_LIMIT_MS, this, &MainWindow::_after_first_frame);
}

// The tray (a round trip to the tray host), the sound players, the session bus for the
// desktop's notifications and the engine (the SIP library and its codecs, whose loading holds
// the dynamic loader's lock the window's thread needs for its own plugins) all wait until the
// first frame is on screen.
void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!_first_frame_done && windowHandle())
        windowHandle()->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // The expose is handled by drawing the frame; what follows it in the queue runs after.
    if (watched == windowHandle() && event->type() == QEvent::Expose && windowHandle()->isExposed())
        QTimer::singleShot(0, this, &MainWindow::_after_first_frame);
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::_after_first_frame() {
    if (_first_frame_done)
        return;
    _first_frame_done = true;
    if (windowHandle())
        windowHandle()->removeEventFilter(this);
    tray();
    prepare_sounds();
    _calls->notification()->listen();
    // A change of the file by hand is read in from now on.
    _store->watch();
    emit first_frame_shown();
    QTimer::singleShot(0, this, &MainWindow::_build_all_screens);
}

void MainWindow::start_in_tray() {
    QTimer::singleShot(0, this, [this] {
        _after_first_frame();
        if (!tray())
            show();
    });
}

QSystemTrayIcon* MainWindow::tray() {
    return _tray->icon();
}

const std::map<int, MainWindow::CallEntry>& MainWindow::calls() const {
    return _calls->book().calls();
}
std::optional<int> MainWindow::active_call_id() const {
    return _calls->book().active();
}
std::optional<int> MainWindow::incoming_call_id() const {
    return _calls->book().incoming();
}
const std::set<int>& MainWindow::held_call_ids() const {
    return _calls->book().held();
}
const SoundPlayer& MainWindow::ringtone() const {
    return _calls->ringtone();
}
const SoundPlayer& MainWindow::ringback() const {
    return _calls->ringback();
}
const WaitingBeepPlayer& MainWindow::waiting_beep() const {
    return _calls->waiting_beep();
}
CallNotification* MainWindow::call_notification() const {
    return _calls->notification();
}

int MainWindow::missed_call_count() const {
    return _tray->missed_calls();
}

void MainWindow::prepare_sounds() {
    _calls->prepare_sounds();
}

// The engine is its caller's, who stops it (main.cpp's quit sequence).
MainWindow::~MainWindow() {
    set_history_watch({});
}

void MainWindow::_build_header(QWidget* header) {
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(14, 10, 14, 10);
    auto* logo = new QLabel(header);
    const QImage& image = header_logo();
    if (!image.isNull())
        logo->setPixmap(QPixmap::fromImage(
            image.scaledToHeight(scaled(LOGO_HEIGHT), Qt::SmoothTransformation)));
    row->addWidget(logo);
    row->addStretch();
    _blf_toggle_btn = header_button(QString(), QStringLiteral("Ramais"), header);
    // Its icon is drawn when it is first shown (_update_header_buttons).
    _blf_toggle_btn->setIconSize(scaled(QSize(GRID_ICON_SIDE, GRID_ICON_SIDE)));
    _blf_toggle_btn->hide();
    _dnd_btn = header_button(QStringLiteral("🔔"), QString(), header);
    _dnd_btn->setCheckable(true);
    _dnd_btn->setAccessibleName(QStringLiteral("Não perturbe"));
    _settings_btn = header_button(QStringLiteral("⚙️"), QString(), header);
    _about_btn = header_button(QStringLiteral("ℹ️"), QStringLiteral("Sobre"), header);
    // Icons only: screen readers need the words.
    _blf_toggle_btn->setAccessibleName(QStringLiteral("Ramais"));
    _settings_btn->setAccessibleName(QStringLiteral("Configurações"));
    _about_btn->setAccessibleName(QStringLiteral("Sobre"));
    row->addWidget(_blf_toggle_btn);
    row->addWidget(_dnd_btn);
    row->addWidget(_settings_btn);
    row->addWidget(_about_btn);
}

void MainWindow::_build_status_strip(QWidget* strip) {
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(14, 8, 14, 8);
    _status_dot = new StatusDot(8, strip);
    _status_label = new QLabel(QStringLiteral("Desconectado"), strip);
    _extension_label = new QLabel(strip);
    // Every widget gets the sheet's white ground; the strip's own grey must show through its
    // labels, or they sit in white boxes.
    _status_label->setStyleSheet(QStringLiteral("background: transparent;"));
    // Error texts carry the registrar's reason phrase.
    _status_label->setTextFormat(Qt::PlainText);
    // A long reason or a call's notice takes a second line rather than losing its end.
    _status_label->setWordWrap(true);
    _status_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _extension_label->setTextFormat(Qt::PlainText);
    _extension_label->setStyleSheet(QStringLiteral("color: #888; background: transparent;"));
    row->addWidget(_status_dot);
    row->addWidget(_status_label);
    row->addStretch();
    row->addWidget(_extension_label);
}

QString MainWindow::status_text() const {
    return _status_label->text();
}
QString MainWindow::extension_text() const {
    return _extension_label->text();
}

void MainWindow::_wire_navigation() {
    connect(_settings_btn, &QPushButton::clicked, this, &MainWindow::_open_settings);
    connect(_about_btn, &QPushButton::clicked, this, &MainWindow::_on_about_clicked);
    connect(_blf_toggle_btn, &QPushButton::clicked, this, &MainWindow::_toggle_blf_panel);
}

void MainWindow::_add_screen(QWidget* screen) {
    _stack->addWidget(screen);
}

void MainWindow::_build_all_screens() {
    provision_screen();
    dial_screen();
    call_screen();
    incoming_screen();
    dtmf_screen();
    transfer_screen();
    consult_screen();
    history_screen();
    about_screen();
    settings_screen();
    blf_panel();
}

BlfPanel* MainWindow::blf_panel() {
    if (!_blf_panel) {
        // Beside the column, hidden until the header's button opens it; it takes any extra
        // width.
        _blf_panel = new BlfPanel;
        _blf_panel->hide();
        _panel_row->addWidget(_blf_panel, 1);
        connect(_blf_panel, &BlfPanel::ramal_clicked, this, &MainWindow::_on_blf_ramal_clicked);
        connect(_blf_panel, &BlfPanel::pickup_requested, this, &MainWindow::_on_blf_pickup);
    }
    return _blf_panel;
}

ProvisionScreen* MainWindow::provision_screen() {
    if (!_not_configured) {
        _not_configured = new ProvisionScreen;
        _add_screen(_not_configured);
        connect(_not_configured, &ProvisionScreen::manual_config_requested, this,
                &MainWindow::_open_settings);
        connect(_not_configured, &ProvisionScreen::provision_requested, this,
                &MainWindow::_on_provision_requested);
    }
    return _not_configured;
}

DialScreen* MainWindow::dial_screen() {
    if (!_dial_screen) {
        // Made inside the stack, its widgets take the window's style sheet as they are made,
        // instead of each being restyled when the finished screen is moved in.
        _dial_screen = new DialScreen(_stack);
        _add_screen(_dial_screen);
        connect(_dial_screen, &DialScreen::history_requested, this,
                &MainWindow::_on_history_requested);
        connect(_dial_screen, &DialScreen::call_requested, this, &MainWindow::_on_call_requested);
    }
    return _dial_screen;
}

HistoryScreen* MainWindow::history_screen() {
    if (!_history_screen) {
        _history_screen = new HistoryScreen;
        _add_screen(_history_screen);
        connect(_history_screen, &HistoryScreen::back_requested, this,
                [this] { _stack->setCurrentWidget(dial_screen()); });
        connect(_history_screen, &HistoryScreen::clear_requested, this,
                &MainWindow::_on_history_clear_requested);
        connect(_history_screen, &HistoryScreen::redial_requested, this,
                &MainWindow::_on_history_redial_requested);
    }
    return _history_screen;
}

AboutScreen* MainWindow::about_screen() {
    if (!_about_screen) {
        _about_screen = new AboutScreen(asset_path(QStringLiteral("logo_nivo.png")));
        _add_screen(_about_screen);
        connect(_about_screen, &AboutScreen::back_requested, this, &MainWindow::_on_about_back);
    }
    return _about_screen;
}

SettingsScreen* MainWindow::settings_screen() {
    if (!_settings_screen) {
        _settings_screen = new SettingsScreen;
        _settings_flow = new SettingsFlow(_settings_screen, _worker, _store);
        _add_screen(_settings_screen);
        _wire_settings_screen();
    }
    return _settings_screen;
}

void MainWindow::_wire_settings_screen() {
    connect(_settings_screen, &SettingsScreen::back_requested, this,
            &MainWindow::_on_settings_back);
    connect(_settings_flow, &SettingsFlow::removed, this, &MainWindow::_on_settings_back);
    connect(_settings_screen, &SettingsScreen::content_height_changed, this,
            &MainWindow::_fit_settings_height);
    connect(_settings_screen, &SettingsScreen::autostart_toggled, this, [this](bool on) {
        QString error;
        if (!autostart::set_enabled(on, launcher_path(), &error))
            qCWarning(log_desktop, "autostart: %s", qUtf8Printable(error));
        // The box shows what the desktop will do, whatever the write did.
        _settings_screen->set_autostart(autostart::enabled());
    });
}

// ---------------------------------------------------------------------------------------------
// Configuration and registration

// A damaged file or an unreachable credential store must not stop the program, nor move the
// window away from a call: the status strip says why until the configuration can be read.
void MainWindow::_on_config_problem() {
    const std::optional<ConfigError>& problem = _store->problem();
    if (!problem) {
        if (_config_problem.isEmpty())
            return;
        _config_problem.clear();
        _on_registration_state_changed(_worker->last_registration());
        return;
    }
    qCWarning(log_config, "%s", qUtf8Printable(problem->message()));
    _config_problem = problem->source() == ConfigError::Source::Keyring
                          ? QStringLiteral("cofre de senhas indisponível")
                          : QStringLiteral("configuração ilegível");
    _show_status(QStringLiteral("error"), QStringLiteral("Erro: ") + _config_problem);
    _status_label->setToolTip(problem->message());
    _update_tray_tooltip();
}

// A change the store could not write: the file still holds what it held and reads as before,
// so the strip says for a while that the change did not reach it, and then the registration
// again.
void MainWindow::_show_refused_save(const ConfigError& refused) {
    qCWarning(log_config, "%s", qUtf8Printable(refused.message()));
    if (refused.source() == ConfigError::Source::Unsaved) {
        _show_strip_notice(QStringLiteral("Erro: configuração não pode ser salva"),
                           UNSAVED_NOTICE_MS);
        _status_label->setToolTip(refused.message());
        return;
    }
    _show_status(QStringLiteral("error"), QStringLiteral("Erro: ") + refused.message());
}

// Whatever changed it (the settings page, provisioning, a switch, the file edited by hand),
// the window shows the record as it is now and the engine and the feed follow it.
void MainWindow::_on_config_changed() {
    _refresh_configured_state();
    _show_do_not_disturb(_store->config().do_not_disturb);
    _calls->send_incoming_policy();
    _refresh_blf(true);
}

// The file could not be read when it was last tried: what depends on it waits.
bool MainWindow::_config_unreadable() const {
    return _store->problem() && _store->problem()->source() == ConfigError::Source::File;
}

void MainWindow::_refresh_configured_state() {
    // Unreadable now: what the window shows stays as it is; only the status strip says so.
    if (_config_unreadable())
        return;
    const PabxConfig* cfg = &_store->config();
    const bool configured = _store->configured();
    if (configured) {
        _extension_label->setText(
            cfg->sip_exten.isEmpty() ? cfg->username : QStringLiteral("Ramal ") + cfg->sip_exten);
        if (_stack->currentWidget() == _not_configured)
            _stack->setCurrentWidget(dial_screen());
        return;
    }
    _extension_label->clear();
    // The web side's own port belongs to what the user typed there.
    provision_screen()->prefill_server(cfg->server.isEmpty() || cfg->web_port == 443
                                           ? cfg->server
                                           : cfg->server + QLatin1Char(':') +
                                                 QString::number(cfg->web_port));
    if (!_settings_screen || _stack->currentWidget() != _settings_screen)
        _stack->setCurrentWidget(provision_screen());
}

void MainWindow::_auto_connect() {
    if (_config_unreadable() || !_store->configured())
        return;
    _show_status(QStringLiteral("connecting"), QStringLiteral("Conectando..."));
    _supervisor->connect_saved_account();
}

void MainWindow::_on_registration_state_changed(const Registration& reg) {
    _refresh_configured_state();
    // While the configuration cannot be read, the strip keeps saying so.
    if (!_config_problem.isEmpty())
        return;
    switch (reg.state) {
    case RegistrationState::REGISTERED:
        if (_dnd_btn->isChecked())
            _show_status(QStringLiteral("dnd"), QStringLiteral("Não perturbe"));
        else
            _show_status(QStringLiteral("registered"), QStringLiteral("Conectado"));
        break;
    case RegistrationState::CONNECTING:
        _show_status(QStringLiteral("connecting"), QStringLiteral("Conectando..."));
        break;
    case RegistrationState::DISCONNECTED:
        _show_status(QStringLiteral("unregistered"), QStringLiteral("Desconectado"));
        break;
    case RegistrationState::FAILED:
        _show_status(QStringLiteral("error"), QStringLiteral("Erro: ") + reg.reason);
        break;
    }
    _update_tray_tooltip();
}

void MainWindow::_show_status(const QString& dot_state, const QString& text) {
    _strip_dot = dot_state;
    _strip_text = text;
    // A call's notice keeps the strip until it is over; the registration shows after it.
    if (!_strip_notice.isEmpty())
        return;
    _status_dot->set_state(dot_state);
    _status_label->setText(text);
    _status_label->setToolTip(QString());
    // The strip speaks for the registration again, no longer for the last call.
    if (!_status_label->accessibleName().isEmpty())
        _status_label->setAccessibleName(QString());
}

void MainWindow::_update_tray_tooltip() {
    _tray->set_state(_status_label->text(), _extension_label->text());
}

void MainWindow::_notify(const QString& title, const QString& text, int timeout_ms) {
    if (_tray->notify(title, text, timeout_ms))
        emit tray_notified(title, text);
}

void MainWindow::_set_missed_calls(int count) {
    _tray->set_missed_calls(count);
}

// Screen readers speak what the status strip is called when that changes (setAccessibleName
// raises QAccessible::NameChanged): a call's progress is told there, and the strip's own text is
// left to the registration.
void MainWindow::_announce_call(const QString& text) {
    _status_label->setAccessibleName(text);
}

// ---------------------------------------------------------------------------------------------
// Navigation

void MainWindow::_on_about_clicked() {
    QWidget* current = _stack->currentWidget();
    if (current != _dial_screen && current != _history_screen && current != _not_configured)
        return;
    _about_return = current;
    _stack->setCurrentWidget(about_screen());
}

void MainWindow::_on_about_back() {
    QWidget* target = _about_return ? _about_return.data() : dial_screen();
    _about_return = nullptr;
    _stack->setCurrentWidget(target);
}

void MainWindow::_on_history_requested() {
    // The missed calls are in the list the user is looking at now.
    _set_missed_calls(0);
    bool ok = true;
    history_screen()->set_records(get_history(MAX_HISTORY, &ok));
    if (!ok)
        history_screen()->show_error(QStringLiteral("Não foi possível ler o histórico."));
    else if (!unsaved_history().isEmpty())
        history_screen()->show_error(
            QStringLiteral("Chamadas recentes ainda não gravadas no disco."));
    _stack->setCurrentWidget(history_screen());
}

void MainWindow::_on_history_clear_requested() {
    if (!clear_history()) {
        history_screen()->show_error(QStringLiteral("Não foi possível limpar o histórico."));
        return;
    }
    history_screen()->set_records({});
}

void MainWindow::_on_history_redial_requested(const QString& number) {
    _on_call_requested(number);
}

void MainWindow::_open_settings() {
    QWidget* current = _stack->currentWidget();
    if (current != _dial_screen && current != _history_screen && current != _about_screen &&
        current != _not_configured)
        return;
    if (_blf_panel && _blf_panel->isVisible())
        _toggle_blf_panel();
    _settings_return = current;
    settings_screen();
    _settings_flow->open();
    _settings_screen->set_autostart(autostart::enabled());
    _set_settings_size(true);
    _stack->setCurrentWidget(settings_screen());
}

void MainWindow::_set_settings_size(bool active) {
    if (active == _settings_sized)
        return;
    _settings_sized = active;
    _update_header_buttons();
    if (active) {
        _softphone_column->setFixedWidth(scaled(SETTINGS_WIDTH));
        setFixedSize(scaled(SETTINGS_WIDTH), scaled(SETTINGS_HEIGHT));
        QTimer::singleShot(0, this, &MainWindow::_fit_settings_height);
    } else {
        _softphone_column->setFixedWidth(scaled(NORMAL_WIDTH));
        setFixedSize(scaled(NORMAL_WIDTH), scaled(NORMAL_HEIGHT));
    }
}

void MainWindow::_fit_settings_height() {
    if (!_settings_sized)
        return;
    const int overflow = settings_screen()->scroll_overflow();
    if (overflow <= 0)
        return;
    QScreen* scr = screen() ? screen() : QGuiApplication::primaryScreen();
    const int limit = scr ? scr->availableGeometry().height() - SCREEN_MARGIN : height() + overflow;
    setFixedSize(scaled(SETTINGS_WIDTH), std::min(height() + overflow, limit));
}

void MainWindow::_on_settings_back() {
    _set_settings_size(false);
    QWidget* remembered = _settings_return;
    _settings_return = nullptr;
    if (_config_unreadable()) {
        // Unreadable: back where the user came from; the status strip says why.
        _stack->setCurrentWidget(remembered ? remembered : provision_screen());
        return;
    }
    if (!_store->configured()) {
        _stack->setCurrentWidget(provision_screen());
        return;
    }
    if (!remembered || remembered == _not_configured)
        remembered = dial_screen();
    _stack->setCurrentWidget(remembered);
}

void MainWindow::_update_header_buttons() {
    if (_settings_sized) {
        _blf_toggle_btn->hide();
        _dnd_btn->hide();
        _settings_btn->hide();
        _about_btn->hide();
        return;
    }
    _dnd_btn->show();
    _settings_btn->show();
    _about_btn->show();
    // Drawing it loads the SVG renderer: not before a user has extensions to show.
    if (_blf_available && _blf_toggle_btn->icon().isNull())
        _blf_toggle_btn->setIcon(grid_icon(GRID_ICON_COLOR, scaled(GRID_ICON_SIDE)));
    _blf_toggle_btn->setVisible(_blf_available);
}

// ---------------------------------------------------------------------------------------------
// Tray

void MainWindow::_remake_native_window(bool without_focus) {
    hide();
    destroy(true, true);
    setWindowState(windowState() & ~Qt::WindowMinimized);
    setAttribute(Qt::WA_ShowWithoutActivating, without_focus);
    // Qt hands the attribute to its window only when it makes that window; the one a widget
    // keeps across destroy() is told here.
    if (QWindow* window = windowHandle())
        window->setProperty("_q_showWithoutActivating", without_focus);
}

void MainWindow::_show_from_tray() {
    // A window last made not to take the keyboard is made anew, as an ordinary one, before the
    // user gets it: window managers refuse the keyboard to a window that said it wants none.
    if (_made_without_focus && (isHidden() || isMinimized())) {
        _remake_native_window(false);
        _made_without_focus = false;
    }
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

void MainWindow::open_link(const QString& link) {
    if (std::optional<QString> number = number_from_link(link)) {
        _link_number = std::move(number);
        _show_link_number();
    }
    _show_from_tray();
}

void MainWindow::_show_link_number() {
    if (!_link_number || _stack->currentWidget() != _dial_screen)
        return;
    dial_screen()->set_number(*_link_number);
    _link_number.reset();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (tray() && tray()->isVisible()) {
        event->ignore();
        hide();
        if (!_tray_notice_shown) {
            _tray_notice_shown = true;
            _notify(APP_TITLE, QStringLiteral("O softphone continua ativo na bandeja do sistema."),
                    TRAY_NOTICE_MS);
        }
        return;
    }
    QMainWindow::closeEvent(event);
}

} // namespace nivo
