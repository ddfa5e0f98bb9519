#pragma once

#include "app/server/blf_message.h"
#include "app/server/net_module.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <optional>

namespace nivo {

// Keeps the PBX's presence feed open on a thread of its own: a secure WebSocket that sends the
// access token once and then only listens, reconnecting by itself after any drop with waits of
// 2, 4, 8, 16 and then 30 s, back to 2 s once a connection stayed open for 30 s.
//
// Snapshots reach the window's thread at most one a frame, the latest: each replaces the whole
// panel, so one that a newer one overtook before the window drew it is dropped on the feed's
// side. A server that sends thousands a second costs the window a redraw per frame, and no
// queue of snapshots builds up in its memory.
class BlfWorker : public QThread, private BlfReports {
    Q_OBJECT
public:
    // `host` is the configured server (an IPv6 literal in brackets or not), `web_port` the PBX's
    // web port. `tls_fingerprint` is the stored pin, empty for none.
    BlfWorker(const QString& host, const QString& token, const QString& tls_fingerprint = QString(),
              int web_port = 443, QObject* parent = nullptr);
    // Stops and waits: never destroyed while its thread runs.
    ~BlfWorker() override;

    const QString host;
    const QString token;
    const QString pin;
    const int web_port;

    // Seconds allowed for the TCP, TLS and WebSocket opening handshakes together.
    static constexpr int OPEN_TIMEOUT_S = 10;
    // The shortest time between two snapshots handed to the window: one frame of a 60 Hz
    // screen. Lamps that change faster than the screen shows them change for nobody.
    static constexpr int FRAME_MS = 16;

    // Snapshots read from the feed so far, and those dropped because a newer one came before
    // the window took them.
    qint64 snapshots_read() const { return _snapshots_read.load(); }
    qint64 snapshots_dropped() const { return _snapshots_dropped.load(); }

    // Asks the worker to end, from any thread; returns at once. Nothing is reported after it,
    // apart from a report already on its way.
    void stop();
    bool running() const { return _running.load(); }

    // Milliseconds per second of waiting between attempts; tests shrink it so a whole back-off
    // sequence plays out in moments. Set before start().
    void set_backoff_unit_ms(int ms) { _unit_ms = ms; }
    int backoff_unit_ms() const { return _unit_ms; }

signals:
    // True when the server has accepted the token ("login"); false whenever an attempt fails or
    // an open connection ends while the worker runs.
    void connected_changed(bool connected);
    // One complete snapshot: the extensions and the server's totals, read; the latest, at most
    // one a frame, on the thread the worker belongs to.
    void blf_updated(const nivo::blf::Snapshot& snapshot);
    // The certificate failed verification and no pin is stored; at most once per worker.
    void cert_untrusted(const QString& fingerprint);
    // The next attempt starts after `seconds` (of the back-off unit).
    void retry_scheduled(int seconds);

protected:
    void run() override;

private:
    // What the session in the network module reports and asks (net_module.h). Reports come
    // only while running: a stopped worker says nothing more.
    bool blf_running() const override { return _running.load(); }
    int blf_backoff_unit_ms() const override { return _unit_ms.load(); }
    bool blf_claim_cert_report() override;
    void blf_connected(bool connected) override;
    void blf_snapshot(const blf::Snapshot& snapshot) override;
    void blf_cert_untrusted(const QString& fingerprint) override;
    void blf_retry(int seconds) override;
    void blf_session_context(QObject* context) override;
    // On the worker's own (the window's) thread.
    void _deliver_snapshot();

    std::atomic<bool> _running{true};
    std::atomic<int> _unit_ms{1000};
    bool _cert_reported = false; // worker thread only
    QMutex _lock;
    QObject* _context = nullptr; // the worker thread's session while it runs, under _lock
    // The latest snapshot the window has not taken yet; while there is one, its delivery is
    // on its way (queued or waiting for the next frame). Under _snapshot_lock.
    QMutex _snapshot_lock;
    std::optional<blf::Snapshot> _pending;
    std::atomic<qint64> _snapshots_read{0};
    std::atomic<qint64> _snapshots_dropped{0};
    // The window's thread only: when the last snapshot went out, and the wait for the next frame.
    QElapsedTimer _last_delivery;
    QTimer _frame_wait;
};

} // namespace nivo
