// The presence feed's connection loop, on the worker's thread: part of the network module
// (libnivo_net.so, net_module.h), so that Qt WebSockets and Qt Network are loaded with the
// first connection, not at exec.
#include "app/base/tls.h"
#include "app/server/blf_message.h"
#include "app/server/net_module.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <stdexcept>

namespace nivo {

namespace {

constexpr int FIRST_BACKOFF_S = 2;
constexpr int LONGEST_BACKOFF_S = 30;
// A connection starts the waits over only once it has stayed open as long as the longest wait.
// One the server ends at once (a token it refuses, a server restarting in a loop, one that
// just hangs up) is a failed attempt like any other: 2, 4, 8, 16, then every 30 s, so the token
// goes out at most twice a minute instead of every two seconds for ever.
constexpr int STABLE_S = LONGEST_BACKOFF_S;
constexpr double FETCH_TIMEOUT_S = 10.0;
// The longest header a WebSocket frame has: two bytes, eight of length, four of mask.
constexpr qint64 FRAME_HEADER_BYTES = 14;
const QString PATH = QStringLiteral("/ws/online/blf");

QString bare_host(const QString& host) {
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        return host.mid(1, host.size() - 2);
    return host;
}

} // namespace

// The connection loop, living on the worker's thread: one WebSocket per attempt, the waits in
// between, and the one fingerprint fetch a worker may make.
class BlfSession : public QObject {
public:
    BlfSession(const BlfRequest& request, BlfReports& reports) : _req(request), _r(reports) {
        _url.setScheme(QStringLiteral("wss"));
        _url.setHost(bare_host(_req.host));
        if (_req.web_port != 443)
            _url.setPort(_req.web_port);
        _url.setPath(PATH);
        _backoff_timer.setSingleShot(true);
        connect(&_backoff_timer, &QTimer::timeout, this, &BlfSession::attempt);
        _open_timer.setSingleShot(true);
        _open_timer.setInterval(_req.open_timeout_s * 1000);
        // Qt's WebSocket has no opening time-out of its own: a server that accepts TCP and
        // then says nothing would hold the attempt for good.
        connect(&_open_timer, &QTimer::timeout, this, [this] {
            if (_socket)
                _socket->abort();
        });
    }

    ~BlfSession() override { shutdown(); }

    void attempt() {
        if (!_r.blf_running())
            return;
        _attempt_over = false;
        _cert_failed = false;
        _socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        QWebSocket* socket = _socket;
        // Qt takes messages of up to 2 GiB by default, held whole in memory before they are
        // read; anything longer than a snapshot can be ends the connection instead.
        socket->setMaxAllowedIncomingFrameSize(blf::MAX_MESSAGE_BYTES);
        socket->setMaxAllowedIncomingMessageSize(blf::MAX_MESSAGE_BYTES);
        // The socket reads from the network as fast as it can, into a buffer of no limit: a
        // server that sends faster than messages are read piles them up there. Held to one
        // largest frame (a frame is read once it is whole in the buffer) and its header, the
        // rest waits in the network, on the server's side.
        socket->setReadBufferSize(blf::MAX_MESSAGE_BYTES + FRAME_HEADER_BYTES);
        // Ordinary verification always runs first, so that a pinned certificate is checked in
        // the TLS error report, before the upgrade request (with its path) leaves the machine.
        QNetworkRequest request(_url);
        request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
        connect(socket, &QWebSocket::sslErrors, this, [this, socket](const QList<QSslError>&) {
            if (socket != _socket)
                return;
            if (!_req.pin.isEmpty() &&
                tls::matches(socket->sslConfiguration().peerCertificate(), _req.pin)) {
                socket->ignoreSslErrors();
                return;
            }
            // Not ignored: the handshake fails here and nothing of the request is sent.
            _cert_failed = _req.pin.isEmpty();
        });
        connect(socket, &QWebSocket::connected, this, [this, socket] {
            if (socket != _socket)
                return;
            _open_timer.stop();
            // A certificate that raised no error (one a public authority signed) is compared
            // here, before the token goes out.
            if (!_req.pin.isEmpty() &&
                !tls::matches(socket->sslConfiguration().peerCertificate(), _req.pin)) {
                socket->abort();
                return;
            }
            socket->sendTextMessage(QString::fromLatin1(blf::token_message(_req.token)));
            _open_since.start();
        });
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString& text) {
                    if (socket != _socket || !_r.blf_running())
                        return;
                    _handle_message(text.toUtf8());
                });
        connect(socket, &QWebSocket::stateChanged, this,
                [this, socket](QAbstractSocket::SocketState state) {
                    if (socket == _socket && state == QAbstractSocket::UnconnectedState)
                        QTimer::singleShot(0, this, [this, socket] { _attempt_ended(socket); });
                });
        _open_timer.start();
        socket->open(request);
    }

    // Cancels whatever is under way; nothing is reported for it.
    void shutdown() {
        _backoff_timer.stop();
        _open_timer.stop();
        if (_fetch) {
            _fetch->disconnect(this);
            // The fetch may go on on its pool thread; its result is dropped.
            _fetch = nullptr;
        }
        if (_socket) {
            QWebSocket* socket = _socket;
            _socket = nullptr;
            socket->disconnect(this);
            socket->abort();
            delete socket;
        }
    }

private:
    void _handle_message(const QByteArray& text) {
        const blf::Message m = blf::parse_message(text);
        switch (m.kind) {
        case blf::Message::Kind::Login:
            _r.blf_connected(true);
            break;
        case blf::Message::Kind::Snapshot:
            _r.blf_snapshot(m.snapshot);
            break;
        case blf::Message::Kind::Ignored:
            break;
        }
    }

    void _attempt_ended(QWebSocket* socket) {
        if (socket != _socket || _attempt_over)
            return;
        _attempt_over = true;
        _open_timer.stop();
        if (_open_since.isValid() && _open_since.elapsed() >= STABLE_S * _r.blf_backoff_unit_ms())
            _backoff_s = FIRST_BACKOFF_S;
        _open_since.invalidate();
        _socket = nullptr;
        socket->disconnect(this);
        socket->deleteLater();
        if (!_r.blf_running())
            return;
        if (_cert_failed && _r.blf_claim_cert_report()) {
            _fetch_fingerprint();
            return;
        }
        _r.blf_connected(false);
        _wait();
    }

    // Blocking, so on a pool thread; this loop goes on turning meanwhile.
    void _fetch_fingerprint() {
        auto* watcher = new QFutureWatcher<QString>(this);
        _fetch = watcher;
        connect(watcher, &QFutureWatcher<QString>::finished, this, [this, watcher] {
            watcher->deleteLater();
            if (_fetch != watcher)
                return;
            _fetch = nullptr;
            const QString fingerprint = watcher->result();
            if (!fingerprint.isEmpty())
                _r.blf_cert_untrusted(fingerprint);
            _r.blf_connected(false);
            _wait();
        });
        const QString host = bare_host(_req.host);
        const int port = _req.web_port;
        watcher->setFuture(QtConcurrent::run([host, port]() -> QString {
            try {
                return tls::fetch_server_fingerprint(host, port, FETCH_TIMEOUT_S);
            } catch (const std::exception&) {
                return QString();
            }
        }));
    }

    void _wait() {
        if (!_r.blf_running())
            return;
        const int seconds = _backoff_s;
        _backoff_s = std::min(LONGEST_BACKOFF_S, _backoff_s * 2);
        _r.blf_retry(seconds);
        _backoff_timer.start(seconds * _r.blf_backoff_unit_ms());
    }

    const BlfRequest _req;
    BlfReports& _r;
    QUrl _url;
    QWebSocket* _socket = nullptr;
    QTimer _backoff_timer;
    QTimer _open_timer;
    QFutureWatcher<QString>* _fetch = nullptr;
    // Since the token went out on the connection open now.
    QElapsedTimer _open_since;
    int _backoff_s = FIRST_BACKOFF_S;
    bool _cert_failed = false;
    bool _attempt_over = false;
};

void follow_feed(const BlfRequest& request, BlfReports& reports) {
    BlfSession session(request, reports);
    reports.blf_session_context(&session);
    if (reports.blf_running()) {
        session.attempt();
        // Ends with the thread's exit(), which the worker queues to the session.
        QEventLoop loop;
        loop.exec();
    }
    session.shutdown();
    reports.blf_session_context(nullptr);
}

} // namespace nivo
