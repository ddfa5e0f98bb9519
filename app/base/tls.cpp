/*
 * Identifies a TLS server by the SHA-256 fingerprint of its certificate instead of by its chain. A
 * fetch opens a short blocking connection and returns what the server presented, and matches()
 * compares a later peer with the stored text. The handshake accepts whatever certificate comes, so
 * the decision rests on that comparison.
 */
#include "app/base/tls.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslSocket>

#include <stdexcept>

namespace nivo::tls {

QString fingerprint_of(const QByteArray& der) {
    const QByteArray hex =
        QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex().toUpper();
    QStringList pairs;
    // SHA-256 gives 32 bytes, hence 64 hex digits, taken two at a time: "A1B2..." becomes
    // "A1:B2:...".
    for (qsizetype i = 0; i < hex.size(); i += 2)
        pairs << QString::fromLatin1(hex.mid(i, 2));
    return pairs.join(QLatin1Char(':'));
}

QSslConfiguration make_pinned_context() {
    QSslConfiguration cfg = QSslConfiguration::defaultConfiguration();
    cfg.setPeerVerifyMode(QSslSocket::VerifyNone);
    return cfg;
}

QSslCertificate fetch_server_certificate(const QString& host, int port, double timeout) {
    // Seconds to milliseconds: 10.0 gives 10000. The calling thread is blocked while it waits.
    const int ms = static_cast<int>(timeout * 1000);
    QSslSocket socket;
    socket.setSslConfiguration(make_pinned_context());
    socket.connectToHostEncrypted(host, static_cast<quint16>(port));
    // The time-out applies to each step on its own: connecting, then the handshake.
    if (!socket.waitForConnected(ms) || !socket.waitForEncrypted(ms))
        throw std::runtime_error(
            socket_error_text(socket.error(), socket.errorString()).toStdString());
    // Taken before the disconnection, while the session still holds it.
    const QSslCertificate cert = socket.peerCertificate();
    socket.disconnectFromHost();
    // The socket may already be unconnected here, and waiting in that state is an error in Qt.
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(ms);
    if (cert.isNull())
        throw std::runtime_error("Servidor não apresentou certificado.");
    return cert;
}

QString fetch_server_fingerprint(const QString& host, int port, double timeout) {
    return fingerprint_of(fetch_server_certificate(host, port, timeout).toDer());
}

bool matches(const QSslSocket& connection, const QString& expected) {
    return matches(connection.peerCertificate(), expected);
}

bool matches(const QSslCertificate& peer, const QString& expected) {
    // The comparison is of exact text, so `expected` needs the upper-case, colon-separated form
    // that fingerprint_of() produces.
    return !peer.isNull() && fingerprint_of(peer.toDer()) == expected;
}

QString socket_error_text(QAbstractSocket::SocketError error, const QString& qt_text) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("conexão recusada");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("servidor não encontrado");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("tempo esgotado");
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("o servidor encerrou a conexão");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("rede indisponível");
    case QAbstractSocket::SslHandshakeFailedError:
        // Qt's text is kept here because the error code alone does not tell why the handshake
        // failed.
        return QStringLiteral("falha na negociação TLS (%1)").arg(qt_text);
    default:
        return qt_text;
    }
}

} // namespace nivo::tls
