#include "app/server/blf_worker.h"

#include <QMetaObject>

#include <cstdio>

namespace nivo {

BlfWorker::BlfWorker(const QString& host_, const QString& token_, const QString& tls_fingerprint,
                     int web_port_, QObject* parent)
    : QThread(parent), host(host_), token(token_), pin(tls_fingerprint), web_port(web_port_) {
    qRegisterMetaType<nivo::blf::Snapshot>();
    _frame_wait.setSingleShot(true);
    // A coarse timer may fire a little early, and two snapshots would then share a frame.
    _frame_wait.setTimerType(Qt::PreciseTimer);
    connect(&_frame_wait, &QTimer::timeout, this, &BlfWorker::_deliver_snapshot);
}

BlfWorker::~BlfWorker() {
    stop();
    wait();
}

void BlfWorker::stop() {
    _running.store(false);
    // Held while the exit is queued, so the session cannot withdraw its context and be destroyed
    // in between.
    QMutexLocker guard(&_lock);
    // Before the session exists the flag is enough: run() reads it after publishing it.
    if (_context)
        QMetaObject::invokeMethod(
            _context,
            // The session shuts down as the thread's loop returns.
            [this] { exit(0); }, Qt::QueuedConnection);
}

void BlfWorker::run() {
    QString error;
    if (const NetModule* net = load_net_module(&error)) {
        net->follow_blf({host, token, pin, web_port, OPEN_TIMEOUT_S}, *this);
        return;
    }
    // Without the module there is no retry: the thread ends after this one report.
    std::fprintf(stderr, "[rede] %s\n", qPrintable(error));
    blf_connected(false);
}

bool BlfWorker::blf_claim_cert_report() {
    const bool first = !_cert_reported;
    _cert_reported = true;
    return first;
}

void BlfWorker::blf_connected(bool connected) {
    if (_running.load())
        emit connected_changed(connected);
}

// On the feed's thread: the newest snapshot takes the place of one still waiting for the
// window, and only the first of a run asks the window's thread to come for it.
void BlfWorker::blf_snapshot(const blf::Snapshot& snapshot) {
    if (!_running.load())
        return;
    ++_snapshots_read;
    bool ask = false;
    {
        QMutexLocker guard(&_snapshot_lock);
        if (_pending)
            ++_snapshots_dropped;
        else
            ask = true;
        _pending = snapshot;
    }
    if (ask)
        QMetaObject::invokeMethod(this, &BlfWorker::_deliver_snapshot, Qt::QueuedConnection);
}

void BlfWorker::_deliver_snapshot() {
    if (_last_delivery.isValid() && _last_delivery.elapsed() < FRAME_MS) {
        if (!_frame_wait.isActive())
            _frame_wait.start(static_cast<int>(FRAME_MS - _last_delivery.elapsed()));
        return;
    }
    std::optional<blf::Snapshot> snapshot;
    {
        QMutexLocker guard(&_snapshot_lock);
        snapshot.swap(_pending);
    }
    if (!snapshot || !_running.load())
        return;
    _last_delivery.start();
    emit blf_updated(*snapshot);
}

void BlfWorker::blf_cert_untrusted(const QString& fingerprint) {
    if (_running.load())
        emit cert_untrusted(fingerprint);
}

void BlfWorker::blf_retry(int seconds) {
    if (_running.load())
        emit retry_scheduled(seconds);
}

void BlfWorker::blf_session_context(QObject* context) {
    QMutexLocker guard(&_lock);
    _context = context;
}

} // namespace nivo
