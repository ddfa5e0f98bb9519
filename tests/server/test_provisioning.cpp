// The provisioning exchange over real TLS against the stand-in web side: what reaches the
// server (and what never does), and what the one report of each attempt says.

#include "app/base/tls.h"
#include "app/server/provisioning.h"
#include "support/pbx_web.h"
#include "support/proc_memory.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QtTest>

using namespace nivo;
using ::test::PbxWeb;

namespace {

// Tests compare this text whole, accents and full stops included, so a change to the worker's
// wording has to be made here too.
const QString PIN_MISMATCH = QStringLiteral(
    "Falha de conexão: O certificado do servidor mudou desde que foi marcado como confiável. "
    "Remova a configuração e provisione de novo se a troca for legítima.");
const QString LOGIN = QStringLiteral("ana.souza");
const QString WEB_PASSWORD = QStringLiteral("sénha web");
// Four times the ten-second limit the worker is expected to keep, so a stalled worker reports its
// own timeout well before the tests give up on it.
constexpr int RUN_TIMEOUT_MS = 40000;

// What one attempt reported. `reports` counts every signal, which must be exactly one.
struct Outcome {
    // Stays empty when no signal arrives, so a silent run fails the comparison of `kind`. If
    // several arrive, the last one wins and `reports` shows the surplus.
    QString kind; // "succeeded", "failed" or "cert_untrusted"
    QString text; // the message or the fingerprint
    // Filled by `succeeded` alone. Tests compare `kind` first, and since a failed QCOMPARE returns
    // from the test, an empty optional is not dereferenced.
    std::optional<ProvisioningResult> result;
    int reports = 0;
    qint64 elapsed_ms = 0;
};

// Runs one worker to its end while this thread's loop serves the stand-in.
Outcome provision(const QString& server, const QString& user, const QString& password,
                  const QString& pin = QString(), int deadline_ms = 0) {
    Outcome out;
    QElapsedTimer clock;
    clock.start();
    ProvisioningWorker worker(server, user, password, pin);
    if (deadline_ms > 0)
        worker.set_deadline_ms(deadline_ms);
    QObject::connect(&worker, &ProvisioningWorker::succeeded, &worker,
                     [&](const ProvisioningResult& r) {
                         out.kind = QStringLiteral("succeeded");
                         out.result = r;
                         ++out.reports;
                     });
    QObject::connect(&worker, &ProvisioningWorker::failed, &worker, [&](const QString& m) {
        out.kind = QStringLiteral("failed");
        out.text = m;
        ++out.reports;
    });
    QObject::connect(&worker, &ProvisioningWorker::cert_untrusted, &worker, [&](const QString& fp) {
        out.kind = QStringLiteral("cert_untrusted");
        out.text = fp;
        ++out.reports;
    });
    worker.start();
    if (!QTest::qWaitFor([&] { return worker.isFinished(); }, RUN_TIMEOUT_MS))
        qFatal("the provisioning worker did not finish");
    out.elapsed_ms = clock.elapsed();
    // Queued reports land now; anything after the first would be counted.
    QTest::qWait(50);
    return out;
}

// The values are chosen to expose mix-ups: h264 sits between audio codecs and must be dropped
// without disturbing the order, sipinfo must come out as info, and port 5070 differs from the
// default 5060, so it can only have been read from the answer.
QJsonObject reply_for(const QString& sip_user) {
    return QJsonObject{
        {"sip", QJsonObject{{"username", sip_user},
                            {"secret", "segredo-sip"},
                            {"codecs", QJsonArray{"g722", "alaw", "h264", "ulaw"}},
                            {"dtmf_mode", "sipinfo"}}},
        {"extensao", QJsonObject{{"exten", "201"}, {"nome", "Ana Souza"}}},
        {"servidor", QJsonObject{{"porta", 5070}}},
        {"token", "tok-ana"},
    };
}

// Header lines of a raw request, lower-cased names.
QMap<QByteArray, QByteArray> headers_of(const QByteArray& head) {
    QMap<QByteArray, QByteArray> h;
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            h.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    return h;
}

// The process's resident memory, in KiB.
long resident_kib() {
    return nivo::test::proc_kib(QStringLiteral("/proc/self/smaps_rollup"), "Rss");
}

// A whole answer of exactly `size` bytes: the usual reply, then blanks, which JSON allows.
QByteArray answer_of_size(qsizetype size) {
    QByteArray body =
        QJsonDocument(reply_for(QStringLiteral("1001"))).toJson(QJsonDocument::Compact);
    body.append(QByteArray(size - body.size(), ' '));
    return body;
}

constexpr qint64 GIB = 1024LL * 1024 * 1024;

} // namespace

class TestProvisioning : public QObject {
    Q_OBJECT
    std::unique_ptr<PbxWeb> _web;

    // Both checks matter: a fragment that never became a whole request still fails the first. A
    // failure here returns from this helper only; the calling test goes on, but is marked as
    // failed.
    void expect_no_login_received() {
        QVERIFY2(_web->all_received().isEmpty(), _web->all_received().constData());
        QCOMPARE(_web->requests(), 0);
    }

private slots:
    // Qt Test calls this before each test and again before each data row, so stalls, canned
    // answers, a replaced certificate and the request count do not carry over.
    void init() {
        _web = std::make_unique<PbxWeb>();
        QVERIFY2(_web->start(), qPrintable(_web->error()));
        PbxWeb::User ana;
        ana.password = WEB_PASSWORD;
        // The login (ana.souza), the SIP user (1001) and the extension (201) are three different
        // values, so a result that confuses them cannot pass.
        ana.reply = reply_for(QStringLiteral("1001"));
        _web->add_user(LOGIN, ana);
        PbxWeb::User webrtc;
        webrtc.password = QStringLiteral("x");
        webrtc.webrtc = true;
        _web->add_user(QStringLiteral("webrtc"), webrtc);
    }
    void cleanup() { _web.reset(); }

    // First contact: verification fails, the fingerprint is fetched on a separate connection,
    // and the login never leaves the machine.
    void self_signed_server_is_reported_by_its_fingerprint() {
        // No pin is passed, which is what makes this a first contact.
        const Outcome out = provision(_web->server_text(), LOGIN, WEB_PASSWORD);
        QCOMPARE(out.kind, QStringLiteral("cert_untrusted"));
        QCOMPARE(out.reports, 1);
        QCOMPARE(out.text, _web->openssl_fingerprint());
        // Guards the comparison above, which would also hold if both fingerprints were empty.
        QCOMPARE(out.text.size(), 95);
        expect_no_login_received();
        // The fetch did take part in a handshake of its own.
        bool some_handshake = false;
        // Looks for a handshake on any connection, since the attempt that fails verification and
        // the fetch of the fingerprint may both be listed.
        for (const PbxWeb::Connection& c : _web->connections())
            some_handshake = some_handshake || c.certificate_presented;
        QVERIFY(some_handshake);
    }

    void pinned_server_gets_exactly_the_request() {
        const Outcome out =
            provision(_web->server_text(), LOGIN, WEB_PASSWORD, _web->openssl_fingerprint());
        QCOMPARE(out.kind, QStringLiteral("succeeded"));
        QCOMPARE(out.reports, 1);
        const ProvisioningResult r = *out.result;
        QCOMPARE(r.domain, QStringLiteral("127.0.0.1"));
        // Two ports travel in the result: web_port comes from the server text, while `port` below
        // comes from "servidor" in the answer.
        QCOMPARE(r.web_port, static_cast<int>(_web->port()));
        QCOMPARE(r.sip_extension, QStringLiteral("1001"));
        QCOMPARE(r.sip_password, QStringLiteral("segredo-sip"));
        QCOMPARE(r.sip_exten, QStringLiteral("201"));
        QCOMPARE(r.sip_nome, QStringLiteral("Ana Souza"));
        QCOMPARE(r.nivo_token, QStringLiteral("tok-ana"));
        QCOMPARE(r.port, 5070);
        // The order of the answer is kept and the unmapped entry vanishes: g722, alaw, h264, ulaw
        // becomes G722, PCMA, PCMU.
        QCOMPARE(r.codecs, (QStringList{"G722/16000/1", "PCMA/8000/1", "PCMU/8000/1"}));
        QCOMPARE(r.dtmf_mode, QStringLiteral("info"));

        QCOMPARE(_web->requests(), 1);
        // Exactly one request was counted, so the latest connection is taken as the one that
        // carried it.
        const PbxWeb::Connection c = _web->connections().constLast();
        QVERIFY(c.request_head.startsWith("POST /api/v2/softphone/token/ HTTP/1.1\r\n"));
        const QMap<QByteArray, QByteArray> h = headers_of(c.request_head);
        QCOMPARE(h.value("content-type"), QByteArray("application/json"));
        // "identity" asks the server not to compress, so the body can be parsed as it arrives.
        QCOMPARE(h.value("accept-encoding"), QByteArray("identity"));
        QCOMPARE(h.value("host"), QByteArray("127.0.0.1:") + QByteArray::number(_web->port()));
        // The length counts bytes. As the body is plain ASCII, é takes the six bytes of its
        // escape.
        QCOMPARE(h.value("content-length").toInt(), c.request_body.size());
        QVERIFY(!h.contains("authorization"));
        QVERIFY(!h.contains("cookie"));
        QCOMPARE(c.request_body,
                 QByteArray(R"({"username": "ana.souza", "password": "s\u00e9nha web"})"));
    }

    // Once pinned, nothing but the pinned certificate will do: not a new one, not the same
    // text in another case, and the server never reads a byte of the login.
    void other_certificate_than_the_pin_gets_nothing_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("certificate replaced") << "switch";
        QTest::newRow("pin in lower case") << "lower";
    }
    void other_certificate_than_the_pin_gets_nothing() {
        QFETCH(QString, how);
        const QString pin = ::test::mismatched_pin(*_web, how);
        QVERIFY(!pin.isEmpty());
        QVERIFY(pin != _web->openssl_fingerprint());
        const Outcome out = provision(_web->server_text(), LOGIN, WEB_PASSWORD, pin);
        QCOMPARE(out.kind, QStringLiteral("failed"));
        QCOMPARE(out.reports, 1);
        QCOMPARE(out.text, PIN_MISMATCH);
        // The handshake ran (the client's abort may reach the server before the server has
        // finished its side), and not a byte of the request followed.
        QVERIFY(!_web->connections().isEmpty());
        QVERIFY(_web->connections().constFirst().certificate_presented);
        expect_no_login_received();
    }

    // With a certificate the system trusts, no question is asked and no pin is needed.
    void trusted_certificate_needs_no_pin() {
        // A self-signed certificate is its own issuer, so adding it to the trusted authorities is
        // enough for verification to pass.
        const QList<QSslCertificate> certs = QSslCertificate::fromPath(_web->certificate_path());
        QCOMPARE(certs.size(), 1);
        // The default configuration belongs to the whole process, so it is kept here to be put
        // back.
        const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = before;
        trusting.addCaCertificate(certs.first());
        // Has to be in place before the run, because a socket takes the default configuration when
        // it is created.
        QSslConfiguration::setDefaultConfiguration(trusting);
        const Outcome out = provision(_web->server_text(), LOGIN, WEB_PASSWORD);
        // Restored before the first check: a failing QCOMPARE returns at once and would leave
        // later tests trusting this certificate.
        QSslConfiguration::setDefaultConfiguration(before);
        QCOMPARE(out.kind, QStringLiteral("succeeded"));
        QCOMPARE(_web->requests(), 1);
    }

    void server_text_variants_reach_the_same_server_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("scheme, blanks and slashes") << "  https://127.0.0.1:%1/// ";
        QTest::newRow("http scheme") << "http://127.0.0.1:%1";
    }
    void server_text_variants_reach_the_same_server() {
        QFETCH(QString, typed);
        const Outcome out =
            provision(typed.arg(_web->port()), LOGIN, WEB_PASSWORD, _web->openssl_fingerprint());
        QCOMPARE(out.kind, QStringLiteral("succeeded"));
        QCOMPARE(out.result->domain, QStringLiteral("127.0.0.1"));
        QCOMPARE(out.result->web_port, static_cast<int>(_web->port()));
    }

    // The rows sample the cases of test_provisioning_reply; here they show that status and body
    // survive the network and end in a single `failed` report.
    void answers_become_messages_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        const QString credentials = QStringLiteral("Credenciais inválidas.");
        const QString invalid = QStringLiteral("Resposta inválida do servidor.");
        QTest::newRow("401 detail")
            << 401 << QByteArray(R"({"detail": "Conta bloqueada."})") << "Conta bloqueada.";
        QTest::newRow("401 html") << 401 << QByteArray("<h1>401</h1>") << credentials;
        // A "detail" that is present but not text ends the search, so "b" is not shown and the
        // status's general message is used.
        QTest::newRow("403 detail array")
            << 403 << QByteArray(R"({"detail": ["a"], "message": "b"})") << credentials;
        QTest::newRow("404") << 404 << QByteArray()
                             << QStringLiteral("Endpoint de provisionamento não encontrado — NIVO "
                                               "desatualizado? Use a configuração manual.");
        QTest::newRow("418") << 418 << QByteArray() << "HTTP 418";
        QTest::newRow("500") << 500 << QByteArray("oops") << "Erro no servidor.";
        QTest::newRow("200 html") << 200 << QByteArray("<html></html>") << invalid;
        QTest::newRow("200 empty") << 200 << QByteArray() << invalid;
        QTest::newRow("200 array") << 200 << QByteArray("[]") << invalid;
        QTest::newRow("200 no secret")
            << 200 << QByteArray(R"({"sip": {"username": "1"}})") << invalid;
    }
    void answers_become_messages() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        PbxWeb::Canned canned;
        canned.status = status;
        canned.body = body;
        // Replaces the account's normal reply, which is why correct credentials still end in a
        // failure.
        _web->set_canned(canned);
        const Outcome out =
            provision(_web->server_text(), LOGIN, WEB_PASSWORD, _web->openssl_fingerprint());
        QCOMPARE(out.kind, QStringLiteral("failed"));
        QCOMPARE(out.reports, 1);
        QCOMPARE(out.text, message);
    }

    // A redirect is read as an answer, never followed: the login goes to one place only.
    void redirect_is_not_followed() {
        PbxWeb::Canned canned;
        canned.status = 302;
        canned.body = "<a href=\"/login\">login</a>";
        canned.content_type = "text/html";
        canned.headers = {
            {"Location", "https://127.0.0.1:" + QByteArray::number(_web->port()) + "/login/"}};
        _web->set_canned(canned);
        const Outcome out =
            provision(_web->server_text(), LOGIN, WEB_PASSWORD, _web->openssl_fingerprint());
        QCOMPARE(out.text, QStringLiteral("Resposta inválida do servidor."));
        QCOMPARE(_web->requests(), 1);
    }

    void the_server_refusals_reach_the_user_data() {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::newRow("wrong password") << LOGIN << "errada"
                                        << "Usuário ou senha inválidos.";
        QTest::newRow("webrtc extension")
            << "webrtc"
            << "x"
            << QStringLiteral("Este ramal está com WebRTC habilitado e não pode ser usado no "
                              "softphone. Desabilite o WebRTC do ramal no NIVO ou use outro "
                              "ramal.");
    }
    void the_server_refusals_reach_the_user() {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, message);
        const Outcome out =
            provision(_web->server_text(), login, password, _web->openssl_fingerprint());
        QCOMPARE(out.kind, QStringLiteral("failed"));
        QCOMPARE(out.text, message);
    }

    // No pin is given, as these attempts fail before any certificate is seen.
    void unreachable_servers_fail_with_the_reason_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("message");
        QTest::newRow("refused") << "127.0.0.1:%1"
                                 << "Falha de conexão: conexão recusada";
        // Only lower-case schemes are stripped, so the whole text is tried as a host name. Just
        // the prefix is checked, not the reason that follows it.
        QTest::newRow("upper-case scheme kept") << "HTTPS://127.0.0.1:%1"
                                                << "Falha de conexão: ";
        // The .invalid domain is reserved and does not resolve.
        QTest::newRow("unknown name") << "nao-existe.invalid"
                                      << "Falha de conexão: servidor não encontrado";
    }
    void unreachable_servers_fail_with_the_reason() {
        QFETCH(QString, server);
        QFETCH(QString, message);
        // A port nothing listens on: taken and released again.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 closed = probe.serverPort();
        probe.close();
        // The port is filled in only where the row has a marker, since arg() on a text without one
        // prints a warning.
        const Outcome out =
            provision(server.contains(QLatin1String("%1")) ? server.arg(closed) : server, LOGIN,
                      WEB_PASSWORD);
        QCOMPARE(out.kind, QStringLiteral("failed"));
        QCOMPARE(out.reports, 1);
        QVERIFY2(out.text.startsWith(message), qPrintable(out.text));
    }

    // A server that goes silent, before the handshake or after the request, ends the attempt
    // at the ten-second mark, not before and not never. Both run side by side.
    void silent_servers_time_out() {
        PbxWeb silent_handshake;
        QVERIFY2(silent_handshake.start(), qPrintable(silent_handshake.error()));
        silent_handshake.set_stall_handshake(true);
        _web->set_stall_reply(true);

        // The stand-ins serve from this thread, so both workers are run from here.
        ProvisioningWorker a(_web->server_text(), LOGIN, WEB_PASSWORD, _web->openssl_fingerprint());
        ProvisioningWorker b(silent_handshake.server_text(), LOGIN, WEB_PASSWORD,
                             silent_handshake.openssl_fingerprint());
        // The spies are attached before start(), so an early failure would be recorded as well.
        QSignalSpy a_failed(&a, &ProvisioningWorker::failed);
        QSignalSpy b_failed(&b, &ProvisioningWorker::failed);
        QElapsedTimer clock;
        clock.start();
        a.start();
        b.start();
        // Waiting for both together keeps the test near ten seconds instead of twenty.
        QVERIFY(QTest::qWaitFor([&] { return a.isFinished() && b.isFinished(); }, RUN_TIMEOUT_MS));
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(a_failed.size(), 1);
        QCOMPARE(b_failed.size(), 1);
        const QString timeout = QStringLiteral("Falha de conexão: tempo esgotado (10 s)");
        QCOMPARE(a_failed.first().first().toString(), timeout);
        QCOMPARE(b_failed.first().first().toString(), timeout);
        // One second of slack below the limit allows for coarse timers, while an attempt that
        // gives up early is still caught.
        QVERIFY2(elapsed >= 9000, qPrintable(QString::number(elapsed)));
        // The request itself did arrive at the stalling server; the other one saw no byte.
        QCOMPARE(_web->requests(), 1);
        QVERIFY(silent_handshake.all_received().isEmpty());
    }

    // The largest answer read is 64 KiB: an answer of that size is an answer, one byte more
    // is not read on, whatever the status says.
    void answer_at_the_size_limit_data() {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<QString>("kind");
        QTest::newRow("exactly the limit") << provisioning::MAX_REPLY_BYTES << "succeeded";
        QTest::newRow("a byte more") << provisioning::MAX_REPLY_BYTES + 1 << "failed";
    }
    void answer_at_the_size_limit() {
        QFETCH(qsizetype, size);
        QFETCH(QString, kind);
        PbxWeb::Canned canned;
        canned.body = answer_of_size(size);
        _web->set_canned(canned);
        const Outcome out =
            provision(_web->server_text(), LOGIN, WEB_PASSWORD, _web->openssl_fingerprint());
        QCOMPARE(out.kind, kind);
        QCOMPARE(out.reports, 1);
        if (kind == QLatin1String("failed"))
            QCOMPARE(out.text, QStringLiteral("Resposta inválida do servidor."));
    }

    // A body of a gigabyte, announced or not, and an error text of 20 MB: the exchange stops
    // reading past the limit, the server is left with what it could not send, and the memory
    // of the process does not follow the body (it grew by more than the body before).
    void long_answers_are_not_read_on_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("announced");
        QTest::addColumn<QString>("message");
        // Qt's HTTP client reads a 401's body to its end (and drops it) before it reports the
        // answer: that one costs the time of the transfer, never the memory.
        QTest::addColumn<bool>("stops_early");
        const QString invalid = QStringLiteral("Resposta inválida do servidor.");
        QTest::newRow("1 GiB success, announced")
            << 200 << QByteArray("{\"sip\": {\"username\": \"") << GIB << true << invalid << true;
        QTest::newRow("1 GiB success, to the end of the connection")
            << 200 << QByteArray("{\"sip\": {\"username\": \"") << GIB << false << invalid << true;
        QTest::newRow("1 GiB server error, to the end of the connection")
            << 500 << QByteArray("{\"detail\": \"") << GIB << false
            << QStringLiteral("Erro no servidor.") << true;
        QTest::newRow("20 MB error text, 400")
            << 400 << QByteArray("{\"detail\": \"") << qint64(20000000) << true
            << QStringLiteral("Credenciais inválidas.") << true;
        QTest::newRow("20 MB error text, 401")
            << 401 << QByteArray("{\"detail\": \"") << qint64(20000000) << true
            << QStringLiteral("Credenciais inválidas.") << false;
    }
    void long_answers_are_not_read_on() {
        QFETCH(int, status);
        QFETCH(QByteArray, prefix);
        QFETCH(qint64, bytes);
        QFETCH(bool, announced);
        QFETCH(QString, message);
        QFETCH(bool, stops_early);
        PbxWeb::Streamed streamed;
        streamed.status = status;
        streamed.prefix = prefix;
        streamed.body_bytes = bytes;
        streamed.announce_length = announced;
        _web->set_streamed_reply(streamed);
        const long before = resident_kib();
        const Outcome out =
            provision(_web->server_text(), LOGIN, WEB_PASSWORD, _web->openssl_fingerprint());
        const long grown_kib = resident_kib() - before;
        QCOMPARE(out.kind, QStringLiteral("failed"));
        QCOMPARE(out.reports, 1);
        QCOMPARE(out.text, message);
        qInfo("sent %lld of %lld bytes, resident memory grew by %ld KiB",
              static_cast<long long>(_web->streamed_bytes_sent()), static_cast<long long>(bytes),
              grown_kib);
        if (stops_early)
            QVERIFY2(_web->streamed_bytes_sent() < 16 * 1024 * 1024,
                     qPrintable(QString::number(_web->streamed_bytes_sent())));
        QVERIFY2(grown_kib < 32 * 1024, qPrintable(QString::number(grown_kib)));
    }

    // A server that sends its answer a byte at a time, each long before the ten seconds a
    // read may take, is still held to the deadline of the whole exchange.
    void dribbled_answer_ends_at_the_deadline() {
        PbxWeb::Streamed streamed;
        streamed.prefix = R"({"sip": {"username": "1001", "secret": "x"}})";
        streamed.body_bytes = streamed.prefix.size();
        streamed.chunk_bytes = 1;
        streamed.interval_ms = 500;
        _web->set_streamed_reply(streamed);
        const Outcome out =
            provision(_web->server_text(), LOGIN, WEB_PASSWORD, _web->openssl_fingerprint(), 3000);
        QCOMPARE(out.kind, QStringLiteral("failed"));
        QCOMPARE(out.reports, 1);
        QCOMPARE(out.text, QStringLiteral("Falha de conexão: tempo esgotado (3 s)"));
        // It was still sending: some of the body had gone out, not all of it.
        QVERIFY(_web->streamed_bytes_sent() > 0);
        QVERIFY(_web->streamed_bytes_sent() < streamed.body_bytes);
    }

    // The owner going away ends a run at once and silently.
    void destroying_a_running_worker_stops_it_without_a_report() {
        _web->set_stall_reply(true);
        QElapsedTimer clock;
        int reports = 0;
        {
            ProvisioningWorker worker(_web->server_text(), LOGIN, WEB_PASSWORD,
                                      _web->openssl_fingerprint());
            // No context object here, unlike in provision(): the lambda runs directly where the
            // signal is emitted. A call queued to the worker would be discarded along with it, and
            // a late report would go unnoticed.
            QObject::connect(&worker, &ProvisioningWorker::failed, [&] { ++reports; });
            QObject::connect(&worker, &ProvisioningWorker::succeeded, [&] { ++reports; });
            worker.start();
            // Waits for the request to arrive, so the worker is destroyed while it is waiting for
            // the reply, not before it has connected.
            QVERIFY(QTest::qWaitFor([&] { return _web->requests() == 1; }, 5000));
            // Started last in the block, so the clock measures the worker's destructor.
            clock.start();
        }
        // Half of the ten-second limit: a destructor that sat out the worker's own timeout would
        // fail here.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QTest::qWait(50);
        QCOMPARE(reports, 0);
    }
};

// Provides an application object and event loop for the sockets without needing a display.
QTEST_GUILESS_MAIN(TestProvisioning)
#include "test_provisioning.moc"
