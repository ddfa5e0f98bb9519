#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QSslConfiguration>
#include <QString>

class QSslCertificate;
class QSslSocket;

// Trust on first use: the SHA-256 fingerprint of the server's own certificate stands in for
// the authority and host-name checks once the user has trusted it.
namespace nivo::tls {

// 32 upper-case hex pairs joined by ':' (95 characters).
QString fingerprint_of(const QByteArray& der);

// The platform's client settings without chain or host-name verification; the host name is
// still sent as the server name.
QSslConfiguration make_pinned_context();

// The certificate a server presents right now (pinned handshake, no application data).
// Throws std::runtime_error with the connection's own error text.
QSslCertificate fetch_server_certificate(const QString& host, int port, double timeout);
QString fetch_server_fingerprint(const QString& host, int port = 443, double timeout = 10.0);

// True only when the connection has a peer certificate whose fingerprint is `expected`.
bool matches(const QSslSocket& connection, const QString& expected);
// The same check on the peer certificate of a session that a socket does not expose (an HTTP
// reply's or a WebSocket's); a null certificate never matches.
bool matches(const QSslCertificate& peer, const QString& expected);

// A socket failure in the user's words: the usual ones in Portuguese, the rest as Qt has them.
QString socket_error_text(QAbstractSocket::SocketError error, const QString& qt_text);

} // namespace nivo::tls
