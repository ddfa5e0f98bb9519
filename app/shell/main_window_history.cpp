#include "app/screens/history_screen.h"
#include "app/shell/main_window.h"
#include "app/store/history.h"

#include <QTimer>

namespace nivo {

namespace {

// A lock another program holds on the file (a backup, a database browser left inside a
// transaction) lasts seconds to minutes, a full disk until somebody frees space. One attempt
// every half minute costs an open that does not wait on the lock, and the calls reach the file
// within half a minute of it taking writes again (a call that ends, or opening "Recentes",
// tries at once too).
constexpr int HISTORY_RETRY_MS = 30000;
constexpr int HISTORY_NOTICE_MS = 10000;

} // namespace

// ---------------------------------------------------------------------------------------------
// Calls the history's database refused: kept by the store (history.h) and shown in
// "Recentes" meanwhile, written again until it takes them. The user hears of it once an outage.

void MainWindow::_wire_history() {
    _history_retry = new QTimer(this);
    _history_retry->setInterval(HISTORY_RETRY_MS);
    connect(_history_retry, &QTimer::timeout, this, [] { flush_history(); });
    set_history_watch([this](int unsaved) { _on_unsaved_history(unsaved); });
}

void MainWindow::set_history_retry_ms(int ms) {
    _history_retry->setInterval(ms);
}

void MainWindow::_on_unsaved_history(int unsaved) {
    if (unsaved == 0) {
        _history_retry->stop();
        // The next outage is told again.
        _history_told = false;
        return;
    }
    if (!_history_retry->isActive())
        _history_retry->start();
    if (_history_told)
        return;
    _history_told = true;
    _show_strip_notice(QStringLiteral("Histórico não gravado no disco — tentando de novo"),
                       HISTORY_NOTICE_MS);
}

} // namespace nivo
