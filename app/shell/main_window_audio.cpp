// The call's audio as the user sees it: a device the call could not use, or one back again;
// how well the call is getting across; a user talking into a muted microphone. The call
// controller judges; the call screen and the status strip show.
#include "app/shell/main_window.h"

#include "app/look/widgets.h"
#include "app/screens/call_screen.h"
#include "app/shell/call_controller.h"

#include <QLabel>
#include <QTimer>

namespace nivo {

void MainWindow::_wire_audio() {
    connect(_calls, &CallController::strip_notice, this, [this](const QString& text, int ms) {
        if (text.isEmpty())
            _clear_strip_notice();
        else
            _show_strip_notice(text, ms);
    });
    connect(_calls, &CallController::device_offered, this, [this](const QString& name) {
        if (_call_screen || !name.isEmpty())
            call_screen()->offer_device(name);
    });
    connect(_calls, &CallController::quality_changed, this,
            [this](QualityLamp lamp, const QString& figures) {
                call_screen()->set_quality(lamp, figures);
            });
    connect(_calls, &CallController::muted_speech_heard, this,
            [this] { call_screen()->show_muted_notice(); });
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
