// The registration is made again as soon as the desktop says the network came back or the
// machine woke up. The desktop's services are played on a system bus of the test's own (a
// dbus-daemon private to the test, which the program finds through DBUS_SYSTEM_BUS_ADDRESS);
// the window and its engine are the real ones, registered on the harness's kamailio, and what
// counts is the REGISTER kamailio logs.
#include "app/desktop/network_watch.h"
#include "app/engine/host/sip_worker.h"
#include "app/shell/main_window.h"
#include "app/store/config.h"
#include "support/app_fixture.h"
#include "support/engine_fixture.h"
#include "support/test_env.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <mutex>

using namespace nivo;

namespace {

constexpr int WAIT_MS = 20000;
// Time for a REGISTER that was not asked for to show up, were one on its way.
constexpr int QUIET_MS = 1500;
// Generous: the refresh is due within about a second, far sooner than any retry or the
// registration's own renewal (minutes away).
constexpr int REFRESH_DEADLINE_MS = 8000;

const QString CONNECTED_TEXT = QStringLiteral("Conectado");
const QString NM_SERVICE = QStringLiteral("org.freedesktop.NetworkManager");
const QString NM_PATH = QStringLiteral("/org/freedesktop/NetworkManager");
const QString LOGIN_SERVICE = QStringLiteral("org.freedesktop.login1");
const QString LOGIN_PATH = QStringLiteral("/org/freedesktop/login1");

constexpr uint NM_DISCONNECTED = 20;
constexpr uint NM_CONNECTED_GLOBAL = 70;

QByteArray registrar_log() {
    QFile log(qEnvironmentVariable("NIVO_TEST_SIP_LOG"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

// REGISTERs of USER_A that reached the registrar in `log` over `transport`, as kamailio wrote
// them on arrival ("REGISTER 1001 arrived via udp, Expires: 300").
QStringList arrivals(const QByteArray& log, const QString& transport) {
    static const QString prefix = QStringLiteral("REGISTER %1 arrived via ").arg(test::USER_A);
    QStringList out;
    for (const QString& line : QString::fromUtf8(log).split(QLatin1Char('\n')))
        if (line.contains(prefix + transport))
            out << line.mid(line.indexOf(prefix));
    return out;
}

// The source ports of the REGISTERs of USER_A the registrar accepted in `log` over
// `transport`, in order.
QList<int> accepted_ports(const QByteArray& log, const QString& transport) {
    const QRegularExpression line(
        QStringLiteral("REGISTER %1 via %2 from [0-9.]+:(\\d+): ").arg(test::USER_A, transport));
    QList<int> ports;
    for (auto it = line.globalMatch(QString::fromUtf8(log)); it.hasNext();)
        ports << it.next().captured(1).toInt();
    return ports;
}

PabxConfig registrar_account(const QString& transport) {
    PabxConfig cfg = test::user_a_account(transport);
    cfg.sip_exten = cfg.username;
    return cfg;
}

// A system bus of the test's own, on which the test owns NetworkManager's and logind's names
// and speaks for them.
class FakeSystemBus {
public:
    FakeSystemBus() = default;
    ~FakeSystemBus() {
        if (_connected)
            QDBusConnection::disconnectFromBus(CONNECTION);
        if (_daemon.state() != QProcess::NotRunning) {
            _daemon.terminate();
            if (!_daemon.waitForFinished(5000))
                _daemon.kill();
            _daemon.waitForFinished(5000);
        }
    }
    FakeSystemBus(const FakeSystemBus&) = delete;
    FakeSystemBus& operator=(const FakeSystemBus&) = delete;

    // Empty on success, else what went wrong.
    QString start() {
        if (!_dir.isValid())
            return QStringLiteral("no temporary directory");
        // Anyone may own any name and send anything: the test stands in for system services.
        const QString config =
            QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:path=%1/system_bus_socket</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n")
                .arg(_dir.path());
        QFile file(_dir.filePath(QStringLiteral("bus.conf")));
        if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0)
            return QStringLiteral("cannot write the bus configuration");
        file.close();
        _daemon.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + file.fileName(),
                       QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!_daemon.waitForStarted(5000))
            return QStringLiteral("dbus-daemon did not start: ") + _daemon.errorString();
        QElapsedTimer waited;
        waited.start();
        while (!_daemon.canReadLine() && waited.elapsed() < 10000)
            _daemon.waitForReadyRead(500);
        _address = QString::fromUtf8(_daemon.readLine()).trimmed();
        if (_address.isEmpty())
            return QStringLiteral("dbus-daemon printed no address: ") +
                   QString::fromUtf8(_daemon.readAllStandardError());
        QDBusConnection bus = QDBusConnection::connectToBus(_address, CONNECTION);
        _connected = true;
        if (!bus.isConnected())
            return QStringLiteral("cannot connect to the test's bus: ") + bus.lastError().message();
        for (const QString& name : {NM_SERVICE, LOGIN_SERVICE})
            if (!bus.registerService(name))
                return QStringLiteral("cannot own ") + name + QStringLiteral(": ") +
                       bus.lastError().message();
        return {};
    }
    QString address() const { return _address; }

    void network_state(uint state) {
        QDBusMessage signal =
            QDBusMessage::createSignal(NM_PATH, NM_SERVICE, QStringLiteral("StateChanged"));
        signal << state;
        QVERIFY(QDBusConnection(CONNECTION).send(signal));
    }
    void prepare_for_sleep(bool going_to_sleep) {
        QDBusMessage signal =
            QDBusMessage::createSignal(LOGIN_PATH, QStringLiteral("org.freedesktop.login1.Manager"),
                                       QStringLiteral("PrepareForSleep"));
        signal << going_to_sleep;
        QVERIFY(QDBusConnection(CONNECTION).send(signal));
    }

private:
    static inline const QString CONNECTION = QStringLiteral("test-fake-system-bus");
    QTemporaryDir _dir;
    QProcess _daemon;
    QString _address;
    bool _connected = false;
};

// Every message the program prints through Qt while it lives.
class MessageCapture {
public:
    MessageCapture() {
        _self = this;
        _previous = qInstallMessageHandler(&MessageCapture::handle);
    }
    ~MessageCapture() {
        qInstallMessageHandler(_previous);
        _self = nullptr;
    }
    QStringList messages() const {
        std::lock_guard<std::mutex> guard(_lock);
        return _messages;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (_self) {
            std::lock_guard<std::mutex> guard(_self->_lock);
            _self->_messages << text;
        }
        if (_self && _self->_previous)
            _self->_previous(type, context, text);
    }
    static inline MessageCapture* _self = nullptr;
    QtMessageHandler _previous = nullptr;
    mutable std::mutex _lock;
    QStringList _messages;
};

} // namespace

class TestNetworkChange : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> _home;

private slots:
    void init() { _home = nivo::test::private_home(); }
    void cleanup() { qunsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

    // The window registers on the saved account; the desktop then says the network is back or
    // the machine woke up. Nothing reaches the registrar while the network is away or on the way
    // to sleep; right after the good news a fresh REGISTER arrives and is accepted.
    void registration_is_made_again_at_once_data() {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QString>("event");
        for (const char* transport : {"udp", "tcp"}) {
            QTest::addRow("%s, network back", transport) << transport << "network_back";
            QTest::addRow("%s, machine awake", transport) << transport << "resumed";
        }
    }
    void registration_is_made_again_at_once() {
        QFETCH(QString, transport);
        QFETCH(QString, event);
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        NIVO_REQUIRE_PEER(!QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty(),
                          "dbus-daemon");
        FakeSystemBus bus;
        const QString failure = bus.start();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8());
        save_config(registrar_account(transport));

        const qsizetype start_mark = registrar_log().size();
        test::App app(true);
        MainWindow* const window = app.window.get();
        QVERIFY(window->network_watch());
        QTRY_VERIFY_WITH_TIMEOUT(window->network_watch()->listening(), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(
            !accepted_ports(registrar_log().mid(start_mark), transport).isEmpty(), WAIT_MS);
        const QList<int> ports_before = accepted_ports(registrar_log().mid(start_mark), transport);

        // Settled: the registrar hears nothing more on its own.
        qsizetype mark = registrar_log().size();
        QTest::qWait(QUIET_MS);
        QVERIFY2(arrivals(registrar_log().mid(mark), transport).isEmpty(),
                 registrar_log().mid(mark).constData());

        // The bad news first: it draws no REGISTER.
        mark = registrar_log().size();
        if (event == QLatin1String("network_back"))
            bus.network_state(NM_DISCONNECTED);
        else
            bus.prepare_for_sleep(true);
        QTest::qWait(QUIET_MS);
        QVERIFY2(arrivals(registrar_log().mid(mark), transport).isEmpty(),
                 registrar_log().mid(mark).constData());

        mark = registrar_log().size();
        QElapsedTimer since;
        since.start();
        if (event == QLatin1String("network_back"))
            bus.network_state(NM_CONNECTED_GLOBAL);
        else
            bus.prepare_for_sleep(false);
        QTRY_VERIFY_WITH_TIMEOUT(!arrivals(registrar_log().mid(mark), transport).isEmpty(),
                                 REFRESH_DEADLINE_MS);
        qInfo("first REGISTER %lld ms after the event", since.elapsed());
        QTRY_VERIFY_WITH_TIMEOUT(!accepted_ports(registrar_log().mid(mark), transport).isEmpty(),
                                 REFRESH_DEADLINE_MS);
        qInfo("accepted %lld ms after the event", since.elapsed());
        // Over a socket or a connection of its own: one from before may be bound to an address
        // that is gone, or be a TCP connection that died with the old network.
        for (int port : accepted_ports(registrar_log().mid(mark), transport))
            QVERIFY2(!ports_before.contains(port), qPrintable(QString::number(port)));
        // A registration asked for anew, never a removal of the old one.
        for (const QString& line : arrivals(registrar_log().mid(mark), transport))
            QVERIFY2(line.endsWith(QStringLiteral("Expires: 300")), qPrintable(line));
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);
        QVERIFY(window->worker()->last_registration().is_active());
    }

    // No system bus at all: the watch stays silent, and the phone registers as ever.
    void without_a_system_bus_the_phone_registers_quietly() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        QTemporaryDir nowhere;
        QVERIFY(nowhere.isValid());
        qputenv(
            "DBUS_SYSTEM_BUS_ADDRESS",
            (QStringLiteral("unix:path=") + nowhere.filePath(QStringLiteral("no_bus"))).toUtf8());
        save_config(registrar_account(QStringLiteral("udp")));

        MessageCapture capture;
        const qsizetype start_mark = registrar_log().size();
        test::App app(true);
        MainWindow* const window = app.window.get();
        QVERIFY(window->network_watch());
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(
            !accepted_ports(registrar_log().mid(start_mark), QStringLiteral("udp")).isEmpty(),
            WAIT_MS);
        QVERIFY(!window->network_watch()->listening());
        for (const QString& message : capture.messages())
            QVERIFY2(!message.contains(QStringLiteral("dbus"), Qt::CaseInsensitive) &&
                         !message.contains(QStringLiteral("system bus"), Qt::CaseInsensitive),
                     qPrintable(message));
    }

    // An engine without an account has nothing to refresh: it neither announces a connection
    // nor reports anything.
    void refresh_without_an_account_does_nothing() {
        test::RunningEngine e;
        e.worker.refresh_registration();
        // A command queued after it is handled after it, and the engine's reports arrive in
        // order: once the codecs are back, anything the refresh said has arrived too.
        QSignalSpy codecs(&e.worker, &SipWorker::codecs_ready);
        e.worker.list_codecs();
        QTRY_COMPARE_WITH_TIMEOUT(codecs.size(), 1, WAIT_MS);
        QVERIFY2(e.rec.registrations.isEmpty(), qPrintable(e.rec.events.join(' ')));
        QVERIFY2(e.rec.errors.isEmpty(), qPrintable(e.rec.errors.join('\n')));
    }
};

QTEST_MAIN(TestNetworkChange)
#include "test_network_change.moc"
