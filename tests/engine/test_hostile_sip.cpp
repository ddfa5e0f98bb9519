#include "app/engine/host/sip_worker.h"
#include "support/engine_fixture.h"
#include "support/peer_phone.h"
#include "support/sip_recorder.h"
#include "support/test_env.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

#include <memory>
#include <random>

using namespace nivo;
using nivo::test::PeerPhone;

// Whatever a registrar, or anyone sending through one, puts on the wire must neither end the
// program nor leave it deaf. The phone listens nowhere, so the one way in for SIP is its
// registrar: here the test is that registrar and sends, from the registrar's own socket or
// connection, hand-made malformed SIP (tests/hostile_sip) and seeded mutations of ordinary
// requests and responses. Every so often it asks OPTIONS and must be answered.

namespace {

constexpr int WAIT_MS = 20000;
constexpr int PROBE_EVERY = 100;
constexpr int UDP_MUTATIONS = 3000;
constexpr int TCP_MUTATIONS = 400;
constexpr int TCP_MUTATIONS_PER_CONNECTION = 10;

// The mutations are the same on every run; NIVO_HOSTILE_SEED explores others by hand.
unsigned seed_or(unsigned fixed) {
    bool ok = false;
    const unsigned chosen = qEnvironmentVariable("NIVO_HOSTILE_SEED").toUInt(&ok);
    return ok ? chosen : fixed;
}

// What a call from another extension, relayed by the registrar, and the replies to the phone's
// own requests look like; `reg_port` is the registrar's, `phone_port` the phone's.
QList<QByteArray> templates(int reg_port, int phone_port) {
    const QString via = QStringLiteral("Via: SIP/2.0/UDP 127.0.0.1:%1;branch=z9hG4bK%2\r\n"
                                       "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKorigin\r\n");
    const QString sdp = QStringLiteral("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
                                       "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                       "m=audio 40000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\n"
                                       "a=rtpmap:101 telephone-event/8000\r\n");
    int n = 0;
    const auto request = [&](const QString& method, const QString& type = {},
                             const QString& body = {}, const QString& extra = {}) {
        QString m =
            QStringLiteral("%1 sip:1001@127.0.0.1:%2 SIP/2.0\r\n").arg(method).arg(phone_port);
        m += via.arg(reg_port).arg(++n);
        m += QStringLiteral("Max-Forwards: 69\r\nFrom: <sip:2001@127.0.0.1>;tag=t%1\r\n"
                            "To: <sip:1001@127.0.0.1>\r\nCall-ID: c%1@hostile\r\n"
                            "CSeq: 1 %2\r\nContact: <sip:2001@127.0.0.1:%3>\r\n")
                 .arg(n)
                 .arg(method)
                 .arg(reg_port);
        m += extra;
        if (!type.isEmpty())
            m += QStringLiteral("Content-Type: %1\r\n").arg(type);
        m += QStringLiteral("Content-Length: %1\r\n\r\n").arg(body.toUtf8().size()) + body;
        return m.toUtf8();
    };
    const auto response = [&](int code, const QString& method) {
        return QStringLiteral(
                   "SIP/2.0 %1 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:%2;branch=z9hG4bKr%3\r\n"
                   "From: <sip:1001@127.0.0.1>;tag=r%3\r\nTo: <sip:2001@127.0.0.1>;tag=s\r\n"
                   "Call-ID: r%3@hostile\r\nCSeq: 1 %4\r\nContent-Length: 0\r\n\r\n")
            .arg(code)
            .arg(phone_port)
            .arg(++n)
            .arg(method)
            .toUtf8();
    };
    return {request(QStringLiteral("INVITE"), QStringLiteral("application/sdp"), sdp),
            request(QStringLiteral("OPTIONS")),
            request(QStringLiteral("MESSAGE"), QStringLiteral("text/plain"), QStringLiteral("oi")),
            request(QStringLiteral("NOTIFY"), QStringLiteral("message/sipfrag"),
                    QStringLiteral("SIP/2.0 200 OK\r\n"),
                    QStringLiteral("Event: refer\r\nSubscription-State: active\r\n")),
            request(QStringLiteral("BYE")),
            request(QStringLiteral("CANCEL")),
            request(QStringLiteral("ACK")),
            request(QStringLiteral("INFO"), QStringLiteral("application/dtmf-relay"),
                    QStringLiteral("Signal=5\r\nDuration=100\r\n")),
            request(QStringLiteral("REFER"), {}, {},
                    QStringLiteral("Refer-To: <sip:1002@127.0.0.1>\r\n")),
            response(200, QStringLiteral("INVITE")),
            response(180, QStringLiteral("INVITE")),
            response(401, QStringLiteral("REGISTER")),
            response(200, QStringLiteral("OPTIONS"))};
}

// Byte flips, cuts, insertions of SIP's own punctuation, copies and swaps: what a broken or
// hostile peer produces, and what found every fault the phone's SIP stack had.
QByteArray mutate(std::mt19937& rng, QByteArray d) {
    static const QList<QByteArray> tokens = {
        "\r\n", "\r\n\r\n", ":", ";", "<", ">", QByteArray(1, '\0'), "%", "\"", ",",
        " ",    "sip:",     "=", "@", "[", "]"};
    const auto below = [&rng](int n) {
        return int(rng() % unsigned(std::max(n, 1)));
    };
    const int ops = 1 + below(8);
    for (int k = 0; k < ops; ++k) {
        if (d.isEmpty())
            d = "X";
        const int i = below(d.size());
        switch (below(7)) {
        case 0:
            d[i] = char(below(256));
            break;
        case 1:
            d.remove(i, 1 + below(20));
            break;
        case 2: {
            QByteArray noise;
            for (int j = below(10); j >= 0; --j)
                noise += char(below(256));
            d.insert(i, noise);
            break;
        }
        case 3:
            d.insert(i, tokens[below(tokens.size())]);
            break;
        case 4: {
            const int from = below(d.size());
            d.insert(i, d.mid(from, 1 + below(40)));
            break;
        }
        case 5:
            d.truncate(i);
            break;
        default:
            std::swap(d[i], d[below(d.size())]);
            break;
        }
    }
    return d;
}

// The hand-made cases: files of tests/hostile_sip, and sizes no file should carry.
QList<QByteArray> hand_made(int reg_port) {
    QList<QByteArray> cases;
    const QDir dir(QStringLiteral(NIVO_SOURCE_DIR "/tests/hostile_sip"));
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            cases.append(f.readAll());
    }
    const QByteArray head =
        QStringLiteral("OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 127.0.0.1:%1;branch=z9hG4bKbig\r\n"
                       "Max-Forwards: 70\r\nFrom: <sip:2001@127.0.0.1>;tag=b\r\n"
                       "To: <sip:1001@127.0.0.1>\r\nCall-ID: big@hostile\r\n"
                       "CSeq: 1 OPTIONS\r\n")
            .arg(reg_port)
            .toLatin1();
    cases.append(head + "X-Long: " + QByteArray(60000, 'a') + "\r\nContent-Length: 0\r\n\r\n");
    QByteArray vias;
    for (int i = 0; i < 500; ++i)
        vias += "Via: SIP/2.0/UDP 10.0.0." + QByteArray::number(i % 250) + ";branch=z9hG4bK" +
                QByteArray::number(i) + "\r\n";
    cases.append(head + vias + "Content-Length: 0\r\n\r\n");
    QByteArray sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    for (int i = 0; i < 3000; ++i)
        sdp += "a=x-line-" + QByteArray::number(i) + "\r\n";
    cases.append(QByteArray(head).replace("OPTIONS", "INVITE") +
                 "Contact: <sip:2001@127.0.0.1:5070>\r\nContent-Type: application/sdp\r\n"
                 "Content-Length: " +
                 QByteArray::number(sdp.size()) + "\r\n\r\n" + sdp);
    cases.append(QByteArray()); // an empty datagram
    return cases;
}

// The answer the registrar gives a REGISTER: its own headers back, accepted.
QByteArray register_ok(const QByteArray& request) {
    QByteArray reply = "SIP/2.0 200 OK\r\n";
    static const QRegularExpression copied(
        QStringLiteral("^(via|from|to|call-id|cseq|contact)\\s*:"),
        QRegularExpression::CaseInsensitiveOption);
    for (const QByteArray& line : request.split('\n')) {
        const QByteArray l = line.trimmed();
        if (copied.match(QString::fromLatin1(l)).hasMatch())
            reply += l + (l.toLower().startsWith("to:") ? ";tag=reg" : "") + "\r\n";
    }
    return reply + "Expires: 3600\r\nContent-Length: 0\r\n\r\n";
}

QByteArray probe_request(int phone_port, int reg_port, const QByteArray& tag, const char* proto) {
    return QStringLiteral("OPTIONS sip:1001@127.0.0.1:%1 SIP/2.0\r\n"
                          "Via: SIP/2.0/%4 127.0.0.1:%2;branch=z9hG4bK%3\r\n"
                          "Max-Forwards: 70\r\nFrom: <sip:registrar@127.0.0.1>;tag=%3\r\n"
                          "To: <sip:1001@127.0.0.1>\r\nCall-ID: %3@registrar\r\n"
                          "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n")
        .arg(phone_port)
        .arg(reg_port)
        .arg(QString::fromLatin1(tag), QString::fromLatin1(proto))
        .toLatin1();
}

// Whether what the phone sent holds a 200 to the probe `tag`: over TCP several messages
// arrive in one read, so the probe's Call-ID must sit inside a message that starts "SIP/2.0 200".
bool answered(const QByteArray& received, const QByteArray& tag) {
    int at = received.indexOf(tag + "@registrar");
    while (at >= 0) {
        const int start = received.lastIndexOf("SIP/2.0 ", at);
        if (start >= 0 && received.mid(start, 11) == "SIP/2.0 200" &&
            received.indexOf("\r\n\r\n", start) > at)
            return true;
        at = received.indexOf(tag + "@registrar", at + 1);
    }
    return false;
}

// The registrar's side over UDP: one socket, which the phone's own socket is connected to.
class UdpRegistrar {
public:
    bool start() { return _socket.bind(QHostAddress::LocalHost, 0); }
    int port() const { return _socket.localPort(); }
    int phone_port() const { return _phone_port; }

    // Serves until the phone has registered.
    bool await_register(int timeout_ms) {
        const QDeadlineTimer deadline(timeout_ms);
        while (!deadline.hasExpired() && _phone_port == 0)
            read(50);
        return _phone_port != 0;
    }
    void send(const QByteArray& d) {
        _socket.writeDatagram(d, QHostAddress::LocalHost, quint16(_phone_port));
    }
    // Reads what the phone sends for up to `ms`, answering any REGISTER.
    QByteArray read(int ms) {
        QByteArray got;
        if (!_socket.hasPendingDatagrams())
            _socket.waitForReadyRead(ms);
        while (_socket.hasPendingDatagrams()) {
            const QNetworkDatagram d = _socket.receiveDatagram();
            if (d.data().startsWith("REGISTER")) {
                _phone_port = d.senderPort();
                _socket.writeDatagram(register_ok(d.data()), d.senderAddress(), d.senderPort());
            }
            got += d.data() + '\0';
        }
        return got;
    }
    bool probe(const QByteArray& tag) {
        send(probe_request(_phone_port, port(), tag, "UDP"));
        const QDeadlineTimer deadline(5000);
        QByteArray got;
        while (!deadline.hasExpired())
            if (answered(got += read(100), tag))
                return true;
        return false;
    }

private:
    QUdpSocket _socket;
    int _phone_port = 0;
};

// The registrar's side over TCP: the phone connects to it, since it listens nowhere itself.
class TcpRegistrar {
public:
    bool start() { return _server.listen(QHostAddress::LocalHost, 0); }
    int port() const { return _server.serverPort(); }

    // Takes the phone's next connection and answers its REGISTER on it.
    bool await_register(int timeout_ms) {
        const QDeadlineTimer deadline(timeout_ms);
        while (!deadline.hasExpired()) {
            if (!_conn && _server.waitForNewConnection(100))
                _conn.reset(_server.nextPendingConnection());
            if (!_conn)
                continue;
            _conn->waitForReadyRead(100);
            _buffer += _conn->readAll();
            const int end = _buffer.indexOf("\r\n\r\n");
            if (_buffer.startsWith("REGISTER") && end > 0) {
                _conn->write(register_ok(_buffer.left(end)));
                _conn->flush();
                _buffer.remove(0, end + 4);
                return true;
            }
        }
        return false;
    }
    bool connected() const { return _conn && _conn->state() == QAbstractSocket::ConnectedState; }
    int phone_port() const { return _conn ? _conn->peerPort() : 0; }
    void send(const QByteArray& d) {
        if (!connected())
            return;
        _conn->write(d);
        _conn->waitForBytesWritten(1000);
        _conn->waitForReadyRead(2);
        _buffer += _conn->readAll();
    }
    bool probe(const QByteArray& tag) {
        send(probe_request(phone_port(), port(), tag, "TCP"));
        const QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired() && connected()) {
            _conn->waitForReadyRead(100);
            _buffer += _conn->readAll();
            if (answered(_buffer, tag))
                return true;
        }
        return false;
    }
    void hang_up() {
        if (_conn) {
            _conn->disconnectFromHost();
            if (_conn->state() != QAbstractSocket::UnconnectedState)
                _conn->waitForDisconnected(2000);
        }
        _conn.reset();
        _buffer.clear();
    }

private:
    QTcpServer _server;
    std::unique_ptr<QTcpSocket> _conn;
    QByteArray _buffer;
};

PabxConfig stand_in(const QString& transport, int port) {
    PabxConfig cfg;
    cfg.server = QStringLiteral("127.0.0.1");
    cfg.port = port;
    cfg.transport = transport;
    cfg.username = QString::fromLatin1(test::USER_A);
    cfg.password = QString::fromLatin1(test::PASSWORD_A);
    return cfg;
}

PabxConfig kamailio(const QString& transport) {
    const test::SipRegistrar reg = test::registrar();
    PabxConfig cfg =
        stand_in(transport, transport == QLatin1String("tcp") ? reg.tcp_port : reg.udp_port);
    cfg.server = reg.host;
    return cfg;
}

// After the storm, the same engine on the real registrar: a call from another extension rings.
void a_real_call_rings(test::RunningEngine& e, const QString& transport) {
    // On failure, what the engine last reported says where it went wrong.
    struct ReportOnFailure {
        test::RunningEngine& e;
        ~ReportOnFailure() {
            if (QTest::currentTestFailed())
                qDebug() << e.rec.events.mid(std::max(0, int(e.rec.events.size()) - 15))
                         << e.rec.errors;
        }
    } report{e};
    e.rec.registrations.clear();
    e.rec.incoming.clear();
    e.worker.connect_account(kamailio(transport));
    QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_registration(200), WAIT_MS);
    PeerPhone peer(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Never);
    QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);
    peer.call(QString::fromLatin1(test::USER_A));
    QTRY_VERIFY_WITH_TIMEOUT(!e.rec.incoming.isEmpty(), WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("OutgoingRinging"), WAIT_MS);
    peer.hangup();
}

} // namespace

class TestHostileSip : public QObject {
    Q_OBJECT
private slots:
    void survives_the_corpus_over_udp() {
        NIVO_REQUIRE_PEER(test::registrar().udp_port > 0, "the kamailio registrar");
        UdpRegistrar reg;
        QVERIFY(reg.start());
        test::RunningEngine e(stand_in(QStringLiteral("udp"), reg.port()));
        QVERIFY(reg.await_register(WAIT_MS));
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_registration(200), WAIT_MS);

        // Each hand-made case twice, as a retransmission would come.
        for (const QByteArray& d : hand_made(reg.port())) {
            reg.send(d);
            reg.read(20);
            reg.send(d);
            reg.read(20);
        }
        QVERIFY2(reg.probe("handmade"), "deaf after the hand-made cases");

        std::mt19937 rng(seed_or(20261215));
        const QList<QByteArray> base = templates(reg.port(), reg.phone_port());
        for (int i = 1; i <= UDP_MUTATIONS; ++i) {
            reg.send(mutate(rng, base[int(rng() % unsigned(base.size()))]));
            reg.read(1);
            if (i % PROBE_EVERY == 0)
                QVERIFY2(reg.probe("m" + QByteArray::number(i)),
                         qPrintable(QStringLiteral("deaf after mutation %1").arg(i)));
        }
        a_real_call_rings(e, QStringLiteral("udp"));
    }

    void survives_the_corpus_over_tcp() {
        NIVO_REQUIRE_PEER(test::registrar().tcp_port > 0, "the kamailio registrar");
        TcpRegistrar reg;
        QVERIFY(reg.start());
        test::RunningEngine e(stand_in(QStringLiteral("tcp"), reg.port()));
        QVERIFY(reg.await_register(WAIT_MS));
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_registration(200), WAIT_MS);

        // A stream has no boundaries to fall back on: one message that lies about its length
        // desynchronises the rest of the connection, and what the phone still holds of it when
        // the connection ends is what it must let go of cleanly. So each hand-made case ends a
        // connection of its own, the way one stranger's connection would, and the mutations
        // follow in groups. What counts is that the phone survives each connection's end, and
        // comes back on a new one to answer there.
        QList<QList<QByteArray>> connections;
        for (const QByteArray& d : hand_made(reg.port()))
            connections.append(QList<QByteArray>{d});
        std::mt19937 rng(seed_or(1215));
        const QList<QByteArray> base = templates(reg.port(), reg.phone_port());
        for (int i = 0; i < TCP_MUTATIONS; ++i) {
            if (i % TCP_MUTATIONS_PER_CONNECTION == 0)
                connections.append(QList<QByteArray>());
            connections.last().append(mutate(rng, base[int(rng() % unsigned(base.size()))]));
        }
        for (int round = 0; round < connections.size(); ++round) {
            for (const QByteArray& d : connections[round])
                reg.send(d);
            reg.hang_up();
            QVERIFY2(reg.await_register(WAIT_MS),
                     qPrintable(QStringLiteral("no new connection after round %1").arg(round)));
            QVERIFY2(reg.probe("r" + QByteArray::number(round)),
                     qPrintable(QStringLiteral("deaf after round %1").arg(round)));
        }
        a_real_call_rings(e, QStringLiteral("tcp"));
    }
};

QTEST_GUILESS_MAIN(TestHostileSip)
#include "test_hostile_sip.moc"
