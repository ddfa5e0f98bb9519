// The call's audio as the user lives it: which devices it goes through (a headset unplugged or
// plugged back), how well it is getting across, and a user talking into a muted microphone.
#include "app/shell/main_window.h"

#include "app/store/config_store.h"

#include "app/engine/host/sip_worker.h"
#include "app/look/widgets.h"
#include "app/screens/call_screen.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>

namespace nivo {

namespace {

// A device the call could not use is said for this long; a bad connection as long as it lasts.
constexpr int DEVICE_NOTICE_MS = 10000;

} // namespace

void MainWindow::_wire_audio() {
    connect(_worker, &SipWorker::audio_devices_ready, this,
            [this](const QStringList& capture, const QStringList& playback) {
                _capture_devices = capture;
                _playback_devices = playback;
                _offer_wanted_devices();
            });
    connect(_worker, &SipWorker::audio_route_changed, this,
            [this](int call_id, const QString& input, const QString& output) {
                _on_audio_route_changed(call_id, input, output);
            });
    connect(_worker, &SipWorker::call_quality_changed, this,
            [this](int call_id, const CallQuality& quality) {
                if (_book.active() != call_id)
                    return;
                // Another call came into view (answered, swapped to): its figures start anew.
                if (_quality_call != call_id) {
                    _quality.reset();
                    _quality_call = call_id;
                }
                _quality.update(quality, _quality_clock.elapsed());
                call_screen()->set_quality(_quality.lamp(), _quality.figures());
                _show_quality_warning();
            });
    connect(_worker, &SipWorker::muted_speech, this, [this](int call_id) {
        if (_book.active() == call_id && _muted)
            call_screen()->show_muted_notice();
    });
    _quality_clock.start();
}

// "Usar <nome>": the devices the user chose, for the call up too.
void MainWindow::_use_wanted_devices() {
    const PabxConfig& cfg = _store->config();
    _worker->set_audio_devices(cfg.audio_input, cfg.audio_output);
    call_screen()->offer_device(QString());
}

// A new call in view, or none: nothing is known of its quality yet.
void MainWindow::_reset_call_audio() {
    _quality.reset();
    _quality_call.reset();
    _routes.clear();
    _show_quality_warning();
}

void MainWindow::_on_audio_route_changed(int call_id, const QString& input, const QString& output) {
    if (call_id == 0 || !_book.calls().count(call_id))
        return;
    _routes[call_id] = {input, output};
    if (_book.active() != call_id)
        return;
    // The user chose a device that is not there: the call went to the default, and the strip
    // says where, so that nobody answers into a headset lying unplugged on the desk.
    const PabxConfig* cfg = &_store->config();
    const auto missing = [](const QString& wanted, const QString& used) {
        return !wanted.isEmpty() && !used.isEmpty() && wanted != used;
    };
    QString notice;
    if (missing(cfg->audio_output, output))
        notice = QStringLiteral("%1 ausente: chamada em %2").arg(cfg->audio_output, output);
    else if (missing(cfg->audio_input, input))
        notice = QStringLiteral("%1 ausente: chamada em %2").arg(cfg->audio_input, input);
    if (!notice.isEmpty())
        _show_strip_notice(notice, DEVICE_NOTICE_MS);
    _offer_wanted_devices();
}

// A chosen device that came back during a call is offered with one click; the next call takes
// it by itself.
void MainWindow::_offer_wanted_devices() {
    const std::optional<int> active = _book.active();
    const auto route = active ? _routes.find(*active) : _routes.end();
    if (route == _routes.end()) {
        if (_call_screen)
            _call_screen->offer_device(QString());
        return;
    }
    const PabxConfig* cfg = &_store->config();
    QString offer;
    if (!cfg->audio_output.isEmpty() && route->second.second != cfg->audio_output &&
        _playback_devices.contains(cfg->audio_output))
        offer = cfg->audio_output;
    else if (!cfg->audio_input.isEmpty() && route->second.first != cfg->audio_input &&
             _capture_devices.contains(cfg->audio_input))
        offer = cfg->audio_input;
    call_screen()->offer_device(offer);
}

void MainWindow::_show_quality_warning() {
    const QString warning = _quality.warning();
    if (warning == _quality_warning_shown)
        return;
    _quality_warning_shown = warning;
    if (warning.isEmpty())
        _clear_strip_notice();
    else
        _show_strip_notice(warning, 0);
}

// A call's notice takes the status strip's words for a while; the registration's come back
// after it. `shown_ms` 0: until taken back.
void MainWindow::_show_strip_notice(const QString& text, int shown_ms) {
    _strip_notice = text;
    _status_dot->set_state(QStringLiteral("warning"));
    // The notice needs the strip's whole width; the extension is back with the registration.
    _extension_label->hide();
    _status_label->setText(text);
    _status_label->setToolTip(text);
    if (shown_ms > 0)
        _strip_notice_timer->start(shown_ms);
    else
        _strip_notice_timer->stop();
}

void MainWindow::_clear_strip_notice() {
    _strip_notice_timer->stop();
    if (_strip_notice.isEmpty())
        return;
    _strip_notice.clear();
    _extension_label->show();
    _status_dot->set_state(_strip_dot);
    _status_label->setText(_strip_text);
    _status_label->setToolTip(QString());
}

} // namespace nivo
