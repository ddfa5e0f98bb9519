#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWebSocketProtocol>

#include <memory>
#include <optional>

class QSslServer;
class QSslSocket;

namespace test {

// A stand-in for the PBX's web side: HTTPS on loopback with a self-signed certificate made at
// start, speaking the softphone's provisioning exchange (POST /api/v2/softphone/token/ with a
// JSON login, answered with the SIP account) and, on the same port, the live presence feed
// (a WebSocket upgrade of GET /ws/online/blf). It keeps every byte of application data each
// connection carried before any upgrade, so a test can show what the softphone did or did not
// send. Runs on the thread that created it; the tests spin that thread's event loop while they
// wait.
//
// The feed, as the PBX speaks it: the client sends one text message, {"token": "<token>"}.
// A token added with add_token() is answered with {"event": "login"} and at once the current
// snapshot, {"event": "blf", "message": [...], "total": {...}}; every later change goes to every
// logged-in client as a new whole snapshot. Anything else as the first message (an unknown
// token, junk, no "token" string) ends the WebSocket with close code 1008 (policy violation)
// and the reason "Token inválido.", without a login. What the client sends after its first
// message is recorded and ignored. The server's JSON is written the way the PBX's Python
// writes it: ", " and ": " between items, non-ASCII as \uXXXX escapes.
class PbxWeb : public QObject {
    Q_OBJECT
public:
    // One web login and what the server answers for it.
    struct User {
        QString password;
        // The JSON object sent with 200 for this login (sip, extensao, servidor, token).
        QJsonObject reply;
        // WebRTC enabled on the extension: refused with 400 and a detail naming WebRTC.
        bool webrtc = false;
    };

    // A reply sent to every request instead of the users' answers, for the status and body
    // cases: any status, any bytes, any extra headers.
    struct Canned {
        int status = 200;
        QByteArray body;
        QByteArray content_type = "application/json"; // empty: no Content-Type header
        QList<QPair<QByteArray, QByteArray>> headers; // e.g. {"Location", "https://..."}
    };

    // What one accepted TCP connection saw.
    struct Connection {
        // The server answered the client's hello: its certificate went out. A client that
        // refuses the certificate and hangs up leaves this true and encrypted false.
        bool certificate_presented = false;
        bool encrypted = false; // the TLS handshake completed
        // Decrypted application bytes, in order; for the feed, those that came before the
        // upgrade (its request head), since the frames after it are the WebSocket's to read.
        QByteArray received;
        QByteArray request_path; // of the first request, empty when none was parsed
        QByteArray request_head; // request line and headers of the first request, as sent
        QByteArray request_body; // its body (Content-Length bytes)
        int status = 0;          // the status answered (101 for the feed), 0 while none was sent
        // When the TCP connection was accepted, in ms of the monotonic clock that
        // QElapsedTimer::msecsSinceReference() reads.
        qint64 accepted_ms = 0;
        bool websocket = false;      // upgraded to the presence feed
        bool logged_in = false;      // the feed's login was sent on it
        QStringList ws_messages;     // text messages from the client, in order
        QList<QByteArray> ws_binary; // binary messages from the client, in order
    };

    explicit PbxWeb(QObject* parent = nullptr);
    ~PbxWeb() override;

    // Makes a self-signed certificate (CN and subjectAltName `cert_name`, plus IP 127.0.0.1)
    // and listens on 127.0.0.1 at a free port, or at `port` when it is not 0. False with a
    // reason in error() when the certificate or the socket could not be made.
    bool start(const QString& cert_name = QStringLiteral("localhost"), quint16 port = 0);
    QString error() const;
    quint16 port() const;
    // What a person types in the server field: "127.0.0.1:<port>".
    QString server_text() const;

    // The certificate being presented: its PEM file and its SHA-256 fingerprint as openssl
    // prints it ("AB:CD:..."), taken from `openssl x509 -fingerprint -sha256`, not from Qt.
    QString certificate_path() const;
    QString openssl_fingerprint() const;
    // A fresh self-signed certificate for the same name; later handshakes present it.
    bool switch_certificate();

    // Logins; adding a login again replaces it. The first form answers `user.reply` as it is,
    // also when it is empty. The second fills a plausible reply: plausible_reply().
    void add_user(const QString& login, const User& user);
    void add_user(const QString& login, const QString& password, const QString& sip_user,
                  const QString& sip_secret, int sip_port);
    // sip {username: sip_user, secret: sip_secret, codecs ["opus","alaw","ulaw"], dtmf_mode
    // "rfc4733"}, extensao {exten: sip_user, nome: "Ramal <sip_user>"}, servidor {porta:
    // sip_port}, token "tok-<login>".
    static QJsonObject plausible_reply(const QString& login, const QString& sip_user,
                                       const QString& sip_secret, int sip_port);
    void set_canned(std::optional<Canned> canned);
    // A reply whose body is made while it is sent, for sizes no test holds in memory: `prefix`
    // and then 'x' up to `body_bytes`, in chunks of `chunk_bytes`, each as soon as the client
    // has taken the one before (`interval_ms` 0) or one every `interval_ms`. With
    // `announce_length` the head carries the Content-Length; without it the body ends with the
    // connection, as HTTP/1.0 servers and proxies send one.
    struct Streamed {
        int status = 200;
        QByteArray prefix;
        qint64 body_bytes = 0;
        bool announce_length = true;
        qint64 chunk_bytes = 64 * 1024;
        int interval_ms = 0;
    };
    void set_streamed_reply(std::optional<Streamed> streamed);
    // Bytes of streamed bodies that went out so far (written to the socket and taken by it).
    qint64 streamed_bytes_sent() const;
    // Accept the request and never answer it (the connection stays open, silent).
    void set_stall_reply(bool stall);
    // Accept TCP and never take part in the TLS handshake.
    void set_stall_handshake(bool stall);

    // The presence feed. Tokens the feed accepts; adding one again changes nothing.
    void add_token(const QString& token);
    void remove_token(const QString& token);
    QStringList tokens() const;
    // The extensions every logged-in client sees, with the totals sent beside them as they are
    // (not checked against the items, so a test can send inconsistent ones). Each call pushes
    // the snapshot to every logged-in client, also when nothing changed.
    void set_extensions(const QJsonArray& items, const QJsonObject& totals);
    QJsonArray extensions() const;
    QJsonObject totals() const;
    // Sets the status of the item whose "extensao" is `extensao`, recomputes the totals
    // (totals_of()) and pushes. False, and nothing sent, when there is no such item.
    bool set_ext_status(const QString& extensao, const QString& status);
    // {"livres": NOT_INUSE, "ocupados": INUSE + BUSY + ONHOLD, "tocando": RINGING + RINGINUSE},
    // counted over `items`.
    static QJsonObject totals_of(const QJsonArray& items);
    // The snapshot message as the feed sends it.
    static QByteArray snapshot_message(const QJsonArray& items, const QJsonObject& totals);
    // Any text (junk, an array, an event without "event") as one text frame to every
    // logged-in client; it goes through QString, so bytes that are not UTF-8 arrive replaced.
    void send_raw_to_feed(const QByteArray& text);
    // Any bytes as one binary frame to every logged-in client.
    void send_binary_to_feed(const QByteArray& bytes);
    // One text message of `total_bytes` to every logged-in client, made while it is sent:
    // `prefix` and then blanks, in frames of `frame_bytes` (one frame when it is at least
    // `total_bytes`), each frame's header first and its payload as fast as the client takes it.
    // A message whose header announces half a gigabyte costs the stand-in a megabyte.
    void stream_message_to_feed(qint64 total_bytes, qint64 frame_bytes,
                                const QByteArray& prefix = QByteArray());
    // Bytes of streamed messages that went out so far.
    qint64 feed_bytes_streamed() const;
    // `messages`, in turn, as text messages to every logged-in client, as fast as each client
    // takes them, until stop_feed_flood(): a client gets the next while less than a megabyte
    // waits in its socket, so the flood is as fast as the client reads and costs no memory.
    void start_feed_flood(const QList<QByteArray>& messages);
    void stop_feed_flood();
    // Messages of floods sent so far, and the last one sent.
    qint64 feed_flood_sent() const;
    QByteArray feed_flood_last() const;
    // Ends every feed connection at once with a TCP reset: no close frame, no goodbye, as
    // when the server's process dies or the network drops.
    void drop_feed_connections();
    // Ends every feed connection with a WebSocket close frame carrying `code`.
    void close_feed_connections(
        QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeGoingAway);
    // The login (and the first snapshot) go out this long after the token arrived.
    void set_feed_login_delay_ms(int ms);
    // Accepts the upgrade and the token and then says nothing: no login, no snapshot.
    void set_feed_silent(bool silent);
    // Accepts the upgrade and the token, sends the login and the snapshot, and closes the
    // WebSocket at once (close code 1011), as a server restarting in a loop does.
    void set_feed_close_after_login(bool close);

    // Connections whose upgrade request for the feed arrived (a connection that failed in TLS
    // never said where it was going: it shows only in accept_times() and connections()).
    int feed_connections_total() const;
    // Feed WebSockets open now.
    int feed_clients() const;
    // Logins sent so far.
    int feed_logins() const;
    // accepted_ms of every connection that asked for the feed, in order.
    QList<qint64> feed_attempt_times() const;
    // accepted_ms of every TCP connection accepted, whatever it turned out to be.
    QList<qint64> accept_times() const;
    // The first text message of each feed client, exactly as it arrived: the token message
    // the client is meant to send, or whatever it sent instead.
    QStringList feed_tokens_received() const;

    // Every connection so far, in order of acceptance.
    QList<Connection> connections() const;
    // All decrypted bytes of all connections, concatenated.
    QByteArray all_received() const;
    // HTTP requests answered (or stalled) so far; feed upgrades are not among them.
    int requests() const;
    // Forgets every connection, request and feed count so far; connections still open are no
    // longer recorded. The feed's clients stay connected.
    void clear_record();

signals:
    // After a request has been answered (or stalled), with its connection's record.
    void request_seen(const test::PbxWeb::Connection& connection);
    // A text message from a feed client.
    void feed_message_received(const QString& message);
    // A feed client's first message was judged: `token` is its "token" string (empty when it
    // had none).
    void feed_token_checked(const QString& token, bool accepted);
    // The number of open feed WebSockets changed.
    void feed_client_count_changed(int clients);

private:
    struct Impl;
    std::unique_ptr<Impl> _d;
};

// A pin the stand-in's certificate does not match, made the way `how` says: "switch" presents a
// new certificate and keeps the old fingerprint as the pin, "lower" keeps the certificate and
// writes its fingerprint in lower case. Empty for any other `how` or a failed switch.
QString mismatched_pin(PbxWeb& web, const QString& how);

} // namespace test
