#include "app/server/blf_worker.h"

#include "app/program/modules.h"

#include <QMetaObject>

#include <cstdio>

namespace nivo {

BlfWorker::BlfWorker(const QString& host_, const QString& token_, const QString& tls_fingerprint,
                     int web_port_, QObject* parent)
    : QThread(parent), host(host_), token(token_), pin(tls_fingerprint), web_port(web_port_) {}

BlfWorker::~BlfWorker() {
    stop();
    wait();
}

void BlfWorker::stop() {
    _running.store(false);
    QMutexLocker guard(&_lock);
    // Before the session exists the flag is enough: run() reads it after publishing it.
    if (_context)
        QMetaObject::invokeMethod(
            _context,
            // The session shuts down as the thread's loop returns.
            [this] { exit(0); }, Qt::QueuedConnection);
}

void BlfWorker::run() {
    using Session = void (*)(BlfWorker*);
    QString error;
    if (const auto entry = reinterpret_cast<Session>(
            module_entry(QStringLiteral("libnivo_net.so"), "nivo_blf_run", &error))) {
        entry(this);
        return;
    }
    std::fprintf(stderr, "[rede] %s\n", qPrintable(error));
    _report([this] { emit connected_changed(false); });
}

} // namespace nivo
