// A registration that heals itself: the registrar goes away and comes back under a running
// engine, and a refused password is not hammered. Each test runs a kamailio of its own, so
// that it can be stopped and started again on the same ports.
#include "app/base/tls.h"
#include "app/engine/host/sip_worker.h"
#include "support/engine_fixture.h"
#include "support/private_registrar.h"
#include "support/sip_recorder.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QSslCertificate>
#include <QtTest>

using namespace nivo;
using nivo::test::PrivateRegistrar;
using nivo::test::SipRecorder;

namespace {

using Engine = test::RunningEngine;

PabxConfig account(const PrivateRegistrar& reg, const QString& transport, const QString& user,
                   const QString& password) {
    PabxConfig cfg;
    cfg.server = QStringLiteral("127.0.0.1");
    cfg.transport = transport;
    cfg.port = reg.port(transport);
    cfg.username = user;
    cfg.password = password;
    return cfg;
}

QString tls_fingerprint_of_pem(const QByteArray& pem) {
    const QList<QSslCertificate> certs = QSslCertificate::fromData(pem, QSsl::Pem);
    return certs.isEmpty() ? QString() : tls::fingerprint_of(certs.first().toDer());
}

bool kamailio_available() {
    return !QStandardPaths::findExecutable(QStringLiteral("kamailio")).isEmpty() ||
           QFile::exists(QStringLiteral("/usr/sbin/kamailio"));
}

// Over TLS, the account trusts the registrar's own certificate, as a pinned one.
PabxConfig pinned(const PrivateRegistrar& reg, PabxConfig cfg) {
    if (cfg.transport != QLatin1String("tls"))
        return cfg;
    QFile pem(reg.cert_path());
    if (pem.open(QIODevice::ReadOnly))
        cfg.tls_fingerprint = tls_fingerprint_of_pem(pem.readAll());
    return cfg;
}

// The registrar accepts the account within a few seconds and refuses nothing more.
// `refused_before`: how many it had refused before the connect under test.
void expect_accepted_and_kept(const PrivateRegistrar& reg, const Engine& e, const QString& user,
                              int refused_before) {
    QTRY_VERIFY2_WITH_TIMEOUT(reg.accepted_from(user) >= 1, qPrintable(reg.log()), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(e.registered(), 5000);
    QTest::qWait(3000);
    QVERIFY2(reg.refused_from(user) == refused_before, qPrintable(reg.log()));
    QVERIFY(e.registered());
}

} // namespace

class TestRegistrationRecovery : public QObject {
    Q_OBJECT
private slots:
    void init() { NIVO_REQUIRE_PEER(kamailio_available(), "kamailio"); }

    // Registered over a connection; the registrar stops (the connection drops) and comes back
    // on the same port a while later.
    void connection_registrar_restart_heals_data() {
        QTest::addColumn<QString>("transport");
        QTest::newRow("tcp") << "tcp";
        QTest::newRow("tls") << "tls";
    }
    void connection_registrar_restart_heals() {
        QFETCH(QString, transport);
        PrivateRegistrar reg;
        QVERIFY2(reg.start(), qPrintable(reg.error()));
        Engine e;
        PabxConfig cfg = account(reg, transport, test::USER_A, test::PASSWORD_A);
        if (transport == QLatin1String("tls")) {
            QFile pem(reg.cert_path());
            QVERIFY(pem.open(QIODevice::ReadOnly));
            cfg.tls_fingerprint = tls_fingerprint_of_pem(pem.readAll());
        }
        e.worker.connect_account(cfg);
        QTRY_VERIFY_WITH_TIMEOUT(e.worker.last_registration().is_active(), 20000);

        e.rec.registrations.clear();
        reg.stop();
        // The loss shows at once, not at the next refresh minutes later.
        QTRY_VERIFY_WITH_TIMEOUT(!e.worker.last_registration().is_active(), 5000);
        // Down long enough for several attempts to fail, each announced and reported.
        QTest::qWait(9000);
        QVERIFY(!e.worker.last_registration().is_active());
        int announced = 0;
        int failed = 0;
        for (const Registration& r : e.rec.registrations) {
            announced += r.connecting() ? 1 : 0;
            failed += r.state == RegistrationState::FAILED ? 1 : 0;
        }
        QVERIFY2(announced >= 2 && failed >= 2,
                 qPrintable(QStringLiteral("%1 attempts announced, %2 failures reported")
                                .arg(announced)
                                .arg(failed)));

        QVERIFY2(reg.start(), qPrintable(reg.error()));
        QElapsedTimer back;
        back.start();
        QTRY_VERIFY_WITH_TIMEOUT(e.worker.last_registration().is_active(), 35000);
        QVERIFY2(back.elapsed() <= 31000, qPrintable(QString::number(back.elapsed())));
        qInfo("registered again %lld ms after the registrar came back", back.elapsed());
        // The report itself arrives queued, a moment after the state it reports.
        QTRY_COMPARE(e.rec.registrations.last(),
                     (Registration{RegistrationState::REGISTERED, 200, "OK"}));
        QVERIFY2(e.rec.errors.isEmpty(), qPrintable(e.rec.errors.join('\n')));
    }

    // Over UDP nothing tells of a registrar that is away; the registration that meets none is
    // tried again until it is back, and asks for five minutes so that a registrar that
    // restarted and forgot the softphone learns of it again soon.
    void udp_registration_meets_no_registrar_then_heals() {
        PrivateRegistrar reg; // not started yet: nothing answers on its UDP port
        Engine e;
        e.worker.connect_account(account(reg, "udp", test::USER_A, test::PASSWORD_A));
        QTRY_VERIFY_WITH_TIMEOUT(e.worker.last_registration().state == RegistrationState::FAILED,
                                 45000);
        QVERIFY(!e.worker.last_registration().is_active());
        QVERIFY2(reg.start(), qPrintable(reg.error()));
        QElapsedTimer back;
        back.start();
        QTRY_VERIFY_WITH_TIMEOUT(e.worker.last_registration().is_active(), 35000);
        QVERIFY2(back.elapsed() <= 31000, qPrintable(QString::number(back.elapsed())));
        qInfo("registered again %lld ms after the registrar came back", back.elapsed());
        QVERIFY2(reg.log().contains(QStringLiteral("REGISTER 1001 arrived via udp, Expires: 300")),
                 qPrintable(reg.log()));
        QVERIFY(!reg.log().contains(QStringLiteral("Expires: 3600")));
    }

    // A refused password is not tried again within the guard interval: a PBX's intrusion guard
    // would ban the address. The library alone tried it again every minute.
    void refused_credentials_are_not_hammered() {
        PrivateRegistrar reg;
        QVERIFY2(reg.start(), qPrintable(reg.error()));
        Engine wrong;
        wrong.worker.connect_account(account(reg, "udp", test::USER_A, QStringLiteral("errada")));
        QTRY_VERIFY_WITH_TIMEOUT(wrong.rec.has_registration(401), 20000);
        // One after the other: two engines must not set up the media library at the same time.
        Engine forbidden;
        forbidden.worker.connect_account(
            account(reg, "tcp", test::FORBIDDEN_USER, QStringLiteral("errada")));
        QTRY_VERIFY_WITH_TIMEOUT(forbidden.rec.has_registration(403), 20000);
        const int wrong_attempts = reg.registers_from(test::USER_A);
        const int forbidden_attempts = reg.registers_from(test::FORBIDDEN_USER);
        QVERIFY(wrong_attempts >= 1);
        QVERIFY(forbidden_attempts >= 1);
        // Past the library's own one-minute retry.
        QTest::qWait(70000);
        QCOMPARE(reg.registers_from(test::USER_A), wrong_attempts);
        QCOMPARE(reg.registers_from(test::FORBIDDEN_USER), forbidden_attempts);
        // Said in words the user can act on, not in the registrar's English.
        QCOMPARE(wrong.worker.last_registration(),
                 (Registration{RegistrationState::FAILED, 401, "usuário ou senha incorretos"}));
        QCOMPARE(forbidden.worker.last_registration(),
                 (Registration{RegistrationState::FAILED, 403, "acesso negado pelo servidor"}));
        QVERIFY(!wrong.rec.has_registration(200));
    }

    // A wrong password, then the right one: the next connect registers with the new one at
    // once, over every transport, and nothing tries the old one again.
    void corrected_password_takes_effect_data() {
        QTest::addColumn<QString>("transport");
        QTest::newRow("udp") << "udp";
        QTest::newRow("tcp") << "tcp";
        QTest::newRow("tls") << "tls";
    }
    void corrected_password_takes_effect() {
        QFETCH(QString, transport);
        PrivateRegistrar reg;
        QVERIFY2(reg.start(), qPrintable(reg.error()));
        Engine e;
        PabxConfig cfg = pinned(reg, account(reg, transport, test::USER_A, "errada"));
        e.worker.connect_account(cfg);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.has_registration(401), 20000);
        QVERIFY(reg.refused_from(test::USER_A) >= 1);

        const int refused = reg.refused_from(test::USER_A);
        cfg.password = QString::fromLatin1(test::PASSWORD_A);
        e.worker.connect_account(cfg);
        expect_accepted_and_kept(reg, e, test::USER_A, refused);
    }

    // The extension moved to another registrar that knows it by another password: the
    // connect with the new server and password registers there, with no refusal.
    void moved_extension_takes_effect_data() { corrected_password_takes_effect_data(); }
    void moved_extension_takes_effect() {
        QFETCH(QString, transport);
        PrivateRegistrar first;
        QVERIFY2(first.start(), qPrintable(first.error()));
        PrivateRegistrar second;
        second.set_password_prefix(QStringLiteral("outra"));
        QVERIFY2(second.start(), qPrintable(second.error()));
        Engine e;
        e.worker.connect_account(
            pinned(first, account(first, transport, test::USER_A, test::PASSWORD_A)));
        QTRY_VERIFY_WITH_TIMEOUT(e.registered(), 20000);

        e.worker.connect_account(
            pinned(second, account(second, transport, test::USER_A, QStringLiteral("outra1001"))));
        expect_accepted_and_kept(second, e, test::USER_A, 0);
    }

    // A disconnect while a retry is pending leaves no account behind: nothing is tried again
    // and nothing more is reported.
    void disconnect_during_retry_leaves_no_account() {
        PrivateRegistrar reg; // away at first
        Engine e;
        e.worker.connect_account(account(reg, "tcp", test::USER_A, test::PASSWORD_A));
        QTRY_VERIFY_WITH_TIMEOUT(e.worker.last_registration().state == RegistrationState::FAILED,
                                 20000);
        e.worker.disconnect_account();
        // Counted once the report has reached this thread: the engine's own state changes
        // first, and its signal, queued across threads, could still be on its way.
        const Registration disconnected{RegistrationState::DISCONNECTED, 0, "Desconectado"};
        QTRY_VERIFY_WITH_TIMEOUT(
            !e.rec.registrations.isEmpty() && e.rec.registrations.last() == disconnected, 5000);
        QCOMPARE(e.worker.last_registration(), disconnected);
        const int reports = e.rec.registrations.size();
        QVERIFY2(reg.start(), qPrintable(reg.error()));
        QTest::qWait(8000); // longer than the first retries would have waited
        QCOMPARE(reg.registers_from(test::USER_A), 0);
        QCOMPARE(e.rec.registrations.size(), reports);
        QCOMPARE(e.worker.last_registration(), disconnected);
    }
};

QTEST_GUILESS_MAIN(TestRegistrationRecovery)
#include "test_registration_recovery.moc"
