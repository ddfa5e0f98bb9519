// The presence feed's connection loop, on the worker's thread: part of the network module
// (libnivo_net.so), so that Qt WebSockets and Qt Network are loaded with the first connection,
// not at exec.
#include "app/server/blf_worker.h"

#include "app/server/blf_message.h"
#include "app/server/tls.h"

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
constexpr double FETCH_TIMEOUT_S = 10.0;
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
    explicit BlfSession(BlfWorker* worker) : _w(worker) {
        _url.setScheme(QStringLiteral("wss"));
        _url.setHost(bare_host(_w->host));
        if (_w->web_port != 443)
            _url.setPort(_w->web_port);
        _url.setPath(PATH);
        _backoff_timer.setSingleShot(true);
        connect(&_backoff_timer, &QTimer::timeout, this, &BlfSession::attempt);
        _open_timer.setSingleShot(true);
        _open_timer.setInterval(BlfWorker::OPEN_TIMEOUT_S * 1000);
        // Qt's WebSocket has no opening time-out of its own: a server that accepts TCP and
        // then says nothing would hold the attempt for good.
        connect(&_open_timer, &QTimer::timeout, this, [this] {
            if (_socket)
                _socket->abort();
        });
    }

    ~BlfSession() override { shutdown(); }

    void attempt() {
        if (!_w->running())
            return;
        _attempt_over = false;
        _cert_failed = false;
        _socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        QWebSocket* socket = _socket;
        // Ordinary verification always runs first, so that a pinned certificate is checked in
        // the TLS error report, before the upgrade request (with its path) leaves the machine.
        QNetworkRequest request(_url);
        request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
        connect(socket, &QWebSocket::sslErrors, this, [this, socket](const QList<QSslError>&) {
            if (socket != _socket)
                return;
            if (!_w->pin.isEmpty() &&
                tls::matches(socket->sslConfiguration().peerCertificate(), _w->pin)) {
                socket->ignoreSslErrors();
                return;
            }
            // Not ignored: the handshake fails here and nothing of the request is sent.
            _cert_failed = _w->pin.isEmpty();
        });
        connect(socket, &QWebSocket::connected, this, [this, socket] {
            if (socket != _socket)
                return;
            _open_timer.stop();
            // A certificate that raised no error (one a public authority signed) is compared
            // here, before the token goes out.
            if (!_w->pin.isEmpty() &&
                !tls::matches(socket->sslConfiguration().peerCertificate(), _w->pin)) {
                socket->abort();
                return;
            }
            socket->sendTextMessage(QString::fromLatin1(blf::token_message(_w->token)));
            _backoff_s = FIRST_BACKOFF_S;
        });
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString& text) {
                    if (socket != _socket || !_w->running())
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
            _w->_report([this] { emit _w->connected_changed(true); });
            break;
        case blf::Message::Kind::Snapshot:
            _w->_report([this, &m] { emit _w->blf_updated(m.items, m.totals); });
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
        _socket = nullptr;
        socket->disconnect(this);
        socket->deleteLater();
        if (!_w->running())
            return;
        if (_cert_failed && !_w->_cert_reported) {
            _w->_cert_reported = true;
            _fetch_fingerprint();
            return;
        }
        _w->_report([this] { emit _w->connected_changed(false); });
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
                _w->_report([this, &fingerprint] { emit _w->cert_untrusted(fingerprint); });
            _w->_report([this] { emit _w->connected_changed(false); });
            _wait();
        });
        const QString host = bare_host(_w->host);
        const int port = _w->web_port;
        watcher->setFuture(QtConcurrent::run([host, port]() -> QString {
            try {
                return tls::fetch_server_fingerprint(host, port, FETCH_TIMEOUT_S);
            } catch (const std::exception&) {
                return QString();
            }
        }));
    }

    void _wait() {
        if (!_w->running())
            return;
        const int seconds = _backoff_s;
        _backoff_s = std::min(LONGEST_BACKOFF_S, _backoff_s * 2);
        _w->_report([this, seconds] { emit _w->retry_scheduled(seconds); });
        _backoff_timer.start(seconds * _w->backoff_unit_ms());
    }

    BlfWorker* _w;
    QUrl _url;
    QWebSocket* _socket = nullptr;
    QTimer _backoff_timer;
    QTimer _open_timer;
    QFutureWatcher<QString>* _fetch = nullptr;
    int _backoff_s = FIRST_BACKOFF_S;
    bool _cert_failed = false;
    bool _attempt_over = false;
};

void BlfWorker::_session() {
    BlfSession session(this);
    {
        QMutexLocker guard(&_lock);
        _context = &session;
    }
    if (_running.load()) {
        session.attempt();
        exec();
    }
    session.shutdown();
    QMutexLocker guard(&_lock);
    _context = nullptr;
}

} // namespace nivo
