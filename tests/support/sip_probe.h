/*
 * Sends one hand-built SIP request over UDP and reports the status code that comes back, without a
 * SIP stack. request_status() binds a socket, has sip_request() write the message around that
 * socket's port and a random call id, and then waits for a reply carrying the same id. The request
 * is sent once and not repeated, so a lost datagram also ends as 0.
 */
#pragma once

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QString>
#include <QUdpSocket>

namespace nivo::test {

// A request for `user` as a stranger would send it, from a socket of its own.
inline QByteArray sip_request(const QString& method, const QString& host, int port, int local_port,
                              const QString& call_id, const QString& user,
                              const QByteArray& content_type = {}, const QByteArray& body = {}) {
    // The arg() calls fill the markers in stages: user and host take %1 and %2, the port %3, the
    // local port %4, and the last call puts the call id in %5 and the method in %6. The call id
    // thus serves as branch, tag and Call-ID at once.
    QByteArray head = QStringLiteral("%6 sip:%1@%2:%3 SIP/2.0\r\n"
                                     "Via: SIP/2.0/UDP 127.0.0.1:%4;rport;branch=z9hG4bK%5\r\n"
                                     "Max-Forwards: 70\r\n"
                                     "From: <sip:probe@127.0.0.1>;tag=%5\r\n"
                                     "To: <sip:%1@%2>\r\n"
                                     "Call-ID: %5@probe\r\n"
                                     "CSeq: 1 %6\r\n")
                          .arg(user, host)
                          .arg(port)
                          .arg(local_port)
                          .arg(call_id, method)
                          .toLatin1();
    if (!content_type.isEmpty())
        head += "Content-Type: " + content_type + "\r\n";
    return head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The status code of the final answer to a request sent over UDP, or 0 when none came in time
// (a closed port's ICMP refusal counts as none).
inline int request_status(const QString& method, const QHostAddress& host, int port, int timeout_ms,
                          const QString& user = "1001", const QByteArray& content_type = {},
                          const QByteArray& body = {}) {
    QUdpSocket s;
    // Binding comes first because the Via header needs the local port the system picks for port 0.
    if (!s.bind(QHostAddress::LocalHost, 0))
        return 0;
    const QString call_id = QString::number(QRandomGenerator::global()->generate64(), 16);
    s.writeDatagram(sip_request(method, host.toString(), port, s.localPort(), call_id, user,
                                content_type, body),
                    host, port);
    const QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        if (!s.hasPendingDatagrams() && !s.waitForReadyRead(int(deadline.remainingTime())))
            continue;
        while (s.hasPendingDatagrams()) {
            const QByteArray reply = s.receiveDatagram().data();
            // Datagrams that are not SIP replies, or that belong to another request, are dropped
            // without ending the wait.
            if (!reply.startsWith("SIP/2.0 ") || !reply.contains(call_id.toLatin1()))
                continue;
            // "SIP/2.0 " is 8 characters long, so "SIP/2.0 200 OK" gives 200. Provisional answers
            // such as 100 or 180 are below 200 and keep the loop waiting.
            const int code = reply.mid(8, 3).toInt();
            if (code >= 200)
                return code;
        }
    }
    return 0;
}

inline int options_status(const QHostAddress& host, int port, int timeout_ms,
                          const QString& user = "1001") {
    return request_status(QStringLiteral("OPTIONS"), host, port, timeout_ms, user);
}

} // namespace nivo::test
