/*
 * Drives a real SipWorker and judges it by the reports it sends back. Tests usually queue commands
 * on the worker, wait with QTRY macros while a recorder collects the queued signals, then compare
 * the recorded order with the worker's own last_registration(). The account helpers turn the
 * shared registrar's address, ports and certificate into a PabxConfig. The registrar and the
 * process environment are common to the tests, so HOME is redirected before the first engine
 * starts. Reports arrive later than the state they describe, so a wait has to come before a
 * comparison of recorded events.
 */
#include "app/base/tls.h"
#include "app/engine/host/sip_worker.h"
#include "support/command_log.h"
#include "support/engine_fixture.h"
#include "support/own_sockets.h"
#include "support/sip_probe.h"
#include "support/sip_recorder.h"
#include "support/test_env.h"

#include <QDirIterator>
#include <QFile>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

using namespace nivo;
using nivo::test::SipRecorder;

namespace {

// Upper bound for one registration or call outcome. The QTRY macros return as soon as their
// condition holds, so the full 30 seconds are spent only when a test is about to fail.
constexpr int REGISTER_TIMEOUT_MS = 30000;

using Engine = test::RunningEngine;

// Builds a configuration for the shared registrar, with the port that belongs to the transport.
// The TLS pin is left unset, so a test that needs one adds it afterwards.
PabxConfig account(const QString& transport, const QString& user, const QString& password) {
    const test::SipRegistrar reg = test::registrar();
    PabxConfig cfg;
    cfg.server = reg.host;
    cfg.transport = transport;
    // Anything other than exactly "tcp" or "tls" gets the UDP port: "udp" does, and so would a
    // misspelt name. The transport string itself is passed on unchanged.
    cfg.port = transport == QLatin1String("tcp")   ? reg.tcp_port
               : transport == QLatin1String("tls") ? reg.tls_port
                                                   : reg.udp_port;
    cfg.username = user;
    cfg.password = password;
    return cfg;
}

// A UDP port above 0 stands for the whole registrar being there; the TCP and TLS ports are not
// looked at.
bool registrar_up() {
    return test::registrar().udp_port > 0;
}

// Reads the registrar's PEM certificate and fingerprints the DER bytes of the first one in the
// file. The result is empty when the file cannot be opened or holds no certificate, so an empty
// pin in a TLS test points at the certificate file.
QString kamailio_fingerprint() {
    QFile f(test::registrar().tls_cert);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QList<QSslCertificate> certs = QSslCertificate::fromData(f.readAll(), QSsl::Pem);
    return certs.isEmpty() ? QString() : tls::fingerprint_of(certs.first().toDer());
}

// A loopback port on which nothing answers SIP.
int dead_port() {
    // Binding to port 0 lets the system choose a free port. The number has to be read while the
    // socket is still open, since a closed socket no longer has one.
    QUdpSocket s;
    s.bind(QHostAddress::LocalHost, 0);
    return s.localPort(); // closed again when `s` goes away
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and calls a slot once per row
// when a function of the same name ending in _data exists. Tests that need the registrar ask for
// it first; the others work on loopback or on the command queue alone. Every test builds its own
// worker, so no account carries over from one to the next.
class TestSipWorker : public QObject {
    Q_OBJECT
private slots:
    // Called once by Qt Test before the first test function, so the redirection is in place before
    // any engine exists.
    void initTestCase() {
        // Everything the library could write lands here, not in the harness's home.
        QVERIFY(_home.isValid());
        qputenv("HOME", _home.path().toUtf8());
        // Each variable gets a directory named after itself: XDG_DATA_HOME becomes the temporary
        // path followed by /XDG_DATA_HOME. Without this, an XDG variable already set in the
        // environment would still lead outside the temporary home.
        for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            qputenv(var, (_home.path() + QLatin1Char('/') + QLatin1String(var)).toUtf8());
    }

    // Before any account, and with one that cannot reach its registrar, the engine says where
    // it stands.
    void starts_disconnected_then_connects() {
        Engine e;
        // Compared before any command is queued: the worker must already hold a complete report at
        // rest, text included, and not an empty one.
        QCOMPARE(e.worker.last_registration(),
                 (Registration{RegistrationState::DISCONNECTED, 0, "Desconectado"}));
        PabxConfig cfg;
        cfg.server = QStringLiteral("127.0.0.1");
        cfg.port = dead_port();
        cfg.transport = QStringLiteral("tcp");
        cfg.username = QStringLiteral("U");
        e.worker.connect_account(cfg);
        // Only the announcement of the attempt is awaited. Nothing has to answer on the port for
        // it, which is why this test runs without the registrar.
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_state(RegistrationState::CONNECTING),
                                 REGISTER_TIMEOUT_MS);
    }

    // Each command method queues its own command with what it was given, in order, whether
    // or not the engine runs; the connect's configuration travels whole.
    void commands_carry_what_they_were_given() {
        // The worker is never started here, so the commands stay as they were queued and no engine
        // acts on them.
        SipWorker worker;
        test::CommandLog log(worker);
        PabxConfig cfg;
        cfg.username = QStringLiteral("1001");
        cfg.password = QStringLiteral("segredo");
        worker.connect_account(cfg);
        worker.disconnect_account();
        worker.make_call(QStringLiteral("1002"));
        worker.answer_call(1);
        worker.reject_call(2);
        worker.hangup_call(3);
        worker.set_hold(4, true);
        worker.set_muted(false);
        worker.send_dtmf(5, QStringLiteral("1#"));
        worker.blind_transfer(6, QStringLiteral("1003"));
        worker.assisted_transfer_start(7, QStringLiteral("1004"));
        worker.assisted_transfer_complete(7, 8);
        worker.assisted_transfer_cancel(7, 9);
        worker.list_audio_devices();
        worker.set_audio_devices(QStringLiteral("Mic A"), QString());
        worker.list_codecs();
        worker.set_codecs({QStringLiteral("PCMA/8000/1"), QStringLiteral("PCMU/8000/1")});
        worker.set_dtmf_mode(QStringLiteral("info"));
        worker.refresh_registration();
        worker.shutdown();
        // Arguments follow the colon, separated by commas, so an empty one still leaves its comma:
        // the devices "Mic A" and an empty name read "set_audio_devices:Mic A,". Comparing the
        // whole list checks the order too, and that no method queued a second command.
        QCOMPARE(log.lines(), (QStringList{"connect",
                                           "disconnect",
                                           "make_call:1002",
                                           "answer:1",
                                           "reject:2",
                                           "hangup:3",
                                           "hold:4,true",
                                           "mute:false",
                                           "dtmf:5,1#",
                                           "blind_transfer:6,1003",
                                           "assisted_start:7,1004",
                                           "assisted_complete:7,8",
                                           "assisted_cancel:7,9",
                                           "list_audio_devices",
                                           "set_audio_devices:Mic A,",
                                           "list_codecs",
                                           "set_codecs:PCMA/8000/1,PCMU/8000/1",
                                           "set_dtmf_mode:info",
                                           "refresh_registration",
                                           "shutdown"}));
        // The log line for a connect shows no account, so the command itself is inspected. The
        // list is kept in a local because get_if returns a pointer into its first element; that
        // pointer is null if the element is another kind of command, hence the check before it is
        // used.
        const QList<EngineCommand> queued = log.entries();
        const auto* connect = std::get_if<cmd::Connect>(&queued.first());
        QVERIFY(connect);
        QCOMPARE(connect->account.password, QStringLiteral("segredo"));
    }

    // One row per outcome: the code the registrar must answer with and whether that leaves the
    // account active. String literals streamed into a row are stored as QString, which is what the
    // QFETCH calls ask for.
    void registers_data() {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("pin");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("active");
        QTest::newRow("udp") << "udp" << test::USER_A << test::PASSWORD_A << false << 200 << true;
        QTest::newRow("tcp") << "tcp" << test::USER_B << test::PASSWORD_B << false << 200 << true;
        QTest::newRow("tls pinned")
            << "tls" << test::USER_A << test::PASSWORD_A << true << 200 << true;
        QTest::newRow("udp wrong password")
            << "udp" << test::USER_A << "errada" << false << 401 << false;
        QTest::newRow("tcp wrong password")
            << "tcp" << test::USER_B << "errada" << false << 401 << false;
        QTest::newRow("forbidden user")
            << "udp" << test::FORBIDDEN_USER << "errada" << false << 403 << false;
    }
    void registers() {
        NIVO_REQUIRE_PEER(registrar_up(), "the kamailio registrar");
        QFETCH(QString, transport);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, pin);
        QFETCH(int, code);
        QFETCH(bool, active);
        Engine e;
        PabxConfig cfg = account(transport, user, password);
        if (pin)
            cfg.tls_fingerprint = kamailio_fingerprint();
        e.worker.connect_account(cfg);
        // Two reports make one attempt: the announcement at index 0 and the outcome at index 1.
        // For "udp wrong password" that is CONNECTING with code 0, then an inactive report with
        // code 401.
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.registrations.size() >= 2, REGISTER_TIMEOUT_MS);
        QCOMPARE(e.rec.registrations.at(0),
                 (Registration{RegistrationState::CONNECTING, 0, "Conectando..."}));
        const Registration result = e.rec.registrations.at(1);
        QCOMPARE(result.code, code);
        QCOMPARE(result.is_active(), active);
        QVERIFY(!result.reason.isEmpty());
        // The worker's own record and the newest delivered report must agree, so a caller may use
        // either one.
        QCOMPARE(e.worker.last_registration(), e.rec.registrations.last());
        // A refusal by the registrar is an outcome of registering and travels as a registration
        // report; the separate error signal must stay quiet even in the rows that fail.
        QVERIFY2(e.rec.errors.isEmpty(), qPrintable(e.rec.errors.join('\n')));
    }

    // The registrar's refusals, in the window's language: the user reads what to do about it.
    void failure_reasons_are_said_in_portuguese_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        // The refusals are provoked by the user name, as every row connects with the same wrong
        // password. A new row therefore needs an extension for which the registrar gives that
        // code.
        QTest::newRow("401") << test::USER_A << 401 << "usuário ou senha incorretos";
        QTest::newRow("403") << test::FORBIDDEN_USER << 403 << "acesso negado pelo servidor";
        // Extensions the registrar answers 404 and 503 whatever they carry.
        QTest::newRow("404") << "1404" << 404 << "ramal não encontrado no servidor";
        QTest::newRow("503") << "1503" << 503 << "servidor indisponível";
    }
    void failure_reasons_are_said_in_portuguese() {
        NIVO_REQUIRE_PEER(registrar_up(), "the kamailio registrar");
        QFETCH(QString, user);
        QFETCH(int, code);
        QFETCH(QString, reason);
        Engine e;
        e.worker.connect_account(account("udp", user, "errada"));
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_registration(code), REGISTER_TIMEOUT_MS);
        // State, code and text are compared together, so the wording is part of what the engine
        // promises and a changed sentence has to be changed here as well.
        QCOMPARE(e.worker.last_registration(),
                 (Registration{RegistrationState::FAILED, code, reason}));
    }

    void unpinned_self_signed_tls_is_refused() {
        NIVO_REQUIRE_PEER(registrar_up(), "the kamailio registrar");
        Engine e;
        PabxConfig cfg = account("tls", test::USER_A, test::PASSWORD_A);
        cfg.tls_fingerprint = QStringLiteral("00:11"); // a pin of another certificate
        e.worker.connect_account(cfg);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.registrations.size() >= 2, REGISTER_TIMEOUT_MS);
        // The outcome must be a failure that carries a code. The reports for connecting and
        // disconnected have code 0, so a code above 0 also rules out that one of those landed at
        // index 1.
        QVERIFY(!e.rec.registrations.at(1).is_active());
        QVERIFY(e.rec.registrations.at(1).code > 0);
        // The reason has to mention the certificate, so that the user can tell a trust problem
        // from a wrong password or an absent server.
        QVERIFY2(e.rec.registrations.at(1).reason.contains(QStringLiteral("certificado")),
                 qPrintable(e.rec.registrations.at(1).reason));
        QVERIFY(!e.rec.has_registration(200));
    }

    void trust_ends_with_the_pin() {
        NIVO_REQUIRE_PEER(registrar_up(), "the kamailio registrar");
        Engine e;
        PabxConfig cfg = account("tls", test::USER_A, test::PASSWORD_A);
        cfg.tls_fingerprint = kamailio_fingerprint();
        e.worker.connect_account(cfg);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_registration(200), REGISTER_TIMEOUT_MS);
        // The same engine must not keep trusting the certificate once the pin is another one.
        e.rec.registrations.clear();
        // The recorder has just been emptied, so index 0 is again the announcement and index 1 the
        // outcome of this second connect. With the earlier reports still there, the old 200 would
        // make the check for a missing 200 fail.
        cfg.tls_fingerprint = QStringLiteral("AA:BB");
        e.worker.connect_account(cfg);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.registrations.size() >= 2, REGISTER_TIMEOUT_MS);
        QVERIFY(!e.rec.registrations.at(1).is_active());
        QVERIFY(!e.rec.has_registration(200));
        // ...and trusts it again once the pin is back.
        cfg.tls_fingerprint = kamailio_fingerprint();
        e.worker.connect_account(cfg);
        // No clearing is needed before this wait: the list was just shown to hold no 200, so one
        // found now can only come from the third connect.
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_registration(200), REGISTER_TIMEOUT_MS);
    }

    void unreachable_registrar_is_an_error() {
        Engine e;
        PabxConfig cfg;
        cfg.server = QStringLiteral("127.0.0.1");
        cfg.port = dead_port();
        cfg.username = QStringLiteral("1001");
        cfg.password = QStringLiteral("x");
        e.worker.connect_account(cfg);
        // Longer than REGISTER_TIMEOUT_MS because a request nobody answers may run until SIP's own
        // transaction timeout, which is 32 seconds with the standard timers (64 times 500 ms).
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.registrations.size() >= 2, 60000);
        const Registration r = e.rec.registrations.at(1);
        // Both codes describe an absent server: 503 when the request could not be delivered, 408
        // when no answer came in time. Which one appears depends on how the loss is noticed, so
        // either is accepted.
        QVERIFY2(r.code == 503 || r.code == 408, qPrintable(QString::number(r.code)));
        QVERIFY(!r.is_active());
    }

    void reconnect_while_registered_never_reports_disconnected() {
        NIVO_REQUIRE_PEER(registrar_up(), "the kamailio registrar");
        Engine e;
        e.worker.connect_account(account("udp", test::USER_A, test::PASSWORD_A));
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_registration(200), REGISTER_TIMEOUT_MS);
        // Marks where the first account's events end. If two were recorded by then, mid(2, 2)
        // yields the third and fourth, which must be the second account's announcement and its
        // success with nothing between them.
        const int before = e.rec.events.size();
        e.worker.connect_account(account("udp", test::USER_B, test::PASSWORD_B));
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.events.size() >= before + 2, REGISTER_TIMEOUT_MS);
        QCOMPARE(e.rec.events.mid(before, 2), (QStringList{"reg:connecting", "reg:200"}));
        QTest::qWait(500); // the old account's unregistration must not show
        QVERIFY(!e.rec.events.mid(before).contains(QStringLiteral("reg:disconnected")));
        QVERIFY(e.worker.last_registration().is_active());
    }

    void nothing_listens_for_strangers_data() {
        QTest::addColumn<QString>("transport");
        QTest::newRow("udp") << "udp";
        QTest::newRow("tcp") << "tcp";
        QTest::newRow("tls") << "tls";
    }

    // A softphone only registers outward: no port of it may take a connection or a datagram
    // from anyone but its registrar, which is all that reaches the SIP parser from outside.
    void nothing_listens_for_strangers() {
        QFETCH(QString, transport);
        NIVO_REQUIRE_PEER(registrar_up(), "the kamailio registrar");
        Engine e;
        PabxConfig cfg = account(transport, test::USER_A, test::PASSWORD_A);
        cfg.tls_fingerprint = kamailio_fingerprint();
        e.worker.connect_account(cfg);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_registration(200), REGISTER_TIMEOUT_MS);

        // The transport in use must report the outgoing-only marker and not a port number. This is
        // the engine's own word for it; the socket list below checks the same thing from the
        // system's side.
        const SipWorker::TransportPorts ports = e.worker.transport_ports();
        const int used = transport == QLatin1String("udp")   ? ports.udp
                         : transport == QLatin1String("tcp") ? ports.tcp
                                                             : ports.tls;
        QCOMPARE(used, SipWorker::OUTGOING_ONLY);
        // The sockets are the engine process's; it has some, or there was nothing to check.
        QVERIFY(!test::own_sockets(e.worker.engine_pid()).isEmpty());
        int to_registrar = 0;
        // Looks at each socket the engine process holds, whatever it was opened for. No TCP socket
        // may listen, and every UDP socket must have a remote port; a remote port of 0 would mean
        // it takes datagrams from any sender.
        for (const test::OwnSocket& s : test::own_sockets(e.worker.engine_pid())) {
            QVERIFY2(!s.listening(),
                     qPrintable(QStringLiteral("listening on TCP port %1").arg(s.local_port)));
            if (s.protocol == QLatin1String("udp")) {
                // Connected, so the kernel drops whatever any other sender sends to it.
                QVERIFY2(s.remote_port != 0,
                         qPrintable(QStringLiteral("open UDP port %1").arg(s.local_port)));
                // Counts the UDP sockets tied to the registrar. With cfg.port 5070, a socket whose
                // remote port is 5070 adds 1 and one connected elsewhere adds 0.
                to_registrar += s.remote_port == cfg.port ? 1 : 0;
            }
        }
        if (transport == QLatin1String("udp")) {
            // Exactly one: none would mean the scan missed the socket that carried the
            // registration, and two would mean a second one was opened beside it.
            QCOMPARE(to_registrar, 1);
            // Both ways in, seen from outside: a stranger's OPTIONS straight to the phone's
            // port draws nothing; the same question through the registrar gets answered.
            int phone_port = 0;
            for (const test::OwnSocket& s : test::own_sockets(e.worker.engine_pid()))
                if (s.protocol == QLatin1String("udp") && s.remote_port == cfg.port)
                    phone_port = s.local_port;
            // A status of 0 means that no answer came within the 1.5 seconds. The 200 on the next
            // line gives that silence its meaning, since it shows the phone was alive and
            // answering when asked by way of the registrar.
            QCOMPARE(test::options_status(QHostAddress::LocalHost, phone_port, 1500), 0);
            QCOMPARE(test::options_status(QHostAddress(cfg.server), cfg.port, 5000), 200);
        }

        // A second connect on the same transport opens nothing new.
        e.rec.registrations.clear();
        // The same configuration again on a running engine. The recorder was emptied first, so the
        // 200 awaited next belongs to this connect and the sockets are read after it is complete.
        e.worker.connect_account(cfg);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_registration(200), REGISTER_TIMEOUT_MS);
        for (const test::OwnSocket& s : test::own_sockets(e.worker.engine_pid()))
            QVERIFY(!s.listening());
    }

    // The phone has no chat, and the library's chat code does not survive without its message
    // store: a MESSAGE from any other extension must be turned away, not handled.
    void chat_messages_are_refused() {
        NIVO_REQUIRE_PEER(registrar_up(), "the kamailio registrar");
        // Constructed with an account, the engine connects by itself, so no connect_account call
        // is needed before waiting for the 200.
        Engine e(account("udp", test::USER_A, test::PASSWORD_A));
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_registration(200), REGISTER_TIMEOUT_MS);
        const test::SipRegistrar reg = test::registrar();
        // Repeated because a first message could be refused and still leave the engine damaged.
        // 501 is SIP's "Not Implemented", the answer to a method the receiver does not support.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(test::request_status(QStringLiteral("MESSAGE"), QHostAddress(reg.host),
                                          reg.udp_port, 5000, test::USER_A, "text/plain", "oi"),
                     501);
        // Still answering, so still alive.
        QCOMPARE(test::options_status(QHostAddress(reg.host), reg.udp_port, 5000), 200);
    }

    void disconnect_without_account_is_silent() {
        Engine e;
        e.worker.disconnect_account();
        // Commands are served in order: the error of the next one proves the first was served.
        PabxConfig bad;
        // A transport the engine rejects serves as a marker: it yields an error without a
        // registrar having to be there.
        bad.transport = QStringLiteral("sctp");
        e.worker.connect_account(bad);
        QTRY_VERIFY_WITH_TIMEOUT(!e.rec.errors.isEmpty(), 10000);
        // The whole event list is compared. A report caused by the disconnect would stand before
        // "error", and an announced connection attempt would show up as "reg:connecting".
        QCOMPARE(e.rec.events, QStringList{"error"});
    }

    void unknown_transport_is_an_error_and_leaves_no_account() {
        NIVO_REQUIRE_PEER(registrar_up(), "the kamailio registrar");
        Engine e;
        e.worker.connect_account(account("udp", test::USER_A, test::PASSWORD_A));
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_registration(200), REGISTER_TIMEOUT_MS);
        PabxConfig bad = account("udp", test::USER_A, test::PASSWORD_A);
        // Upper case with a trailing space: transport names are matched exactly, neither trimmed
        // nor folded to lower case. The rest of the account is valid, so the transport alone can
        // cause the error.
        bad.transport = QStringLiteral("UDP ");
        e.rec.events.clear();
        e.worker.connect_account(bad);
        QTRY_VERIFY_WITH_TIMEOUT(!e.rec.errors.isEmpty(), 10000);
        // The rejected name must be quoted as it was given, space included, so that the user can
        // see what was wrong with it.
        QVERIFY(e.rec.errors.last().contains(QStringLiteral("UDP ")));
        // No account is left: a disconnect now has nothing to report.
        e.worker.disconnect_account();
        e.worker.connect_account(bad);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.errors.size() >= 2, 10000);
        // One error for each of the two bad connects. A "reg:disconnected" before, between or
        // after them would show that the first account had still been there when the disconnect
        // was served.
        QCOMPARE(e.rec.events, (QStringList{"error", "error"}));
    }

    void disconnect_reports_once() {
        NIVO_REQUIRE_PEER(registrar_up(), "the kamailio registrar");
        Engine e;
        e.worker.connect_account(account("udp", test::USER_A, test::PASSWORD_A));
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_registration(200), REGISTER_TIMEOUT_MS);
        e.worker.disconnect_account();
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_state(RegistrationState::DISCONNECTED), 10000);
        // The wait above is for the report to arrive; this compares the state the worker itself
        // keeps, which must be back to the one it had before any account.
        QCOMPARE(e.worker.last_registration(),
                 (Registration{RegistrationState::DISCONNECTED, 0, "Desconectado"}));
    }

    void shutdown_reports_disconnected_then_ends() {
        NIVO_REQUIRE_PEER(registrar_up(), "the kamailio registrar");
        // A bare worker and recorder in place of the fixture, because the test itself has to start
        // the worker, shut it down and wait for its end.
        SipWorker worker;
        SipRecorder rec(&worker);
        worker.start();
        worker.connect_account(account("udp", test::USER_A, test::PASSWORD_A));
        QTRY_VERIFY_WITH_TIMEOUT(rec.has_registration(200), REGISTER_TIMEOUT_MS);
        worker.shutdown();
        // The shutdown is only queued, so the wait proves that the loop served it and ended,
        // within five seconds, with an account still registered.
        QVERIFY(worker.wait(QDeadlineTimer(5000)));
        // Needs the retrying form: wait() blocks this thread, so the last report, queued for it,
        // is delivered only once events are processed again.
        QTRY_COMPARE(rec.events.last(), QStringLiteral("reg:disconnected"));
        // The loop is gone: later commands are never served. A served make_call without an
        // account would answer call_failed, a served connect a registration report.
        const int events = rec.events.size();
        worker.make_call(QStringLiteral("1002"));
        worker.connect_account(account("udp", test::USER_A, test::PASSWORD_A));
        QTest::qWait(1000);
        // The count is compared after a second in which events were being processed, so a late
        // reply to either command would have been recorded by now.
        QCOMPARE(rec.events.size(), events);
        QVERIFY(rec.call_failures.isEmpty());
        QCOMPARE(rec.events.last(), QStringLiteral("reg:disconnected"));
    }

    void shutdown_without_account_is_silent() {
        SipWorker worker;
        SipRecorder rec(&worker);
        worker.start();
        worker.shutdown();
        QVERIFY(worker.wait(QDeadlineTimer(5000)));
        // Delivers whatever the worker queued for this thread before it ended. Without this step
        // the list would be empty even if a report had been sent.
        QCoreApplication::processEvents();
        QVERIFY(rec.events.isEmpty());
    }

    // Runs last: every test before it registered, failed and shut down engines.
    // In a home of its own, whatever ran before: an engine that registers, places a call that
    // the registrar refuses, disconnects and shuts down leaves no file behind.
    void library_writes_nothing_to_disk() {
        NIVO_REQUIRE_PEER(registrar_up(), "the kamailio registrar");
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QByteArrayList vars = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
        QByteArrayList saved;
        // Saves each old value before replacing it, at the same index as its name, which is what
        // lets the guard below put them back pairwise.
        for (const QByteArray& var : vars) {
            saved << qgetenv(var.constData());
            qputenv(var.constData(),
                    var == "HOME" ? home.path().toUtf8() : (home.path() + '/' + var).toUtf8());
        }
        // Runs on every way out, including the early return of a failed check. Being declared
        // after the temporary directory, it is destroyed first, so the variables stop pointing
        // there before the directory is removed.
        const auto restore = qScopeGuard([&] {
            for (qsizetype i = 0; i < vars.size(); ++i)
                qputenv(vars[i].constData(), saved[i]);
        });
        {
            // The inner scope destroys the engine before the directory is read, so anything
            // written while it is torn down would be found as well.
            Engine e(account("udp", test::USER_A, test::PASSWORD_A));
            QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_registration(200), REGISTER_TIMEOUT_MS);
            // Nobody is registered as 1005: the registrar refuses the call.
            e.worker.make_call(QStringLiteral("1005"));
            QTRY_VERIFY_WITH_TIMEOUT(e.rec.call_with_state(QStringLiteral("DISCONNECTED")) > 0,
                                     REGISTER_TIMEOUT_MS);
            e.worker.disconnect_account();
            QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_state(RegistrationState::DISCONNECTED),
                                     REGISTER_TIMEOUT_MS);
        }
        // Hidden and system files are asked for by name because the iterator leaves them out by
        // default, and a library's files in a home directory often start with a dot.
        QDirIterator it(home.path(), QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        QStringList written;
        while (it.hasNext()) {
            const QString path = it.next();
            // The sound server's client library keeps its own cookie; it is no data of ours.
            if (!path.endsWith(QLatin1String("/pulse/cookie")))
                written << path;
        }
        // A failure prints the path of each file found, one per line, which shows at once which
        // part of the library wrote it.
        QVERIFY2(written.isEmpty(), qPrintable(written.join('\n')));
    }

private:
    // A member and not a local, since HOME refers to it throughout the run; the directory is
    // deleted along with the test object.
    QTemporaryDir _home;
};

// Sets up a QCoreApplication and no GUI, so the tests run without a display and still have the
// event loop that the waits and the queued signals depend on.
QTEST_GUILESS_MAIN(TestSipWorker)
#include "test_sip_worker.moc"
