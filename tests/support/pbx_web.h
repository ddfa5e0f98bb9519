#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

class QSslServer;
class QSslSocket;

namespace test {

// A stand-in for the PBX's web side: HTTPS on loopback with a self-signed certificate made at
// start, speaking the softphone's provisioning exchange (POST /api/v2/softphone/token/ with a
// JSON login, answered with the SIP account). It keeps every byte of application data each
// connection carried, so a test can show what the softphone did or did not send. Runs on the
// thread that created it; the tests spin that thread's event loop while they wait.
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
        bool encrypted = false;  // the TLS handshake completed
        QByteArray received;     // decrypted application bytes, in order
        QByteArray request_path; // of the first request, empty when none was parsed
        QByteArray request_head; // request line and headers of the first request, as sent
        QByteArray request_body; // its body (Content-Length bytes)
        int status = 0;          // the status answered, 0 while none was sent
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
    // Accept the request and never answer it (the connection stays open, silent).
    void set_stall_reply(bool stall);
    // Accept TCP and never take part in the TLS handshake.
    void set_stall_handshake(bool stall);

    // Every connection so far, in order of acceptance.
    QList<Connection> connections() const;
    // All decrypted bytes of all connections, concatenated.
    QByteArray all_received() const;
    // Requests answered (or stalled) so far.
    int requests() const;
    // Forgets every connection and request so far; connections still open are no longer
    // recorded.
    void clear_record();

signals:
    // After a request has been answered (or stalled), with its connection's record.
    void request_seen(const test::PbxWeb::Connection& connection);

private:
    struct Impl;
    std::unique_ptr<Impl> _d;
};

} // namespace test
