/*
 * Runs the presence feed on its own thread: run() hands the connection data to the network module
 * and stays there until stop() makes the thread's loop exit. The session's reports come back
 * through the private callbacks, which emit signals only while _running holds. _lock guards the
 * session pointer that stop() shares with the worker thread.
 */
#include "app/server/blf_worker.h"

#include <QMetaObject>

#include <cstdio>

namespace nivo {

BlfWorker::BlfWorker(const QString& host_, const QString& token_, const QString& tls_fingerprint,
                     int web_port_, QObject* parent)
    : QThread(parent), host(host_), token(token_), pin(tls_fingerprint), web_port(web_port_) {
    qRegisterMetaType<nivo::blf::Snapshot>();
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

void BlfWorker::blf_snapshot(const blf::Snapshot& snapshot) {
    if (_running.load())
        emit blf_updated(snapshot);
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
