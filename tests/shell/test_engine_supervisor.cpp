// The engine's keeper, without a window: a lost engine process is started again after the
// back-off's wait, said as a countdown, and connects the saved account again, unless the
// user had disconnected it; a wedged one is killed first; quitting stops it for good. Against
// the harness's real registrar, with real engine processes.
#include "app/engine/host/engine_restart.h"
#include "app/engine/host/sip_worker.h"
#include "app/shell/engine_supervisor.h"
#include "app/store/config_store.h"
#include "support/test_env.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <signal.h>

using namespace nivo;

namespace {

constexpr int WAIT_MS = 20000;

// An engine, its keeper and the saved configuration, as the program sets them up.
struct Kept {
    ConfigStore store;
    SipWorker worker;
    EngineSupervisor supervisor{&worker, &store};
    QStringList status;
    explicit Kept(const RestartBackoff& backoff) {
        store.load();
        supervisor.set_restart_backoff(backoff);
        QObject::connect(&supervisor, &EngineSupervisor::status_changed, &supervisor,
                         [this](const QString& text) { status << text; });
        supervisor.start_watching();
        worker.start();
        supervisor.connect_saved_account();
    }
    ~Kept() { supervisor.stop(QDeadlineTimer(5000)); }
    bool registered() const { return worker.last_registration().is_active(); }
};

} // namespace

class TestEngineSupervisor : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> _home;

private slots:
    void init() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        _home = nivo::test::private_home();
    }

    // Killed, the engine is lost; after the wait (counted down in the strip's words) a new
    // process starts and the saved account registers again.
    void a_lost_engine_comes_back_registered() {
        save_config(test::user_a_account());
        Kept kept(RestartBackoff({2500}, 2500));
        QTRY_VERIFY_WITH_TIMEOUT(kept.registered(), WAIT_MS);
        const qint64 first = kept.worker.engine_pid();
        QSignalSpy lost(&kept.supervisor, &EngineSupervisor::lost);
        QSignalSpy restarted(&kept.supervisor, &EngineSupervisor::restarted);
        kept.worker.kill_engine();
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, WAIT_MS);
        QVERIFY(restarted.isEmpty());
        QVERIFY2(
            kept.status.contains(QStringLiteral("Motor SIP sem resposta — reiniciando em 3 s...")),
            qPrintable(kept.status.join('|')));
        QTRY_COMPARE_WITH_TIMEOUT(restarted.size(), 1, WAIT_MS);
        QVERIFY(kept.worker.engine_pid() != first);
        QTRY_VERIFY_WITH_TIMEOUT(kept.registered(), WAIT_MS);
    }

    // A user who disconnected stays disconnected through a new engine.
    void a_disconnect_outlives_the_engine() {
        save_config(test::user_a_account());
        Kept kept(RestartBackoff({200}, 200));
        QTRY_VERIFY_WITH_TIMEOUT(kept.registered(), WAIT_MS);
        kept.worker.disconnect_account();
        QTRY_COMPARE_WITH_TIMEOUT(kept.worker.last_registration().state,
                                  RegistrationState::DISCONNECTED, WAIT_MS);
        QSignalSpy left(&kept.supervisor, &EngineSupervisor::left_disconnected);
        QSignalSpy restarted(&kept.supervisor, &EngineSupervisor::restarted);
        kept.worker.kill_engine();
        QTRY_COMPARE_WITH_TIMEOUT(restarted.size(), 1, WAIT_MS);
        QCOMPARE(left.size(), 1);
        QTest::qWait(1500);
        QCOMPARE(kept.worker.last_registration().state, RegistrationState::DISCONNECTED);
    }

    // A process that stops turning is found out by the watchdog and killed, then replaced.
    void a_wedged_engine_is_killed_and_replaced() {
        save_config(test::user_a_account());
        Kept kept(RestartBackoff({200}, 200));
        QTRY_VERIFY_WITH_TIMEOUT(kept.registered(), WAIT_MS);
        const qint64 first = kept.worker.engine_pid();
        QSignalSpy restarted(&kept.supervisor, &EngineSupervisor::restarted);
        QVERIFY(::kill(static_cast<pid_t>(first), SIGSTOP) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(restarted.size(), 1, WAIT_MS);
        QCOMPARE(kept.status.first(), QStringLiteral("Motor SIP sem resposta — reiniciando..."));
        QTRY_VERIFY_WITH_TIMEOUT(kept.registered(), WAIT_MS);
        QVERIFY(kept.worker.engine_pid() != first);
    }

    // Quitting: no restart after it, whatever the engine does.
    void a_stopped_engine_stays_stopped() {
        save_config(test::user_a_account());
        Kept kept(RestartBackoff({100}, 100));
        QTRY_VERIFY_WITH_TIMEOUT(kept.registered(), WAIT_MS);
        QSignalSpy restarted(&kept.supervisor, &EngineSupervisor::restarted);
        QVERIFY(kept.supervisor.stop(QDeadlineTimer(5000)));
        QVERIFY(kept.supervisor.stopping());
        QTest::qWait(500);
        QVERIFY(restarted.isEmpty());
        QCOMPARE(kept.worker.engine_pid(), 0);
    }
};

QTEST_MAIN(TestEngineSupervisor)
#include "test_engine_supervisor.moc"
