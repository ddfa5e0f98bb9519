/*
 * Runs a PBX's web side inside the test process: an HTTPS login endpoint and a WebSocket presence
 * feed share one loopback port, behind a certificate made with the openssl program. An accepted
 * socket gets a Peer and a Connection record, and on_data() peeks at the first bytes to choose a
 * side. HTTP requests are parsed here and answered by a streamed, stalled, canned or routed reply,
 * in that order of precedence. Feed sockets go unread to a QWebSocketServer for the handshake,
 * come back through on_upgraded(), and receive snapshots once their first message carries a known
 * token. All state sits in Impl and is driven by the event loop, so the setters act on whatever
 * connection, request or login comes next.
 */
#include "support/pbx_web.h"

#include "app/base/json_text.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace test {

namespace {

constexpr const char* TOKEN_PATH = "/api/v2/softphone/token/";
constexpr const char* FEED_PATH = "/ws/online/blf";
// A request head that has not ended by then is not one the softphone would send.
constexpr qsizetype MAX_HEAD = 64 * 1024;

// Hands every accepted descriptor over as it is, so that one place decides what the
// connection becomes: TLS or silence now, a WebSocket on the same port later.
class Listener : public QTcpServer {
public:
    // Has to be set before the listener starts, since calling an empty std::function throws.
    // Impl's constructor does it.
    std::function<void(qintptr)> on_accept;

protected:
    // Replaces the base class's handling, which would wrap the descriptor in a plain QTcpSocket
    // and queue it as pending. From here on, whoever receives the descriptor has to close it.
    void incomingConnection(qintptr handle) override { on_accept(handle); }
};

// 101 is not in the table because the WebSocket server writes that reply itself. A status that is
// not listed still yields a well-formed status line, with the word "Status".
QByteArray reason_phrase(int status) {
    static const QMap<int, QByteArray> reasons = {
        {200, "OK"},
        {302, "Found"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {426, "Upgrade Required"},
        {418, "I'm a teapot"},
        {500, "Internal Server Error"},
    };
    return reasons.value(status, "Status");
}

QByteArray compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Milliseconds on the clock QElapsedTimer uses, counted from its own reference point. The figures
// are good for differences between two readings, not for telling the time of day.
qint64 monotonic_ms() {
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

// The way Python's json.dumps writes a value with its defaults, which is how the PBX's feed
// reaches the client: blanks after ',' and ':', everything beyond ASCII as \u escapes of its
// UTF-16 units, object members in the order QJsonObject keeps them (by name).
void python_dumps(const QJsonValue& v, QByteArray& out) {
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += "null";
        return;
    case QJsonValue::Bool:
        out += v.toBool() ? "true" : "false";
        return;
    case QJsonValue::Double: {
        // Whole numbers are written without exponent or fraction, so 3.0 comes out as 3. The limit
        // lies just under 2^53 (9007199254740992), up to which a double holds every integer
        // exactly, and testing for finiteness first keeps the cast to qint64 defined. Anything
        // else gets 17 significant digits, enough to read the same double back.
        const double d = v.toDouble();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.007e15)
            out += QByteArray::number(static_cast<qint64>(d));
        else
            out += QByteArray::number(d, 'g', 17);
        return;
    }
    case QJsonValue::String:
        nivo::append_json_string(out, v.toString());
        return;
    case QJsonValue::Array: {
        out += '[';
        const QJsonArray a = v.toArray();
        for (qsizetype i = 0; i < a.size(); ++i) {
            if (i)
                out += ", ";
            python_dumps(a.at(i), out);
        }
        out += ']';
        return;
    }
    case QJsonValue::Object: {
        out += '{';
        const QJsonObject o = v.toObject();
        bool first = true;
        for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
            if (!first)
                out += ", ";
            first = false;
            // The key converts to a string QJsonValue, so it goes through the same escaping as any
            // text value.
            python_dumps(it.key(), out);
            out += ": ";
            python_dumps(it.value(), out);
        }
        out += '}';
        return;
    }
    }
}

QByteArray python_dumps(const QJsonObject& o) {
    QByteArray out;
    python_dumps(QJsonValue(o), out);
    return out;
}

// The value of header `name` (lower case) in a request head, empty when absent.
QByteArray header_value(const QByteArray& head, const QByteArray& name) {
    // Splitting at '\n' leaves a '\r' on the end of each line, which trimmed() takes off. The loop
    // starts at 1 to skip the request line, and the first header of that name wins.
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0 && lines[i].left(colon).trimmed().toLower() == name)
            return lines[i].mid(colon + 1).trimmed();
    }
    return {};
}

// "/a?b=1" gives "/a"; a target without a query comes back whole.
QByteArray path_of(const QByteArray& target) {
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

// A connection starts Undecided and leaves that state once: after Http or Feed has been chosen,
// on_data() does not ask again.
enum class Route { Undecided, Http, Feed };

// Where the bytes that have arrived so far are going, told from the request line and, for the
// feed's path, from the Upgrade header: anything but a WebSocket upgrade of the feed's path is
// left to the HTTP side as it was.
Route route_of(const QByteArray& seen) {
    const QByteArray feed_line = QByteArray("GET ") + FEED_PATH;
    const qsizetype line_end = seen.indexOf('\n');
    const QByteArray line = line_end < 0 ? seen : seen.left(line_end);
    // Compares just as much as has arrived. "GET /ws/on" agrees with the feed's line as far as it
    // goes and stays undecided, while "POST" differs at its first byte and is HTTP at once,
    // without waiting for the rest of the line.
    const qsizetype common = qMin(line.size(), feed_line.size());
    if (line.left(common) != feed_line.left(common))
        return Route::Http;
    // The line is not finished but could still become the feed's. Past MAX_HEAD it goes to the
    // HTTP side, whose parser then rejects it for the same excess.
    if (line_end < 0)
        return seen.size() > MAX_HEAD ? Route::Http : Route::Undecided;
    // The prefix test above also lets "/ws/online/blfx" through, so the complete path is compared
    // here, with any query cut off.
    const QList<QByteArray> first = line.trimmed().split(' ');
    if (first.size() != 3 || path_of(first[1]) != FEED_PATH)
        return Route::Http;
    const qsizetype end = seen.indexOf("\r\n\r\n");
    if (end < 0)
        return seen.size() > MAX_HEAD ? Route::Http : Route::Undecided;
    // Takes the head with the line break of its last header but without the blank line. A plain
    // GET of the feed's path ends up on the HTTP side, where route() answers 426.
    return header_value(seen.left(end + 2), "upgrade").toLower() == "websocket" ? Route::Feed
                                                                                : Route::Http;
}

PbxWeb::Canned json_reply(int status, const QJsonObject& o) {
    PbxWeb::Canned r;
    r.status = status;
    r.body = compact(o);
    return r;
}

PbxWeb::Canned detail(int status, const QString& text) {
    return json_reply(status, QJsonObject{{QStringLiteral("detail"), text}});
}

// Content-Length is always the real body size and the connection is always announced as closing,
// so a Canned reply needs neither among its own headers. Those follow in the order they were
// added.
QByteArray serialise(const PbxWeb::Canned& reply) {
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason_phrase(reply.status) + "\r\n";
    // An empty type leaves the header out, for the replies that come without one.
    if (!reply.content_type.isEmpty())
        out += "Content-Type: " + reply.content_type + "\r\n";
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto& header : reply.headers)
        out += header.first + ": " + header.second + "\r\n";
    out += "\r\n";
    return out + reply.body;
}

struct Request {
    QByteArray method;
    QByteArray target;
    QByteArray head;
    QByteArray body;
    qsizetype size = 0; // head and body, in bytes
};

// Incomplete means: call again with the same buffer once it has grown. Nothing is consumed, so
// each call parses from the first byte.
enum class Parse { Incomplete, Complete, Malformed };

// Reads one request off the front of `buffer`; `wants_continue` tells whether the client waits
// for "100 Continue" before it sends the body.
Parse parse_request(const QByteArray& buffer, Request& request, bool& wants_continue) {
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return buffer.size() > MAX_HEAD ? Parse::Malformed : Parse::Incomplete;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> first = lines.first().trimmed().split(' ');
    // Needs exactly three parts with an origin-form target, such as "POST /x HTTP/1.1". An
    // absolute URL or a doubled blank between the parts is malformed.
    if (first.size() != 3 || first[0].isEmpty() || !first[1].startsWith('/') ||
        !first[2].startsWith("HTTP/"))
        return Parse::Malformed;
    // Without a Content-Length header the body counts as empty, and the request is complete at the
    // blank line.
    qint64 length = 0;
    wants_continue = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0)
            return Parse::Malformed;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        if (name == "content-length") {
            bool ok = false;
            length = value.toLongLong(&ok);
            // The 16 MiB ceiling bounds what on_data() can be made to collect for one request, and
            // keeps the sum of head and body below well within range.
            if (!ok || length < 0 || length > 16 * 1024 * 1024)
                return Parse::Malformed;
        } else if (name == "expect") {
            wants_continue = value.toLower() == "100-continue";
        }
    }
    request.method = first[0];
    request.target = first[1];
    request.head = buffer.left(end + 4);
    request.size = end + 4 + static_cast<qsizetype>(length);
    // By now `wants_continue` is settled, which is what the caller relies on: a head with "Expect:
    // 100-continue" and "Content-Length: 5" but no body yet returns Incomplete with the flag set.
    if (buffer.size() < request.size)
        return Parse::Incomplete;
    request.body = buffer.mid(end + 4, static_cast<qsizetype>(length));
    return Parse::Complete;
}

// Blocks the calling thread until the program ends, for up to 10 s to start and 30 s to run. `out`
// may be null when the output is of no interest; `error` must point to a string, which is written
// on failure only.
bool run_openssl(const QStringList& args, QString* out, QString* error) {
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForStarted(10000)) {
        *error = QStringLiteral("openssl did not start: ") + p.errorString();
        return false;
    }
    // A program that hangs is killed and then waited for, so that the QProcess is not destroyed
    // while its child still runs.
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        *error = QStringLiteral("openssl did not finish: ") + args.join(QLatin1Char(' '));
        return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2")
                     .arg(args.first(), QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    if (out)
        *out = QString::fromLocal8Bit(p.readAllStandardOutput());
    return true;
}

// What waits in a TLS socket for the network: the plain bytes not yet encrypted and the
// encrypted ones not yet taken by the kernel.
qint64 queued(const QSslSocket* socket) {
    return socket->bytesToWrite() + socket->encryptedBytesToWrite();
}

// A sender keeps at most this much waiting in a socket, so that a body or a feed of any size
// goes out as fast as the client reads and no faster.
constexpr qint64 MAX_QUEUED = 1024 * 1024;
// The largest piece stream_message() writes at a time. The queue is checked before each piece, so
// what waits can pass MAX_QUEUED by one piece and its frame header, however large the frame is.
constexpr qint64 STREAM_CHUNK = 256 * 1024;

// The header of one WebSocket frame from the server (never masked).
QByteArray frame_header(bool fin, int opcode, qint64 length) {
    QByteArray h;
    // The top bit marks the last frame of a message. A text message in one frame starts with 0x81;
    // one in three frames starts them with 0x01, 0x00 and 0x80.
    h.append(static_cast<char>((fin ? 0x80 : 0) | opcode));
    // The length takes the shortest of three forms, high byte first: 125 is the single byte 125;
    // 300 is 126, 0x01, 0x2C; 70000 is 127 followed by eight bytes ending in 0x01, 0x11, 0x70.
    if (length < 126) {
        h.append(static_cast<char>(length));
    } else if (length <= 0xffff) {
        h.append(static_cast<char>(126));
        h.append(static_cast<char>(length >> 8));
        h.append(static_cast<char>(length & 0xff));
    } else {
        h.append(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            h.append(static_cast<char>((length >> shift) & 0xff));
    }
    return h;
}

// A file that cannot be opened reads as empty. make_certificate() then notices it as a certificate
// or key that does not load.
QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// The state behind PbxWeb and the handlers that work on it. The listener is the parent of the
// accepted sockets and of the adopted WebSockets, which is how the destructor finds them.
struct PbxWeb::Impl {
    // One accepted connection while it is open. A child of its socket, so both go together.
    struct Peer : QObject {
        QSslSocket* socket = nullptr;
        // Shared with the record until clear_record() lets go of it.
        std::shared_ptr<Connection> record;
        // Bytes of an HTTP request not yet complete. Feed connections leave it empty, as their
        // bytes are peeked at and not read here.
        QByteArray buffer;
        bool continued = false; // "100 Continue" sent
        bool done = false;      // the request was answered or stalled: nothing more is read
        Route route = Route::Undecided;
        // The feed's side, once the WebSocket handshake has been answered.
        QWebSocket* ws = nullptr;
        // Set by the first text message, whether its token is good or not: later messages are
        // recorded but not judged.
        bool token_seen = false;
        // True once the login event has gone out and until the WebSocket disconnects. Snapshots,
        // raw messages and floods go to peers with this flag.
        bool logged_in = false;
        // The flood's next message for this client.
        qsizetype flood_next = 0;
    };

    PbxWeb* q;
    // Holds the certificate and key files, so certificate_path() names an existing file for as
    // long as this object lives.
    QTemporaryDir dir;
    Listener listener;
    QString error;
    QString cert_name = QStringLiteral("localhost");
    QString cert_path;
    QString fingerprint;
    // Certificates made so far. It numbers the files, so a switch leaves the earlier ones on disk,
    // and a failed attempt does not use up its number.
    int certificates = 0;
    // Copied into each socket when it is accepted. Replacing it changes later handshakes, not
    // connections that already exist.
    QSslConfiguration tls;

    QMap<QString, User> users;
    std::optional<Canned> canned;
    bool stall_reply = false;
    bool stall_handshake = false;

    // In the order of acceptance. A closed connection stays listed, because the record is shared
    // with its Peer and outlives it.
    QList<std::shared_ptr<Connection>> record;
    // HTTP requests that were answered, streamed or deliberately stalled. A feed upgrade counts in
    // feed_total instead.
    int requests = 0;

    // Used only for its opening handshake, on sockets that are already encrypted and routed.
    QWebSocketServer ws_server{QStringLiteral("NIVO"), QWebSocketServer::NonSecureMode};
    QSet<QString> valid_tokens;
    QJsonArray items;
    // Sent as it stands, without checking it against `items`. set_extensions() stores what the
    // caller gives; set_ext_status() counts anew.
    QJsonObject item_totals = PbxWeb::totals_of({});
    int login_delay_ms = 0;
    bool feed_silent = false;
    bool close_after_login = false;
    std::optional<Streamed> streamed;
    // Adds up over all streamed replies, body bytes only. clear_record() leaves it alone, so a
    // test that wants one reply's share has to compare two readings.
    qint64 streamed_sent = 0;
    qint64 feed_streamed = 0;
    bool flooding = false;
    QList<QString> flood_messages;
    qint64 flood_sent = 0;
    // Index into flood_messages of the message sent last to any client; -1 until the first one.
    qsizetype flood_last = -1;
    // Handed to ws_server and not yet upgraded: its new WebSocket is matched to them by port.
    QList<QPointer<Peer>> upgrading;
    // A QPointer here turns null when the peer's socket is deleted. feed_client_count() removes
    // such entries, which is why it is called before the list is used or counted.
    QList<QPointer<Peer>> feed_peers;
    int feed_total = 0;
    int logins = 0;
    // When each feed connection was accepted, not when its handshake was done, so the gaps between
    // entries show how long a client waited before it connected again.
    QList<qint64> feed_times;
    QList<qint64> accepts;
    QStringList tokens_seen;

    explicit Impl(PbxWeb* owner) : q(owner) {
        listener.on_accept = [this](qintptr handle) {
            accept(handle);
        };
        QObject::connect(&ws_server, &QWebSocketServer::newConnection, &listener,
                         [this] { on_upgraded(); });
    }

    ~Impl() {
        // The WebSockets go first: each one uses its socket until it is gone.
        const QList<QWebSocket*> websockets = listener.findChildren<QWebSocket*>();
        for (QWebSocket* ws : websockets) {
            // Disconnecting first keeps abort() from running the handler set in adopt(), which
            // would emit signals on a PbxWeb that is already being destroyed.
            ws->disconnect();
            ws->abort();
            delete ws;
        }
        // The sockets go before the members their handlers use, and without telling them.
        const QList<QSslSocket*> sockets = listener.findChildren<QSslSocket*>();
        for (QSslSocket* socket : sockets) {
            socket->disconnect();
            socket->abort();
            delete socket;
        }
    }

    // Makes a self-signed certificate for cert_name, has openssl print its SHA-256 fingerprint and
    // loads both files into Qt. The members are assigned at the very end, so a failure at any step
    // leaves the previous certificate in use and explains itself in `error`.
    bool make_certificate() {
        if (!dir.isValid()) {
            error = QStringLiteral("no temporary directory: ") + dir.errorString();
            return false;
        }
        // It goes into openssl's -subj and -addext, where '/', ',' and '=' mean something.
        static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9.:-]+$"));
        if (!plain.match(cert_name).hasMatch()) {
            error = QStringLiteral("unusable certificate name: ") + cert_name;
            return false;
        }
        const int n = certificates + 1;
        const QString cert = dir.filePath(QStringLiteral("cert-%1.pem").arg(n));
        const QString key = dir.filePath(QStringLiteral("key-%1.pem").arg(n));
        const QHostAddress as_address(cert_name);
        QString san =
            (as_address.isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + cert_name;
        if (as_address != QHostAddress(QHostAddress::LocalHost))
            san += QStringLiteral(",IP:127.0.0.1");
        // "-nodes" leaves the key unencrypted: openssl would otherwise ask for a pass phrase, and
        // the QSslKey below is loaded without one.
        if (!run_openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                          QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                          QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"),
                          QStringLiteral("/CN=") + cert_name, QStringLiteral("-addext"),
                          QStringLiteral("subjectAltName=") + san, QStringLiteral("-keyout"), key,
                          QStringLiteral("-out"), cert},
                         nullptr, &error))
            return false;
        QString printed;
        if (!run_openssl({QStringLiteral("x509"), QStringLiteral("-in"), cert,
                          QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                          QStringLiteral("-sha256")},
                         &printed, &error))
            return false;
        // "sha256 Fingerprint=AB:CD:..."
        const QString digest = printed.section(QLatin1Char('='), 1).trimmed();
        const QSslCertificate certificate(read_file(cert), QSsl::Pem);
        const QSslKey private_key(read_file(key), QSsl::Ec, QSsl::Pem);
        // Qt signals a file it could not read or decode through a null object and not an error, so
        // this is where an unusable key or certificate shows up.
        if (certificate.isNull() || private_key.isNull() || digest.isEmpty()) {
            error = QStringLiteral("could not load the certificate openssl made in ") + dir.path();
            return false;
        }
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(certificate);
        config.setPrivateKey(private_key);
        // On the server's side this means that the client is not asked for a certificate of its
        // own.
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        config.setProtocol(QSsl::TlsV1_2OrLater);
        tls = config;
        cert_path = cert;
        fingerprint = digest;
        certificates = n;
        return true;
    }

    void accept(qintptr handle) {
        auto* socket = new QSslSocket(&listener);
        // On failure the socket has not taken the descriptor over, so it is closed by hand.
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            ::close(static_cast<int>(handle));
            return;
        }
        auto* peer = new Peer;
        // Ties the peer's life to its socket. Handlers below that use the peer as context are cut
        // when it goes, so they cannot run on a deleted one.
        peer->setParent(socket);
        peer->socket = socket;
        peer->record = std::make_shared<Connection>();
        peer->record->accepted_ms = monotonic_ms();
        accepts.append(peer->record->accepted_ms);
        record.append(peer->record);
        // Deletes the socket, and the Peer with it, after the running handlers have returned. The
        // Connection survives through `record`.
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        // Read once per connection: turning the stall off does not revive a connection accepted
        // while it was on. Such a connection is recorded, with its time, but none of its bytes are
        // kept.
        if (stall_handshake) {
            // The ClientHello is read and dropped: the client hears nothing back.
            QObject::connect(socket, &QIODevice::readyRead, socket,
                             [socket] { socket->readAll(); });
            return;
        }
        socket->setSslConfiguration(tls);
        QObject::connect(socket, &QSslSocket::encrypted, peer,
                         [peer] { peer->record->encrypted = true; });
        // Emitted for every byte the TLS layer sends, the handshake's first flight included.
        QObject::connect(socket, &QSslSocket::encryptedBytesWritten, peer,
                         [peer] { peer->record->certificate_presented = true; });
        QObject::connect(socket, &QIODevice::readyRead, peer, [this, peer] { on_data(*peer); });
        // A failed handshake (a client that refuses the certificate, or one speaking plain
        // HTTP) ends the connection, as a real server's would. A client's close is left to Qt,
        // which still sends what was written before it.
        QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                         [socket](QAbstractSocket::SocketError e) {
                             if (e != QAbstractSocket::RemoteHostClosedError &&
                                 socket->state() != QAbstractSocket::UnconnectedState)
                                 socket->abort();
                         });
        // Comes after the connects, so that no signal of the handshake is missed.
        socket->startServerEncryption();
    }

    // Runs whenever decrypted bytes arrive. It settles the route first, and for HTTP then collects
    // bytes until one whole request can be answered. A connection serves a single request.
    void on_data(Peer& peer) {
        if (peer.route == Route::Undecided) {
            // Only looked at: the WebSocket handshake must find the request head unread.
            const QByteArray seen = peer.socket->peek(peer.socket->bytesAvailable());
            // Assigned, not appended: each peek starts again at the first unread byte, so
            // appending would record the beginning several times.
            peer.record->received = seen;
            peer.route = route_of(seen);
            if (peer.route == Route::Undecided)
                return;
            if (peer.route == Route::Feed) {
                hand_to_feed(peer, seen);
                return;
            }
            // Read again below, as every byte of an HTTP connection is.
            peer.record->received.clear();
        }
        const QByteArray bytes = peer.socket->readAll();
        peer.record->received += bytes;
        // Bytes that come after the request was dealt with still reach the record, but are not
        // parsed.
        if (peer.done)
            return;
        peer.buffer += bytes;
        Request request;
        bool wants_continue = false;
        const Parse parsed = parse_request(peer.buffer, request, wants_continue);
        if (parsed == Parse::Incomplete) {
            // Sent once per connection. A client that waits for this line holds its body back, and
            // the request would stay incomplete without it.
            if (wants_continue && !peer.continued) {
                peer.continued = true;
                peer.socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            return;
        }
        // Set before any kind of reply, the stalled one included, so that more bytes cannot lead
        // to a second answer.
        peer.done = true;
        if (parsed == Parse::Malformed) {
            // The head could not be told from the rest, so what has arrived is kept in its place,
            // up to MAX_HEAD bytes. A malformed request gets its 400 even while a streamed,
            // stalled or canned reply is set.
            peer.record->request_head = peer.buffer.left(MAX_HEAD);
            answer(peer, detail(400, QStringLiteral("Requisição inválida.")));
            return;
        }
        peer.record->request_path = request.target;
        peer.record->request_head = request.head;
        peer.record->request_body = request.body;
        if (streamed) {
            stream_reply(peer, *streamed);
            return;
        }
        // The request counts as seen and is announced, then the connection stays open with nothing
        // written. The client is left to its own timeout.
        if (stall_reply) {
            ++requests;
            // The peer keeps its own share of the record, so a slot that calls clear_record() does
            // not pull it away during the signal.
            emit q->request_seen(*peer.record);
            return;
        }
        answer(peer, canned ? *canned : route(request));
    }

    // The reply is handed to the socket before request_seen is emitted, so a slot may already rely
    // on `status`, though the bytes may not have left yet.
    void answer(Peer& peer, const Canned& reply) {
        peer.record->status = reply.status;
        peer.socket->write(serialise(reply));
        // Closes once everything written has gone out.
        peer.socket->disconnectFromHost();
        ++requests;
        emit q->request_seen(*peer.record);
    }

    // The head now, the body as it is made: as fast as the client takes it, or a chunk an
    // interval. The connection closes after the last byte.
    void stream_reply(Peer& peer, const Streamed& st) {
        peer.record->status = st.status;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(st.status) + ' ' +
                          reason_phrase(st.status) + "\r\nContent-Type: application/json\r\n";
        // Without a length the client learns where the body ends from the connection closing.
        if (st.announce_length)
            head += "Content-Length: " + QByteArray::number(st.body_bytes) + "\r\n";
        head += "Connection: close\r\n\r\n";
        peer.socket->write(head);
        // Counted and announced with the head, before the first body byte, so a test can act while
        // the body is still on its way.
        ++requests;
        emit q->request_seen(*peer.record);
        // Shared because the lambda below is copied into the handlers, and each copy has to
        // advance the same position.
        auto sent = std::make_shared<qint64>(0);
        QSslSocket* socket = peer.socket;
        // Writes the next piece and returns false when none is left. The prefix goes first and 'x'
        // fills the rest: with body_bytes 10, chunk_bytes 4 and a 3-byte prefix, the pieces are
        // the prefix plus one 'x', four 'x', then two 'x' and the close.
        auto chunk = [this, socket, st, sent] {
            const qint64 left = st.body_bytes - *sent;
            if (left <= 0)
                return false;
            const qint64 n = std::min(left, st.chunk_bytes);
            QByteArray bytes = *sent < st.prefix.size() ? st.prefix.mid(*sent, n) : QByteArray();
            bytes.append(QByteArray(n - bytes.size(), 'x'));
            socket->write(bytes);
            *sent += n;
            streamed_sent += n;
            if (*sent >= st.body_bytes)
                socket->disconnectFromHost();
            return true;
        };
        if (st.interval_ms > 0) {
            // A child of the peer, so the ticks end when the connection goes. This mode keeps its
            // pace without looking at how much is queued, and the timer stops on the tick after
            // the last piece.
            auto* timer = new QTimer(&peer);
            QObject::connect(timer, &QTimer::timeout, &peer, [chunk, timer] {
                if (!chunk())
                    timer->stop();
            });
            timer->start(st.interval_ms);
            return;
        }
        // Fills the queue up to MAX_QUEUED and returns. Each batch of encrypted bytes written
        // calls it again, so the client's reading speed sets the pace and memory use stays
        // bounded.
        auto pump = [chunk, socket] {
            while (queued(socket) < MAX_QUEUED && chunk()) {
            }
        };
        QObject::connect(socket, &QSslSocket::encryptedBytesWritten, &peer, pump);
        pump();
    }

    // One text message made while it is sent, in frames of `frame_bytes`.
    void stream_message(Peer& peer, qint64 total, qint64 frame_bytes, const QByteArray& prefix) {
        // The frames are written by hand on the socket beneath the QWebSocket, because
        // sendTextMessage() would need the whole message in memory. The feed has to be left alone
        // until the last one is out: another message sent meanwhile would land between the
        // fragments.
        QSslSocket* socket = peer.socket;
        QPointer<Peer> p(&peer);
        auto left = std::make_shared<qint64>(total);   // of the message
        auto frame_left = std::make_shared<qint64>(0); // of the frame under way
        auto sent = std::make_shared<qint64>(0);       // of the message
        // Held through a shared pointer so that the first call and the signal handler run the same
        // function. The function does not capture the pointer, so there is no cycle to keep it
        // alive.
        auto pump = std::make_shared<std::function<void()>>();
        *pump = [this, socket, p, left, frame_left, sent, frame_bytes, prefix] {
            // `ws` turns null when the client disconnects, which ends the stream even if the
            // socket object is still there.
            while (p && p->ws && queued(socket) < MAX_QUEUED && (*left > 0 || *frame_left > 0)) {
                if (*frame_left == 0) {
                    // With total 10 and frame_bytes 4 the frames carry 4, 4 and 2 bytes. A
                    // frame_bytes below 1 counts as 1, so every round makes progress.
                    const qint64 length = std::min(*left, std::max<qint64>(frame_bytes, 1));
                    // Has to be worked out before `left` is reduced: the frame is the last one
                    // when it takes everything that remains.
                    const bool fin = length == *left;
                    // The first frame carries the text opcode 1, the following ones the
                    // continuation opcode 0. `sent` tells them apart, as it is zero only before
                    // the first frame.
                    socket->write(frame_header(fin, *sent == 0 ? 0x1 : 0x0, length));
                    *frame_left = length;
                    *left -= length;
                }
                const qint64 n = std::min(*frame_left, STREAM_CHUNK);
                QByteArray bytes;
                if (*sent < prefix.size())
                    bytes = prefix.mid(*sent, n);
                // Padded with blanks, which JSON allows after a value, so a prefix that is a
                // complete JSON text still parses however long the message grows.
                bytes.append(QByteArray(n - bytes.size(), ' '));
                socket->write(bytes);
                *frame_left -= n;
                *sent += n;
                // Payload bytes only, without frame headers, summed over all clients and messages.
                feed_streamed += n;
            }
        };
        QObject::connect(socket, &QSslSocket::encryptedBytesWritten, &peer, [pump] { (*pump)(); });
        (*pump)();
    }

    // The flood's next messages for `peer`, while its socket takes them.
    void flood(Peer& peer) {
        // Called from three places: the start of a flood, a login, and each write by a logged-in
        // client's socket. The conditions are therefore checked here and not by the callers.
        if (!flooding || flood_messages.isEmpty() || !peer.logged_in || !peer.ws ||
            peer.ws->state() != QAbstractSocket::ConnectedState)
            return;
        while (queued(peer.socket) < MAX_QUEUED) {
            // Goes round the list for as long as the flood lasts: with 3 messages, flood_next 4
            // picks the one at index 1. Each client keeps its own position, so a slow reader does
            // not hold back the others.
            const QString& message = flood_messages[peer.flood_next % flood_messages.size()];
            peer.ws->sendTextMessage(message);
            ++peer.flood_next;
            ++flood_sent;
            flood_last = (peer.flood_next - 1) % flood_messages.size();
        }
    }

    // Checks go from the outside in: path, method, body, credentials, then the user's settings.
    // The WebRTC refusal is therefore seen only with the right password, and an unknown login
    // reads the same as a wrong password.
    Canned route(const Request& request) const {
        const QByteArray path = path_of(request.target);
        if (path == FEED_PATH) {
            // The feed's path without a WebSocket upgrade, as a browser's plain GET would be.
            Canned r = detail(426, QStringLiteral("Esperado WebSocket."));
            r.headers.append(qMakePair(QByteArray("Upgrade"), QByteArray("websocket")));
            return r;
        }
        if (path != TOKEN_PATH)
            return detail(404, QStringLiteral("Not found."));
        if (request.method != "POST") {
            Canned r = detail(405, QStringLiteral("Método \"%1\" não permitido.")
                                       .arg(QString::fromLatin1(request.method)));
            r.headers.append(qMakePair(QByteArray("Allow"), QByteArray("POST")));
            return r;
        }
        QJsonParseError parse_error{};
        const QJsonDocument doc = QJsonDocument::fromJson(request.body, &parse_error);
        const QJsonObject login = doc.object();
        // Both fields must be JSON strings; a password sent as a number gets the 400 and not the
        // 401.
        if (parse_error.error != QJsonParseError::NoError || !doc.isObject() ||
            !login.value(QLatin1String("username")).isString() ||
            !login.value(QLatin1String("password")).isString())
            return detail(400, QStringLiteral("Requisição inválida."));
        const auto user = users.constFind(login.value(QLatin1String("username")).toString());
        if (user == users.constEnd() ||
            user->password != login.value(QLatin1String("password")).toString())
            return detail(401, QStringLiteral("Usuário ou senha inválidos."));
        if (user->webrtc)
            return detail(400,
                          QStringLiteral("Ramal com WebRTC habilitado não pode usar o softphone."));
        return json_reply(200, user->reply);
    }

    // ---- the presence feed

    void hand_to_feed(Peer& peer, const QByteArray& seen) {
        // Takes the record's data from the peeked copy, then passes the socket on with the head
        // still unread in it.
        const qsizetype end = seen.indexOf("\r\n\r\n");
        peer.record->request_head = seen.left(end + 4);
        peer.record->request_path = seen.left(seen.indexOf('\n')).trimmed().split(' ').value(1);
        peer.done = true;
        // Counted before the handshake, so an upgrade that ws_server goes on to refuse is an
        // attempt too.
        ++feed_total;
        feed_times.append(peer.record->accepted_ms);
        // From now on the bytes belong to the WebSocket. If on_data() stayed connected it would
        // read frames away from it.
        QObject::disconnect(peer.socket, &QIODevice::readyRead, &peer, nullptr);
        // Listed before the handover, because on_upgraded() looks here for the peer that belongs
        // to a new WebSocket.
        upgrading.append(&peer);
        // From here ws_server reads the head, answers 101 (or closes on a bad handshake) and
        // hands out a QWebSocket on this very socket.
        ws_server.handleConnection(peer.socket);
    }

    void on_upgraded() {
        while (ws_server.hasPendingConnections()) {
            QWebSocket* ws = ws_server.nextPendingConnection();
            Peer* peer = nullptr;
            // Removing an entry moves the next one to the same index, so `i` advances only when a
            // candidate is kept. Null entries are peers whose socket went away during the
            // handshake.
            for (qsizetype i = 0; i < upgrading.size();) {
                Peer* candidate = upgrading[i].data();
                if (!candidate) {
                    upgrading.removeAt(i);
                    continue;
                }
                // The QWebSocket does not give out its socket, so the client's address and port
                // identify it. All clients come over loopback, which leaves the port as the part
                // that differs.
                if (candidate->socket->peerPort() == ws->peerPort() &&
                    candidate->socket->peerAddress() == ws->peerAddress()) {
                    peer = candidate;
                    upgrading.removeAt(i);
                    break;
                }
                ++i;
            }
            // No peer claims this WebSocket, so nothing would ever track or serve it; it is ended
            // at once.
            if (!peer) {
                ws->abort();
                ws->deleteLater();
                continue;
            }
            adopt(*peer, ws);
        }
    }

    void adopt(Peer& peer, QWebSocket* ws) {
        // Owned here, so that ~Impl finds it and ends it before its socket.
        ws->setParent(&listener);
        peer.ws = ws;
        peer.record->websocket = true;
        peer.record->status = 101;
        feed_peers.append(&peer);
        Peer* p = &peer;
        QObject::connect(ws, &QWebSocket::textMessageReceived, p,
                         [this, p](const QString& message) { on_feed_text(*p, message); });
        QObject::connect(ws, &QWebSocket::binaryMessageReceived, p,
                         [p](const QByteArray& bytes) { p->record->ws_binary.append(bytes); });
        // deleteLater() and not delete, because this runs inside a signal of that very object. The
        // peer leaves the list before the count is announced, so listeners get the number without
        // it.
        QObject::connect(ws, &QWebSocket::disconnected, p, [this, p] {
            p->ws->deleteLater();
            p->ws = nullptr;
            p->logged_in = false;
            feed_peers.removeAll(p);
            emit q->feed_client_count_changed(feed_client_count());
        });
        emit q->feed_client_count_changed(feed_client_count());
    }

    // Counts upgraded connections, logged in or not, after dropping those whose peer is gone.
    int feed_client_count() {
        feed_peers.removeAll(nullptr);
        return static_cast<int>(feed_peers.size());
    }

    void on_feed_text(Peer& peer, const QString& message) {
        peer.record->ws_messages.append(message);
        emit q->feed_message_received(message);
        if (peer.token_seen)
            return;
        peer.token_seen = true;
        // Keeps the message as it arrived, not just the token in it, so a malformed login can be
        // examined as well.
        tokens_seen.append(message);
        // Text that is not a JSON object, or has no "token" member, gives an undefined value here.
        // That is not a string, so it is refused, and the signal below carries an empty token.
        const QJsonValue token =
            QJsonDocument::fromJson(message.toUtf8()).object().value(QLatin1String("token"));
        const bool accepted = token.isString() && valid_tokens.contains(token.toString());
        emit q->feed_token_checked(token.toString(), accepted);
        if (!accepted) {
            peer.ws->close(QWebSocketProtocol::CloseCodePolicyViolated,
                           QStringLiteral("Token inválido."));
            return;
        }
        // The token was accepted and announced as such, but the client hears nothing and the
        // connection stays open.
        if (feed_silent)
            return;
        Peer* p = &peer;
        // The peer is the timer's context, so the login is dropped if the connection is deleted
        // first. log_in() checks the WebSocket again in case it has merely begun to close.
        if (login_delay_ms > 0)
            QTimer::singleShot(login_delay_ms, p, [this, p] { log_in(*p); });
        else
            log_in(peer);
    }

    void log_in(Peer& peer) {
        if (!peer.ws || peer.ws->state() != QAbstractSocket::ConnectedState)
            return;
        // The client gets {"event": "login"} first and the snapshot second, both ahead of anything
        // a flood sends.
        peer.ws->sendTextMessage(QString::fromUtf8(
            python_dumps(QJsonObject{{QStringLiteral("event"), QStringLiteral("login")}})));
        peer.logged_in = true;
        peer.record->logged_in = true;
        ++logins;
        peer.ws->sendTextMessage(QString::fromUtf8(PbxWeb::snapshot_message(items, item_totals)));
        // Both messages are already queued, so the client sees a full login and then the close,
        // with no flood in between.
        if (close_after_login) {
            peer.ws->close(QWebSocketProtocol::CloseCodeBadOperation);
            return;
        }
        Peer* p = &peer;
        // Connected whether or not a flood is on, so one started later keeps going for this
        // client. It happens once per connection because just the first message can lead here.
        QObject::connect(peer.socket, &QSslSocket::encryptedBytesWritten, p,
                         [this, p] { flood(*p); });
        flood(peer);
    }

    // Every logged-in client, pruned of those that have gone.
    QList<QWebSocket*> logged_in_clients() {
        // Called for its pruning; the number is not needed.
        feed_client_count();
        QList<QWebSocket*> out;
        for (const QPointer<Peer>& p : feed_peers)
            if (p->logged_in && p->ws && p->ws->state() == QAbstractSocket::ConnectedState)
                out.append(p->ws);
        return out;
    }

    void push_snapshot() {
        // Built once and sent to every client, so all of them get the same text.
        const QString message = QString::fromUtf8(PbxWeb::snapshot_message(items, item_totals));
        for (QWebSocket* ws : logged_in_clients())
            ws->sendTextMessage(message);
    }
};

PbxWeb::PbxWeb(QObject* parent) : QObject(parent), _d(std::make_unique<Impl>(this)) {}

// Defined here, where Impl is complete: std::unique_ptr needs the full type to delete it.
PbxWeb::~PbxWeb() = default;

bool PbxWeb::start(const QString& cert_name, quint16 port) {
    // A second start fails without disturbing the running server. switch_certificate() is the way
    // to change the certificate while listening.
    if (_d->listener.isListening()) {
        _d->error = QStringLiteral("already listening on ") + server_text();
        return false;
    }
    _d->error.clear();
    _d->cert_name = cert_name;
    if (!_d->make_certificate())
        return false;
    // Listens on loopback only. With port 0 the system picks a free port, which port() then
    // reports.
    if (!_d->listener.listen(QHostAddress::LocalHost, port)) {
        _d->error = QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                        .arg(port)
                        .arg(_d->listener.errorString());
        return false;
    }
    return true;
}

QString PbxWeb::error() const {
    return _d->error;
}

quint16 PbxWeb::port() const {
    return _d->listener.serverPort();
}

QString PbxWeb::server_text() const {
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

QString PbxWeb::certificate_path() const {
    return _d->cert_path;
}

QString PbxWeb::openssl_fingerprint() const {
    return _d->fingerprint;
}

// Keeps the same name and the listening port. Open connections go on with the certificate they
// shook hands with, and later ones get the new one.
bool PbxWeb::switch_certificate() {
    _d->error.clear();
    return _d->make_certificate();
}

// Adding a login that exists replaces its user.
void PbxWeb::add_user(const QString& login, const User& user) {
    _d->users.insert(login, user);
}

void PbxWeb::add_user(const QString& login, const QString& password, const QString& sip_user,
                      const QString& sip_secret, int sip_port) {
    User user;
    user.password = password;
    user.reply = plausible_reply(login, sip_user, sip_secret, sip_port);
    add_user(login, user);
}

// For login "ana" the token is "tok-ana". Nothing is registered with the feed, so it refuses that
// token until add_token() is called with it.
QJsonObject PbxWeb::plausible_reply(const QString& login, const QString& sip_user,
                                    const QString& sip_secret, int sip_port) {
    return QJsonObject{
        {QStringLiteral("sip"),
         QJsonObject{
             {QStringLiteral("username"), sip_user},
             {QStringLiteral("secret"), sip_secret},
             {QStringLiteral("codecs"),
              QJsonArray{QStringLiteral("opus"), QStringLiteral("alaw"), QStringLiteral("ulaw")}},
             {QStringLiteral("dtmf_mode"), QStringLiteral("rfc4733")}}},
        {QStringLiteral("extensao"),
         QJsonObject{{QStringLiteral("exten"), sip_user},
                     {QStringLiteral("nome"), QStringLiteral("Ramal ") + sip_user}}},
        {QStringLiteral("servidor"), QJsonObject{{QStringLiteral("porta"), sip_port}}},
        {QStringLiteral("token"), QStringLiteral("tok-") + login},
    };
}

// std::nullopt brings back the routed replies. While one is set it answers every well-formed
// request, whatever its path or method.
void PbxWeb::set_canned(std::optional<Canned> canned) {
    _d->canned = std::move(canned);
}

void PbxWeb::set_stall_reply(bool stall) {
    _d->stall_reply = stall;
}

void PbxWeb::set_stall_handshake(bool stall) {
    _d->stall_handshake = stall;
}

// Returns copies of the records as they are now; a connection that goes on afterwards does not
// change them.
QList<PbxWeb::Connection> PbxWeb::connections() const {
    QList<Connection> out;
    for (const auto& c : _d->record)
        out.append(*c);
    return out;
}

QByteArray PbxWeb::all_received() const {
    QByteArray out;
    for (const auto& c : _d->record)
        out += c->received;
    return out;
}

int PbxWeb::requests() const {
    return _d->requests;
}

// Connections stay open and keep writing to their own records, but those no longer appear in
// connections(). Users, tokens, extensions and the byte counters of streams and floods are kept.
void PbxWeb::clear_record() {
    _d->record.clear();
    _d->requests = 0;
    _d->feed_total = 0;
    _d->logins = 0;
    _d->feed_times.clear();
    _d->accepts.clear();
    _d->tokens_seen.clear();
}

void PbxWeb::add_token(const QString& token) {
    _d->valid_tokens.insert(token);
}

// The token is checked once, at login, so a client that is already in stays connected and is
// refused on its next attempt.
void PbxWeb::remove_token(const QString& token) {
    _d->valid_tokens.remove(token);
}

QStringList PbxWeb::tokens() const {
    QStringList out(_d->valid_tokens.cbegin(), _d->valid_tokens.cend());
    // QSet keeps no particular order, so the list is sorted to make it comparable.
    out.sort();
    return out;
}

// The totals go out as given, even if they disagree with the items. Every logged-in client gets
// the new snapshot straight away.
void PbxWeb::set_extensions(const QJsonArray& items, const QJsonObject& totals) {
    _d->items = items;
    _d->item_totals = totals;
    _d->push_snapshot();
}

QJsonArray PbxWeb::extensions() const {
    return _d->items;
}

QJsonObject PbxWeb::totals() const {
    return _d->item_totals;
}

bool PbxWeb::set_ext_status(const QString& extensao, const QString& status) {
    for (qsizetype i = 0; i < _d->items.size(); ++i) {
        // A QJsonArray hands out values, so `item` is a copy and has to be put back with replace()
        // to take effect.
        QJsonObject item = _d->items.at(i).toObject();
        if (item.value(QLatin1String("extensao")).toString() != extensao)
            continue;
        item.insert(QStringLiteral("status"), status);
        _d->items.replace(i, item);
        // Counts all items anew, which overwrites any totals set by hand through set_extensions().
        _d->item_totals = totals_of(_d->items);
        _d->push_snapshot();
        return true;
    }
    // No such extension: nothing was changed and no snapshot was sent.
    return false;
}

// NOT_INUSE, BUSY, ONHOLD, RINGING and UNAVAILABLE give livres 1, ocupados 2 and tocando 1. A
// status not named here counts in none of the three, so the totals may add up to less than the
// number of items.
QJsonObject PbxWeb::totals_of(const QJsonArray& items) {
    int livres = 0;
    int ocupados = 0;
    int tocando = 0;
    for (const QJsonValue& v : items) {
        const QString status = v.toObject().value(QLatin1String("status")).toString();
        if (status == QLatin1String("NOT_INUSE"))
            ++livres;
        else if (status == QLatin1String("INUSE") || status == QLatin1String("BUSY") ||
                 status == QLatin1String("ONHOLD"))
            ++ocupados;
        else if (status == QLatin1String("RINGING") || status == QLatin1String("RINGINUSE"))
            ++tocando;
    }
    return QJsonObject{{QStringLiteral("livres"), livres},
                       {QStringLiteral("ocupados"), ocupados},
                       {QStringLiteral("tocando"), tocando}};
}

QByteArray PbxWeb::snapshot_message(const QJsonArray& items, const QJsonObject& totals) {
    // Members come out by name. With no items: {"event": "blf", "message": [], "total": {"livres":
    // 0, "ocupados": 0, "tocando": 0}}.
    return python_dumps(QJsonObject{{QStringLiteral("event"), QStringLiteral("blf")},
                                    {QStringLiteral("message"), items},
                                    {QStringLiteral("total"), totals}});
}

void PbxWeb::send_raw_to_feed(const QByteArray& text) {
    // The text need not be JSON, but it does pass through QString, so bytes that are not valid
    // UTF-8 reach the client as replacement characters. send_binary_to_feed() sends bytes
    // unchanged.
    const QString message = QString::fromUtf8(text);
    for (QWebSocket* ws : _d->logged_in_clients())
        ws->sendTextMessage(message);
}

void PbxWeb::send_binary_to_feed(const QByteArray& bytes) {
    for (QWebSocket* ws : _d->logged_in_clients())
        ws->sendBinaryMessage(bytes);
}

void PbxWeb::drop_feed_connections() {
    _d->feed_client_count();
    // Works on a copy, because abort() can run the disconnected handler, which takes the peer out
    // of feed_peers during the loop.
    const QList<QPointer<Impl::Peer>> peers = _d->feed_peers;
    for (const QPointer<Impl::Peer>& p : peers) {
        if (!p || !p->ws)
            continue;
        // Linger 0: closing sends a reset instead of an orderly end of stream.
        const struct linger reset = {1, 0};
        const qintptr fd = p->socket->socketDescriptor();
        if (fd >= 0)
            ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        // The linger option has to be on the descriptor before this call closes it.
        p->ws->abort();
    }
}

void PbxWeb::close_feed_connections(QWebSocketProtocol::CloseCode code) {
    _d->feed_client_count();
    // A copy, for the same reason as in drop_feed_connections(). This is the orderly end: the
    // client gets a close frame with `code`.
    const QList<QPointer<Impl::Peer>> peers = _d->feed_peers;
    for (const QPointer<Impl::Peer>& p : peers)
        if (p && p->ws)
            p->ws->close(code);
}

void PbxWeb::set_feed_login_delay_ms(int ms) {
    _d->login_delay_ms = ms;
}

void PbxWeb::set_streamed_reply(std::optional<Streamed> streamed) {
    _d->streamed = std::move(streamed);
}

qint64 PbxWeb::streamed_bytes_sent() const {
    return _d->streamed_sent;
}

void PbxWeb::stream_message_to_feed(qint64 total_bytes, qint64 frame_bytes,
                                    const QByteArray& prefix) {
    _d->feed_client_count();
    const QList<QPointer<Impl::Peer>> peers = _d->feed_peers;
    for (const QPointer<Impl::Peer>& p : peers)
        if (p && p->logged_in && p->ws && p->ws->state() == QAbstractSocket::ConnectedState)
            _d->stream_message(*p, total_bytes, frame_bytes, prefix);
}

qint64 PbxWeb::feed_bytes_streamed() const {
    return _d->feed_streamed;
}

void PbxWeb::start_feed_flood(const QList<QByteArray>& messages) {
    _d->flood_messages.clear();
    for (const QByteArray& m : messages)
        _d->flood_messages.append(QString::fromUtf8(m));
    // Set before the loop, as flood() does nothing without it. Clients that are not logged in yet
    // are skipped here and join from log_in().
    _d->flooding = true;
    _d->feed_client_count();
    const QList<QPointer<Impl::Peer>> peers = _d->feed_peers;
    for (const QPointer<Impl::Peer>& p : peers)
        if (p)
            _d->flood(*p);
}

void PbxWeb::stop_feed_flood() {
    // No further messages are made, but those already queued in the sockets still go out.
    _d->flooding = false;
}

qint64 PbxWeb::feed_flood_sent() const {
    return _d->flood_sent;
}

QByteArray PbxWeb::feed_flood_last() const {
    // value() gives an empty text if the index is beyond the current list, as it can be after a
    // new flood with fewer messages has replaced the old one.
    return _d->flood_last < 0 ? QByteArray() : _d->flood_messages.value(_d->flood_last).toUtf8();
}

void PbxWeb::set_feed_close_after_login(bool close) {
    _d->close_after_login = close;
}

void PbxWeb::set_feed_silent(bool silent) {
    _d->feed_silent = silent;
}

int PbxWeb::feed_connections_total() const {
    return _d->feed_total;
}

int PbxWeb::feed_clients() const {
    return _d->feed_client_count();
}

int PbxWeb::feed_logins() const {
    return _d->logins;
}

QList<qint64> PbxWeb::feed_attempt_times() const {
    return _d->feed_times;
}

QList<qint64> PbxWeb::accept_times() const {
    return _d->accepts;
}

QStringList PbxWeb::feed_tokens_received() const {
    return _d->tokens_seen;
}

// Produces a fingerprint to test pinning with. "switch" returns the one read before the
// certificate was replaced, so it no longer fits the server; "lower" returns the right one in
// lower case. A failed switch or any other word gives a null string.
QString mismatched_pin(PbxWeb& web, const QString& how) {
    const QString pin = web.openssl_fingerprint();
    if (how == QLatin1String("switch"))
        return web.switch_certificate() ? pin : QString();
    if (how == QLatin1String("lower"))
        return pin.toLower();
    return QString();
}

} // namespace test
