/*
 * Runs the real main window with its worker and stores inside a private home and checks what the
 * user would see. Tests first lay down the files a start would find (configuration, history),
 * because the window reads them as it is built, and then create an App. From there most of them
 * stand in for the engine by emitting the worker's signals, or for the user by clicking buttons
 * and emitting the screens' requests, and read back the current screen, the status strip and the
 * stored files. A few go further, to a real registrar, a stopped credential store or a locked
 * database. Where the effect comes through the event loop the checks poll; where it is due at once
 * they read directly.
 */
#include "app/base/assets.h"
#include "app/desktop/autostart.h"
#include "app/engine/host/sip_worker.h"
#include "app/look/style.h"
#include "app/look/widgets.h"
#include "app/screens/about_screen.h"
#include "app/screens/blf_panel.h"
#include "app/screens/call_screen.h"
#include "app/screens/consult_screen.h"
#include "app/screens/dial_screen.h"
#include "app/screens/dtmf_screen.h"
#include "app/screens/history_screen.h"
#include "app/screens/incoming_screen.h"
#include "app/screens/provision_screen.h"
#include "app/screens/settings_screen.h"
#include "app/screens/transfer_screen.h"
#include "app/shell/main_window.h"
#include "app/store/config.h"
#include "app/store/config_store.h"
#include "app/store/history.h"
#include "support/app_fixture.h"
#include "support/command_log.h"
#include "support/database_holder.h"
#include "support/sip_recorder.h"
#include "support/test_env.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

using namespace nivo;

namespace {

// An upper bound for polling, so a passing test goes on as soon as the strip shows the expected
// words and a failing one takes the full 30 s.
constexpr int REGISTER_TIMEOUT_MS = 30000;

// Rows of the screen tests carry these names as their tags, so a tag has to match one of them
// letter for letter. Just the accessor asked for is called.
QWidget* screen_named(MainWindow& w, const QString& name) {
    if (name == QLatin1String("provision"))
        return w.provision_screen();
    if (name == QLatin1String("dial"))
        return w.dial_screen();
    if (name == QLatin1String("call"))
        return w.call_screen();
    if (name == QLatin1String("incoming"))
        return w.incoming_screen();
    if (name == QLatin1String("dtmf"))
        return w.dtmf_screen();
    if (name == QLatin1String("transfer"))
        return w.transfer_screen();
    if (name == QLatin1String("consult"))
        return w.consult_screen();
    if (name == QLatin1String("history"))
        return w.history_screen();
    if (name == QLatin1String("about"))
        return w.about_screen();
    if (name == QLatin1String("settings"))
        return w.settings_screen();
    // qFatal ends the process, which is why no return follows: a mistyped row name stops the run
    // instead of handing a null screen to the test.
    qFatal("no screen named %s", qPrintable(name));
}

using test::App;

// The extension is left unset, since these accounts are told apart by user name and password.
// Callers check first that the registrar's port is above 0, so the port copied here is a usable
// one.
PabxConfig registrar_account(const QString& user, const QString& password) {
    PabxConfig cfg;
    cfg.server = test::registrar().host;
    cfg.port = test::registrar().udp_port;
    cfg.username = user;
    cfg.password = password;
    return cfg;
}

// The harness's credential store, frozen for as long as this lives: a store that answers
// slowly, as a locked keyring waiting for its prompt does. Thawed in any case on the way out.
class FrozenStore {
public:
    // An unset or non-numeric variable reads as 0, and then no signal is sent at all. The guard
    // matters because kill() with pid 0 signals the caller's whole process group, which would stop
    // the test itself.
    FrozenStore() : _pid(qEnvironmentVariableIntValue("NIVO_TEST_KEYRING_PID")) {
        if (_pid > 0)
            ::kill(static_cast<pid_t>(_pid), SIGSTOP);
    }
    ~FrozenStore() { thaw(); }
    FrozenStore(const FrozenStore&) = delete;
    FrozenStore& operator=(const FrozenStore&) = delete;
    bool frozen() const { return _pid > 0 && !_thawed; }
    // May be called more than once: the first call sends SIGCONT and sets the flag, later ones do
    // nothing. So the timer and the destructor can both thaw the same store.
    void thaw() {
        if (_pid > 0 && !_thawed)
            ::kill(static_cast<pid_t>(_pid), SIGCONT);
        _thawed = true;
    }
    // Thaws it from inside whatever event loop runs `ms` from now.
    void thaw_after(int ms) {
        // The timer keeps a bare pointer to this object, so the object has to live until it fires.
        // Callers wait for frozen() to turn false before they leave the scope.
        QTimer::singleShot(ms, [this] { thaw(); });
    }

private:
    int _pid = 0;
    bool _thawed = false;
};

// A store that answers is not enough here: without the pid of its process there is nothing to
// stop, and FrozenStore would report itself as not frozen from the start. Tests that depend on the
// slowness ask this first.
bool store_can_be_frozen() {
    return test::keyring_available() && qEnvironmentVariableIntValue("NIVO_TEST_KEYRING_PID") > 0;
}

// Emits from another thread, as the engine does: the window receives it queued.
template <typename F> void emit_from_engine_thread(F f) {
    // wait() returns after f has finished, so f may capture the caller's locals by reference. By
    // then its signals are queued in the order they were emitted, and none has been handled yet,
    // as this thread's event loop has not turned meanwhile. The thread is deleted after the wait
    // because destroying a running QThread aborts.
    QThread* thread = QThread::create(f);
    thread->start();
    thread->wait();
    delete thread;
}

} // namespace

// The launcher of this build, which the autostart entry names (build/nivo_zarav).
QString test_launcher() {
    // cleanPath folds the ".." by text alone: a test in build/tests gives build/nivo_zarav. It
    // does not look at the disk, so the result says nothing about whether the launcher has been
    // built.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                           QStringLiteral("/../nivo_zarav"));
}

// QtTest pairs a slot with the one of the same name ending in _data, which fills its table, and
// runs init() before each row, so rows do not see each other's files.
class TestMainWindow : public QObject {
    Q_OBJECT
private:
    // Held for as long as the test runs, because a QTemporaryDir by default deletes its folder
    // when destroyed. The next init() replaces it.
    std::unique_ptr<QTemporaryDir> _home;

    // The user name is "u" and eight hex digits of a new UUID, so two tests do not share an
    // account. An empty exten is allowed and leaves the account without an extension. Callers
    // check beforehand that the keyring is available.
    void save_configured(const QString& exten) {
        PabxConfig cfg;
        cfg.server = QStringLiteral("127.0.0.1");
        cfg.port = 1; // nothing answers: the tests that use this never reach the registrar
        cfg.username = QStringLiteral("u") + QUuid::createUuid().toString(QUuid::Id128).left(8);
        cfg.sip_exten = exten;
        save_config(cfg);
    }

private slots:
    void init() { _home = nivo::test::private_home(); }

    void first_start_shows_the_provision_screen() {
        App app(true);
        MainWindow& w = *app.window;
        test::SipRecorder rec(&app.worker);
        QCOMPARE(w.windowTitle(), QStringLiteral("NIVO DEZUD"));
        QCOMPARE(w.styleSheet(), QString::fromUtf8(APP_STYLESHEET));
        QCOMPARE(w.size(), QSize(300, 500));
        // Equal minimum and maximum sizes are what keeps the user from resizing the window.
        QCOMPARE(w.minimumSize(), w.maximumSize());
        QCOMPARE(app.current(), w.provision_screen());
        QCOMPARE(w.status_text(), QStringLiteral("Desconectado"));
        QCOMPARE(w.status_dot()->state(), QStringLiteral("unregistered"));
        QVERIFY(w.extension_text().isEmpty());
        QVERIFY(w.blf_button()->isHidden());
        QVERIFY(!w.settings_button()->isHidden());
        QVERIFY(!w.about_button()->isHidden());
        QCOMPARE(w.about_button()->toolTip(), QStringLiteral("Sobre"));
        QCOMPARE(w.blf_button()->toolTip(), QStringLiteral("Ramais"));
        // No account was asked for: a disconnect now has nothing to report.
        app.worker.disconnect_account();
        // An unwanted report would come through the event loop, so the empty list means something
        // only after the loop has run for a while.
        QTest::qWait(300);
        QVERIFY(rec.events.isEmpty());
        QCOMPARE(app.worker.last_registration().state, RegistrationState::DISCONNECTED);
    }

    // The header carries the product logo from the installed assets, 26 px high with its
    // proportions kept (the start decodes it on another thread, before the window exists).
    void header_shows_the_logo() {
        App app(true);
        const QImage file(asset_path(QStringLiteral("logo_nivo.png")));
        QVERIFY(!file.isNull());
        QCOMPARE(header_logo().size(), file.size());
        // The same picture as Qt's own reader gives, up to the rounding of the file's gamma.
        // Premultiplied, fully transparent pixels all read as zero whatever colour they keep.
        const QImage ours = header_logo().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        // Both pictures go to the same pixel format before they are compared; otherwise
        // differences of storage would count as differences of colour.
        const QImage qts = file.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        int worst = 0;
        for (int y = 0; y < qts.height(); ++y)
            for (int x = 0; x < qts.width(); ++x) {
                const QRgb a = ours.pixel(x, y), b = qts.pixel(x, y);
                // Keeps the largest difference of one channel over the whole picture. With red 100
                // in one and 103 in the other worst becomes 3 and the test fails, however well the
                // remaining pixels agree; a difference of 2 still passes.
                worst =
                    std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            }
        QVERIFY2(worst <= 2, qPrintable(QString::number(worst)));
        auto* header = app.window->findChild<QWidget*>(QStringLiteral("header"));
        QVERIFY(header);
        QImage shown;
        for (QLabel* label : header->findChildren<QLabel*>())
            if (!label->pixmap().isNull())
                shown = label->pixmap().toImage();
        QCOMPARE(shown.height(), 26);
        // The width follows from the file's own proportions: a logo of 200 by 80 would be shown 65
        // wide, as 26 * 200 / 80 = 65.
        QCOMPARE(shown.width(), qRound(26.0 * file.width() / file.height()));
    }

    // The first frame waits for nothing but the screen it shows; the others are all there once
    // it is on screen, each built once, so no later step (an incoming call) waits for one.
    void the_first_frame_builds_only_the_screen_it_shows_data() {
        QTest::addColumn<bool>("saved");
        QTest::newRow("new user") << false;
        QTest::newRow("saved account") << true;
    }
    void the_first_frame_builds_only_the_screen_it_shows() {
        QFETCH(bool, saved);
        if (saved) {
            NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
            save_configured(QStringLiteral("2001"));
        }
        // The account is saved before this line because the window picks its first screen while it
        // is being built: the dialer with an account, provisioning without one.
        App app(false);
        MainWindow& w = *app.window;
        QCOMPARE(w.stack()->count(), 1);
        QVERIFY(!w.findChild<BlfPanel*>());
        if (saved)
            QVERIFY(qobject_cast<DialScreen*>(app.current()));
        else
            QVERIFY(qobject_cast<ProvisionScreen*>(app.current()));
        // The spy is attached before show(). wait() counts signals that arrive while it waits, so
        // the frame has to be announced from the event loop and not from inside show() itself.
        QSignalSpy frame(&w, &MainWindow::first_frame_shown);
        w.show();
        QVERIFY(frame.wait(5000));
        const QStringList names = {QStringLiteral("provision"), QStringLiteral("dial"),
                                   QStringLiteral("call"),      QStringLiteral("incoming"),
                                   QStringLiteral("dtmf"),      QStringLiteral("transfer"),
                                   QStringLiteral("consult"),   QStringLiteral("history"),
                                   QStringLiteral("about"),     QStringLiteral("settings")};
        // The remaining screens are built after the frame, from the event loop, hence the polling.
        // The accessors are called after this point, so that asking for a screen cannot be what
        // created it.
        QTRY_COMPARE(w.stack()->count(), names.size());
        // A set folds duplicates together: two names that led to the same widget would leave it
        // with fewer entries than there are names.
        QSet<QWidget*> screens;
        for (const QString& name : names) {
            QWidget* screen = screen_named(w, name);
            QVERIFY2(w.stack()->indexOf(screen) >= 0, qPrintable(name));
            screens.insert(screen);
        }
        QCOMPARE(screens.size(), names.size());
        // Compared a second time because the accessors have been called in between: one that built
        // another copy of its screen would have pushed the count past the number of names.
        QCOMPARE(w.stack()->count(), names.size());
        QCOMPARE(w.findChildren<BlfPanel*>(), QList<BlfPanel*>{w.blf_panel()});
        // Settling changed nothing the user sees.
        QCOMPARE(app.current(), saved ? static_cast<QWidget*>(w.dial_screen())
                                      : static_cast<QWidget*>(w.provision_screen()));
    }

    // The rows fix the order of the decisions: an active registration wins whatever its code, then
    // 0 means connecting and -1 no account, and the failure codes show as an error with the reason
    // behind "Erro: ". So 503 with active set still reads "Conectado", while 403 without it reads
    // "Erro: Forbidden".
    void registration_display_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QString>("dot");
        QTest::addColumn<QString>("label");
        QTest::newRow("registered") << 200 << "OK" << true << "registered"
                                    << "Conectado";
        QTest::newRow("active wins over code") << 503 << "x" << true << "registered"
                                               << "Conectado";
        QTest::newRow("connecting") << 0 << "Conectando..." << false << "connecting"
                                    << "Conectando...";
        QTest::newRow("no account") << -1 << "Desconectado" << false << "unregistered"
                                    << "Desconectado";
        QTest::newRow("forbidden") << 403 << "Forbidden" << false << "error"
                                   << "Erro: Forbidden";
        QTest::newRow("timeout") << 408 << "Request Timeout" << false << "error"
                                 << "Erro: Request Timeout";
    }
    void registration_display() {
        QFETCH(int, code);
        QFETCH(QString, reason);
        QFETCH(bool, active);
        QFETCH(QString, dot);
        QFETCH(QString, label);
        App app(false);
        // Emitted on the window's own thread, so its slot has run by the time emit returns and the
        // strip can be read without waiting.
        emit app.worker.registration_state_changed(test::registration(code, reason, active));
        QCOMPARE(app.window->status_dot()->state(), dot);
        QCOMPARE(app.window->status_text(), label);
        QCOMPARE(app.window->status_dot()->pulsing(), dot == QLatin1String("connecting"));
    }

    void configured_start_connects_at_once() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        // The saved account points at a port where nothing answers, so the strip cannot move on to
        // "Conectado" while it is being checked.
        save_configured(QStringLiteral("2001"));
        App app(false);
        QCOMPARE(app.current(), app.window->dial_screen());
        QCOMPARE(app.window->extension_text(), QStringLiteral("Ramal 2001"));
        QCOMPARE(app.window->status_text(), QStringLiteral("Conectando..."));
        QCOMPARE(app.window->status_dot()->state(), QStringLiteral("connecting"));
        QVERIFY(app.window->status_dot()->pulsing());
    }

    void extension_falls_back_to_the_user_name() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        save_configured(QString());
        App app(false);
        // The user name is random, so the expected text is read back from the saved configuration.
        QCOMPARE(app.window->extension_text(), load_config().username);
    }

    // The two refusals have to read differently: a known user with a wrong password is told about
    // the credentials, and the forbidden user that the server denied access.
    void registers_against_the_registrar_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("dot");
        QTest::addColumn<QString>("label");
        QTest::newRow("right password") << test::USER_A << test::PASSWORD_A << "registered"
                                        << "Conectado";
        QTest::newRow("wrong password") << test::USER_A << "errada"
                                        << "error"
                                        << "Erro: usuário ou senha incorretos";
        QTest::newRow("forbidden") << test::FORBIDDEN_USER << "errada"
                                   << "error"
                                   << "Erro: acesso negado pelo servidor";
    }
    void registers_against_the_registrar() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, dot);
        QFETCH(QString, label);
        save_config(registrar_account(user, password));
        App app(true);
        // The strip passes through other words on its way, so the final label is polled for. The
        // label comes first because the checks of the dot below do not wait.
        QTRY_COMPARE_WITH_TIMEOUT(app.window->status_text(), label, REGISTER_TIMEOUT_MS);
        QCOMPARE(app.window->status_dot()->state(), dot);
        // The dot pulses while connecting; once the outcome is known it has to stand at full
        // opacity, not stay at whatever the pulse had reached.
        QCOMPARE(app.window->status_dot()->opacity(), 1.0);
    }

    void damaged_configuration_starts_unconfigured() {
        const QString path = _config_path();
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{ not json");
        f.close();
        App app(true);
        // As the program does once the window is on screen.
        app.window->config_store()->watch();
        QCOMPARE(app.current(), app.window->provision_screen());
        QCOMPARE(app.window->status_dot()->state(), QStringLiteral("error"));
        QCOMPARE(app.window->status_text(), QStringLiteral("Erro: configuração ilegível"));
        // The damaged file has to be left byte for byte as it was: a start that wrote defaults
        // over it would destroy what the user might still repair.
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("{ not json"));
        f.close();
        // Once the file is readable again (here: gone) the problem goes away.
        QVERIFY(QFile::remove(path));
        // The removal is noticed through the watch set up above, in the event loop, so the strip
        // is polled. A missing file counts as no configuration, not as an error.
        QTRY_COMPARE(app.window->status_text(), QStringLiteral("Desconectado"));
        QCOMPARE(app.window->status_dot()->state(), QStringLiteral("unregistered"));
    }

    // Rows are named after the screen the user is on (screen_named).
    void about_opens_only_from_resting_screens_data() {
        // The false rows are the screens of a call in progress, plus the settings: opening "Sobre"
        // over one of them would take the call's controls off the screen.
        QTest::addColumn<bool>("opens");
        QTest::newRow("provision") << true;
        QTest::newRow("dial") << true;
        QTest::newRow("call") << false;
        QTest::newRow("incoming") << false;
        QTest::newRow("dtmf") << false;
        QTest::newRow("transfer") << false;
        QTest::newRow("consult") << false;
        QTest::newRow("history") << true;
        QTest::newRow("settings") << false;
    }
    void about_opens_only_from_resting_screens() {
        QFETCH(bool, opens);
        App app(false);
        MainWindow& w = *app.window;
        QWidget* start = screen_named(w, QString::fromLatin1(QTest::currentDataTag()));
        // The screen is put up directly, with no call behind it, so what is tested is that the
        // window decides by the screen that is showing.
        w.stack()->setCurrentWidget(start);
        // click() also works on a hidden button, so a row cannot pass merely because the header
        // has hidden this one.
        w.about_button()->click();
        QCOMPARE(app.current(), opens ? static_cast<QWidget*>(w.about_screen()) : start);
        if (!opens)
            return;
        emit w.about_screen()->back_requested();
        QCOMPARE(app.current(), start);
    }

    // Provisioning has no row here because the way back from there depends on the configuration;
    // it has a test of its own below.
    void settings_open_only_from_resting_screens_data() {
        QTest::addColumn<bool>("opens");
        QTest::newRow("dial") << true;
        QTest::newRow("call") << false;
        QTest::newRow("incoming") << false;
        QTest::newRow("dtmf") << false;
        QTest::newRow("transfer") << false;
        QTest::newRow("consult") << false;
        QTest::newRow("history") << true;
        QTest::newRow("about") << true;
    }
    // "Iniciar com o sistema" is the desktop's autostart entry itself: ticked, a valid entry
    // that starts this build's launcher in the tray; cleared, no entry. An entry the desktop's
    // own settings switched off shows as not ticked.
    void iniciar_com_o_sistema_is_the_autostart_entry() {
        App app(false);
        MainWindow& w = *app.window;
        // With nothing saved the window starts on provisioning, so the dialer is put up first, as
        // one of the screens the settings open from and return to.
        w.stack()->setCurrentWidget(w.dial_screen());
        w.settings_button()->click();
        QCheckBox* box = nullptr;
        // The box is found by its accessible name, so a change of that text has to be made here as
        // well.
        for (auto* b : w.settings_screen()->findChildren<QCheckBox*>())
            if (b->accessibleName() == QLatin1String("Iniciar com o sistema"))
                box = b;
        QVERIFY(box);
        const QString entry = autostart::entry_path();
        // Makes sure the entry lies inside the test's own configuration folder before anything is
        // clicked, so that the test cannot change the autostart of the user who runs it.
        QVERIFY2(entry.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") +
                                  QStringLiteral("/autostart/")),
                 qPrintable(entry));
        QVERIFY(!box->isChecked());
        QVERIFY(!QFile::exists(entry));

        box->click();
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        file.close();
        // The path is expected in quotes, with the argument outside them and the line ending right
        // after it. canonicalFilePath() resolves links and gives an empty string for a file that
        // does not exist, so the launcher has to be built before this test runs.
        QVERIFY2(text.contains("Exec=\"" + QFileInfo(test_launcher()).canonicalFilePath().toUtf8() +
                               "\" --bandeja\n"),
                 text.constData());
        const QString validate =
            QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        // The validator is a tool of the desktop that may not be installed; without it the check
        // of the Exec line above stands alone.
        if (!validate.isEmpty()) {
            QProcess check;
            check.start(validate, {entry});
            QVERIFY(check.waitForFinished(10000));
            QVERIFY2(check.exitCode() == 0, check.readAll().constData());
        }
        QVERIFY(box->isChecked());

        box->click();
        QVERIFY(!QFile::exists(entry));
        QVERIFY(!box->isChecked());

        // Switched off by the desktop, not removed.
        QFile off(entry);
        QVERIFY(off.open(QIODevice::WriteOnly));
        // The extra key is appended to the end of a regular entry, so the file differs from a
        // working one in that line alone and the cleared tick must come from it.
        off.write(autostart::entry_text(test_launcher()) + "Hidden=true\n");
        off.close();
        // The settings are left and opened again because the file was changed behind the screen's
        // back; the tick is looked at anew when the screen opens.
        emit w.settings_screen()->back_requested();
        w.settings_button()->click();
        QVERIFY(!box->isChecked());
    }

    void settings_open_only_from_resting_screens() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        QFETCH(bool, opens);
        save_configured(QStringLiteral("2001"));
        App app(false);
        MainWindow& w = *app.window;
        QWidget* start = screen_named(w, QString::fromLatin1(QTest::currentDataTag()));
        w.stack()->setCurrentWidget(start);
        w.settings_button()->click();
        if (!opens) {
            // A refused click must leave the size alone too: growing the window without changing
            // the screen would stretch the one in use.
            QCOMPARE(app.current(), start);
            QCOMPARE(w.size(), QSize(300, 500));
            return;
        }
        QCOMPARE(app.current(), static_cast<QWidget*>(w.settings_screen()));
        // The settings are the one screen here with a larger window. The size has to go up on
        // entry and back to 300 by 500 on leaving, or the next screen would be shown in the wrong
        // frame.
        QCOMPARE(w.size(), QSize(560, 640));
        QVERIFY(w.settings_sized());
        QVERIFY(w.settings_button()->isHidden());
        QVERIFY(w.about_button()->isHidden());
        QVERIFY(w.blf_button()->isHidden());
        emit w.settings_screen()->back_requested();
        QCOMPARE(app.current(), start);
        QCOMPARE(w.size(), QSize(300, 500));
        QVERIFY(!w.settings_button()->isHidden());
    }

    void settings_from_provision_return_by_configuration() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        App app(false);
        MainWindow& w = *app.window;
        QCOMPARE(app.current(), w.provision_screen());
        emit w.provision_screen()->manual_config_requested();
        QCOMPARE(app.current(), static_cast<QWidget*>(w.settings_screen()));
        // Still nothing configured: back to provisioning.
        emit w.settings_screen()->back_requested();
        QCOMPARE(app.current(), w.provision_screen());
        // Configured meanwhile: back lands on the dialer.
        emit w.provision_screen()->manual_config_requested();
        PabxConfig configured;
        configured.server = QStringLiteral("pbx");
        configured.username = QStringLiteral("2001");
        configured.sip_exten = QStringLiteral("2001");
        // update() gives back something that tests true on failure, so the negation means it was
        // saved. The next line checks that a configuration arriving while the settings are open
        // does not move the user off them.
        QVERIFY(!w.config_store()->update([&configured](PabxConfig& c) { c = configured; }));
        QCOMPARE(app.current(), static_cast<QWidget*>(w.settings_screen()));
        emit w.settings_screen()->back_requested();
        // The way back is chosen on leaving, not on entry: this visit began on provisioning as the
        // first one did, but an account exists by now.
        QCOMPARE(app.current(), static_cast<QWidget*>(w.dial_screen()));
        QCOMPARE(w.extension_text(), QStringLiteral("Ramal 2001"));
    }

    void history_shows_and_clears() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        save_configured(QStringLiteral("2001"));
        QVERIFY(add_record(QStringLiteral("1002"), QString(), QStringLiteral("outgoing"), 12,
                           QDateTime::currentSecsSinceEpoch()));
        App app(false);
        MainWindow& w = *app.window;
        emit w.dial_screen()->history_requested();
        QCOMPARE(app.current(), static_cast<QWidget*>(w.history_screen()));
        QCOMPARE(w.history_screen()->findChildren<QWidget*>(QStringLiteral("historyItem")).size(),
                 1);
        emit w.history_screen()->clear_requested();
        // The stored history is empty as soon as the signal returns, while the row widgets are
        // given some turns of the event loop to go.
        QVERIFY(get_history().isEmpty());
        QTRY_COMPARE(
            w.history_screen()->findChildren<QWidget*>(QStringLiteral("historyItem")).size(), 0);
        emit w.history_screen()->back_requested();
        QCOMPARE(app.current(), static_cast<QWidget*>(w.dial_screen()));
    }

    // Reports that arrive while the credential store is slow are handled one at a time and in
    // order: the last word on the registration is the one shown.
    void registration_reports_keep_their_order_while_the_store_is_slow() {
        NIVO_REQUIRE_PEER(store_can_be_frozen(), "the harness's Secret Service");
        save_configured(QStringLiteral("2001"));
        App app(false);
        test::CommandLog log(app.worker);
        // The secrets are read without blocking; the connect follows once they are in.
        QTRY_VERIFY_WITH_TIMEOUT(log.names().contains(QStringLiteral("connect")), 10000);
        // Frozen after the connect has been seen, not before: the connect needs the secrets, and a
        // store stopped earlier would hold it back.
        FrozenStore store;
        store.thaw_after(1500);
        // Both reports are in the queue before the first is handled. If handling the first let the
        // second run inside it, the first would finish last and leave "Conectando..." on the
        // strip.
        emit_from_engine_thread([&] {
            emit app.worker.registration_state_changed(
                test::registration(0, QStringLiteral("Conectando..."), false));
            emit app.worker.registration_state_changed(
                test::registration(200, QStringLiteral("OK"), true));
        });
        QTRY_VERIFY_WITH_TIMEOUT(!store.frozen(), 5000);
        // Leaves time for a late report to overwrite the strip; without it the right words could
        // be seen just before they were replaced.
        QTest::qWait(500);
        QCOMPARE(app.window->status_text(), QStringLiteral("Conectado"));
        QCOMPARE(app.window->status_dot()->state(), QStringLiteral("registered"));
        QCOMPARE(app.window->extension_text(), QStringLiteral("Ramal 2001"));
    }

    // An incoming call that arrives while the settings are being left is not hidden behind
    // the screen the settings return to.
    void incoming_call_during_the_settings_return_stays_shown() {
        NIVO_REQUIRE_PEER(store_can_be_frozen(), "the harness's Secret Service");
        save_configured(QStringLiteral("2001"));
        App app(false);
        MainWindow& w = *app.window;
        w.settings_button()->click();
        QCOMPARE(app.current(), static_cast<QWidget*>(w.settings_screen()));
        FrozenStore store;
        store.thaw_after(1500);
        // The call is already queued when the settings are left on the next line, so any turn of
        // the event loop during the return delivers it halfway through.
        emit_from_engine_thread(
            [&] { emit app.worker.incoming_call(5, QStringLiteral("sip:1002@127.0.0.1")); });
        emit w.settings_screen()->back_requested();
        QTRY_VERIFY_WITH_TIMEOUT(!store.frozen(), 5000);
        QTRY_COMPARE(app.current(), static_cast<QWidget*>(w.incoming_screen()));
        // Checked again after a pause, since a return that finished late would put its own screen
        // over the call.
        QTest::qWait(300);
        QCOMPARE(app.current(), static_cast<QWidget*>(w.incoming_screen()));
        QCOMPARE(w.incoming_call_id(), std::optional<int>(5));
    }

    // A configuration that cannot be read while a call is up only shows in the status strip:
    // the call stays on screen with the extension.
    void unreadable_configuration_during_a_call_keeps_the_call() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        save_configured(QStringLiteral("2001"));
        App app(false);
        MainWindow& w = *app.window;
        w.config_store()->watch();
        // Three steps bring up the call screen without a real call: it rings, the user accepts it,
        // and the engine reports it confirmed. The id 3 has to be the same throughout, as later
        // reports are matched to the call by it.
        emit app.worker.incoming_call(3, QStringLiteral("sip:1002@127.0.0.1"));
        emit w.incoming_screen()->accepted();
        emit app.worker.call_state_changed(3, call_stage_from_name(QStringLiteral("CONFIRMED")),
                                           QStringLiteral("sip:1002@127.0.0.1"), QString(), 0);
        QCOMPARE(app.current(), static_cast<QWidget*>(w.call_screen()));
        QFile f(_config_path());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{ damaged");
        f.close();
        QTRY_COMPARE(w.status_text(), QStringLiteral("Erro: configuração ilegível"));
        // A registration report meanwhile leaves the strip saying why.
        emit app.worker.registration_state_changed(
            test::registration(503, QStringLiteral("Service Unavailable"), false));
        QCOMPARE(app.current(), static_cast<QWidget*>(w.call_screen()));
        QCOMPARE(w.extension_text(), QStringLiteral("Ramal 2001"));
        QCOMPARE(w.status_text(), QStringLiteral("Erro: configuração ilegível"));
        QCOMPARE(w.status_dot()->state(), QStringLiteral("error"));
        QCOMPARE(w.active_call_id(), std::optional<int>(3));
        // The call still ends as calls do.
        emit app.worker.call_state_changed(3, call_stage_from_name(QStringLiteral("DISCONNECTED")),
                                           QStringLiteral("sip:1002@127.0.0.1"), QString(), 0);
        QCOMPARE(app.current(), static_cast<QWidget*>(w.dial_screen()));
    }

    void history_read_failure_is_not_an_empty_history() {
        QFile db(_db_path());
        QVERIFY(db.open(QIODevice::WriteOnly));
        // A file full of one repeated byte lacks the header a SQLite database begins with, so
        // reading it fails instead of giving zero rows.
        db.write(QByteArray(4096, '\x5a'));
        db.close();
        App app(false);
        MainWindow& w = *app.window;
        w.stack()->setCurrentWidget(w.dial_screen());
        emit w.dial_screen()->history_requested();
        QCOMPARE(app.current(), static_cast<QWidget*>(w.history_screen()));
        QCOMPARE(w.history_screen()->error_text(),
                 QStringLiteral("Não foi possível ler o histórico."));
        // The label for an empty list may exist as long as it is hidden; what must not happen is
        // that it is visible beside the error.
        for (auto* l : w.history_screen()->findChildren<QLabel*>())
            QVERIFY2(l->isHidden() || l->text() != QStringLiteral("Nenhuma chamada recente."),
                     "a failed read shows as an empty history");
    }

    // A configuration file that is a link to /dev/zero: read whole, it made the program abort
    // (std::bad_alloc) at every start. Refused, it is one more unreadable file.
    void configuration_that_never_ends_starts_unconfigured() {
        // symlink() does not create folders, so the one above the file is made first; mkpath()
        // also succeeds when it is already there.
        QVERIFY(QDir().mkpath(QFileInfo(_config_path()).absolutePath()));
        QCOMPARE(::symlink("/dev/zero", QFile::encodeName(_config_path()).constData()), 0);
        App app(false);
        QCOMPARE(app.current(), app.window->provision_screen());
        QCOMPARE(app.window->status_text(), QStringLiteral("Erro: configuração ilegível"));
        // The link must still be there after the start, so the refusal did not replace it with a
        // file of the program's own. Removing it below takes away the link, not the device it
        // points to.
        QVERIFY(QFileInfo(_config_path()).isSymLink());
        QVERIFY(QFile::remove(_config_path()));
    }

    // A folder that takes no writes: a switch that cannot be kept says that the configuration
    // cannot be saved (not that it cannot be read, which it can), and goes back.
    void configuration_that_cannot_be_saved_says_so() {
        PabxConfig cfg;
        cfg.server = QStringLiteral("pbx");
        // Written while the folder still takes writes, so the start below finds a readable
        // configuration and saving is the one thing that fails.
        save_config_file(cfg);
        const QString dir = QFileInfo(_config_path()).absolutePath();
        // Root writes anywhere unless the folder is immutable.
        auto set_immutable = [&dir](bool on) {
            const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY);
            int flags = 0;
            bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
            if (ok) {
                // The present flags are read first and one bit is changed, so others the file
                // system keeps on the folder survive. The ioctl needs a privilege that root in a
                // container may lack, and a file system without such flags; either failure returns
                // false and the test is skipped.
                flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
                ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            }
            if (fd >= 0)
                ::close(fd);
            return ok;
        };
        const bool root = ::geteuid() == 0;
        // Another user simply loses the write permission. For root the permission bits do not
        // count, hence the flag.
        const bool locked = root ? set_immutable(true)
                                 : QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner);
        if (!locked)
            QSKIP("this file system cannot keep a folder from being written");
        auto unlock = [&] {
            if (root)
                set_immutable(false);
            else
                QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        };
        App app(false);
        MainWindow& w = *app.window;
        w.do_not_disturb_button()->click();
        // The results are copied and the folder unlocked before anything is compared: a failed
        // QCOMPARE returns from the test at once, and a folder left locked could not be deleted
        // with the temporary home.
        const QString shown = w.status_text();
        const bool dnd = w.do_not_disturb();
        unlock();
        QCOMPARE(shown, QStringLiteral("Erro: configuração não pode ser salva"));
        QVERIFY(!dnd);
        // The file is read again as well, since the switch going back on screen does not prove
        // that nothing was written.
        QVERIFY(!load_config_file().do_not_disturb);
    }

    // A call whose row the history's database refuses (another program holds it) is kept and
    // shown in Recentes, and written once the file takes writes again; the user hears of it
    // once an outage, in the status strip. (Before, it was lost, with a line on standard
    // output.)
    void a_call_the_history_cannot_write_is_kept_and_told_once() {
        get_history(); // the file exists, as it does after the first call
        App app(false);
        MainWindow& w = *app.window;
        // A short retry interval, so that the waits below cover several attempts.
        w.set_history_retry_ms(200);
        const QString notice = QStringLiteral("Histórico não gravado no disco — tentando de novo");
        QStringList strip;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            // A text is noted when it differs from the last one, so the list counts appearances
            // and not samples: A, A, notice, notice, A is kept as A, notice, A, with the notice
            // counted once.
            if (strip.isEmpty() || strip.last() != w.status_text())
                strip << w.status_text();
        });
        watch.start(5);
        // The call ends without having been accepted, which is what makes its row "missed". The
        // two signals go out directly, so the attempt to write the row is not left waiting in a
        // queue.
        auto missed_call = [&app](int id, const QString& number) {
            const QString uri = QStringLiteral("sip:%1@pbx").arg(number);
            emit app.worker.incoming_call(id, uri);
            emit app.worker.call_state_changed(id, CallStage::Disconnected, uri, QString(), 0);
        };
        // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything: others can
        // go on reading the file, but their writes are refused until the holder lets go.
        auto holder = std::make_unique<nivo::test::DatabaseHolder>(
            _db_path(), QStringLiteral("BEGIN IMMEDIATE"));
        QVERIFY(holder->holding());
        missed_call(1, QStringLiteral("1002"));
        QTRY_VERIFY_WITH_TIMEOUT(strip.contains(notice), 5000);
        // Once the notice has gone, a second refused call does not bring it back.
        QTRY_VERIFY_WITH_TIMEOUT(w.status_text() != notice, 15000);
        missed_call(2, QStringLiteral("1004"));
        // Long enough for several retries at 200 ms, each refused in the same outage, and none of
        // them may bring the notice back.
        QTest::qWait(1500);
        QCOMPARE(strip.count(notice), 1);
        QCOMPARE(unsaved_history().size(), 2);

        emit w.dial_screen()->history_requested();
        // The file holds neither call at this point, so both rows come from the ones kept in
        // memory, and the message below tells the user so.
        QCOMPARE(w.history_screen()->findChildren<QWidget*>(QStringLiteral("historyItem")).size(),
                 2);
        QCOMPARE(w.history_screen()->error_text(),
                 QStringLiteral("Chamadas recentes ainda não gravadas no disco."));

        holder->release();
        QTRY_VERIFY_WITH_TIMEOUT(unsaved_history().isEmpty(), 5000);
        QStringList in_file;
        {
            // The file is read through a connection of its own, because get_history() might answer
            // with rows that have not been written yet. The inner block ends the query and the
            // handle before removeDatabase(), which warns of a connection still in use otherwise.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "reader");
            db.setDatabaseName(_db_path());
            QVERIFY(db.open());
            QSqlQuery rows(db);
            QVERIFY(rows.exec(QStringLiteral("SELECT number, direction FROM call_history "
                                             "ORDER BY id")));
            while (rows.next())
                in_file << rows.value(0).toString() + QLatin1Char(' ') + rows.value(1).toString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("reader"));
        // Ordered by id, so this also checks that the kept calls were written in the order in
        // which they came.
        QCOMPARE(in_file, (QStringList{"1002 missed", "1004 missed"}));

        // The next outage is told again.
        QTRY_VERIFY_WITH_TIMEOUT(w.status_text() != notice, 15000);
        holder = std::make_unique<nivo::test::DatabaseHolder>(_db_path(),
                                                              QStringLiteral("BEGIN IMMEDIATE"));
        QVERIFY(holder->holding());
        missed_call(3, QStringLiteral("1005"));
        QTRY_COMPARE_WITH_TIMEOUT(strip.count(notice), 2, 5000);
    }

    void history_clear_failure_keeps_the_list() {
        QVERIFY(add_record(QStringLiteral("1002"), QString(), QStringLiteral("outgoing"), 12,
                           QDateTime::currentSecsSinceEpoch()));
        App app(false);
        MainWindow& w = *app.window;
        w.stack()->setCurrentWidget(w.dial_screen());
        emit w.dial_screen()->history_requested();
        QCOMPARE(w.history_screen()->findChildren<QWidget*>(QStringLiteral("historyItem")).size(),
                 1);
        // The connection is named so that it stands apart from the default one and can be removed
        // by that name once the block below has closed it.
        const QString name = QStringLiteral("test-locker");
        {
            // A pending write elsewhere: reads go on, the clear cannot.
            QSqlDatabase locker = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            locker.setDatabaseName(_db_path());
            QVERIFY(locker.open());
            QSqlQuery lock(locker);
            QVERIFY(lock.exec(QStringLiteral("BEGIN IMMEDIATE")));
            // Emitted while the lock is held, and the clear has to give up before this returns.
            // The rollback comes after it, so the failure cannot be mended by a lock released
            // early.
            emit w.history_screen()->clear_requested();
            QSqlQuery rollback(locker);
            QVERIFY(rollback.exec(QStringLiteral("ROLLBACK")));
            locker.close();
        }
        QSqlDatabase::removeDatabase(name);
        QCOMPARE(w.history_screen()->error_text(),
                 QStringLiteral("Não foi possível limpar o histórico."));
        QCOMPARE(w.history_screen()->findChildren<QWidget*>(QStringLiteral("historyItem")).size(),
                 1);
        // The stored history is asked as well as the screen, because a list that stayed on screen
        // would not show that the row survived.
        QCOMPARE(get_history().size(), 1);
        // Once the store is free again the same button works, and the error goes.
        emit w.history_screen()->clear_requested();
        QVERIFY(get_history().isEmpty());
        QCOMPARE(w.history_screen()->error_text(), QString());
    }

    // Reason phrases, numbers and names come from the network and are never read as markup.
    void network_text_is_shown_as_plain_text() {
        App app(false);
        MainWindow& w = *app.window;
        // The image tag is there beside the bold one because a label that read it as markup would
        // try to load something, not just change the letters.
        const QString reason = QStringLiteral("<b>Forbidden</b><img src=x>");
        emit app.worker.registration_state_changed(test::registration(403, reason, false));
        QCOMPARE(w.status_text(), QStringLiteral("Erro: ") + reason);
        emit app.worker.incoming_call(2, QStringLiteral("\"<i>Ana</i>\" <sip:<b>201</b>@pbx>"));
        QStringList rich;
        // Two checks follow. The sweep catches labels on these four screens that hold text looking
        // like markup without being set to plain text; the list of names after it demands plain
        // text of the four that show a caller, whatever they hold now.
        for (QWidget* screen : std::initializer_list<QWidget*>{w.call_screen(), w.incoming_screen(),
                                                               w.dial_screen(), w.history_screen()})
            for (auto* l : screen->findChildren<QLabel*>())
                if (l->textFormat() != Qt::PlainText && !l->text().isEmpty() &&
                    Qt::mightBeRichText(l->text()))
                    rich << l->objectName() + QLatin1Char('=') + l->text();
        QVERIFY2(rich.isEmpty(), qPrintable(rich.join('\n')));
        for (const char* name : {"callNumber", "callName", "incomingNumber", "incomingName"}) {
            auto* l = w.findChild<QLabel*>(QLatin1String(name));
            QVERIFY2(l, name);
            QCOMPARE(l->textFormat(), Qt::PlainText);
        }
        // Starts as false and is set by the label that carries the text, so the check also fails
        // when no label shows it.
        bool status_plain = false;
        for (auto* l : w.findChildren<QLabel*>())
            if (l->text() == QStringLiteral("Erro: ") + reason)
                status_plain = l->textFormat() == Qt::PlainText;
        QVERIFY(status_plain);
    }

    // A button that shows only an icon or a sign still says what it does to a screen reader.
    void every_icon_button_has_a_name() {
        App app(false);
        QStringList nameless;
        for (auto* b : app.window->findChildren<QPushButton*>()) {
            // Digits and signs do not count as words: a key marked "1" or "+" needs an accessible
            // name, while one marked "OK" speaks for itself.
            bool has_words = false;
            for (const QChar c : b->text())
                has_words |= c.isLetter();
            if (!has_words && b->accessibleName().isEmpty())
                nameless << b->text() + QStringLiteral(" in ") +
                                QString::fromLatin1(b->parentWidget()->metaObject()->className());
        }
        QVERIFY2(nameless.isEmpty(), qPrintable(nameless.join(QStringLiteral(", "))));
    }

    void without_tray_closing_closes() {
        App app(false);
        QVERIFY(app.window->tray() == nullptr); // the offscreen platform has no tray
        app.window->show();
        // close() returns true when the window accepted it. With a tray a window may hide and live
        // on there; without one it would be out of the user's reach.
        QVERIFY(app.window->close());
        QVERIFY(!app.window->isVisible());
    }
};

// Supplies main() with a QApplication, which the widgets need. The .moc file is included below
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
