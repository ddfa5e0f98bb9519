// The tray icon of the main window on a real X server with a real tray host (Xvfb + trayer,
// started by tests/support/with_peers). Clicks go through the X server (xdotool), close
// requests are the WM_DELETE_WINDOW messages a window manager sends, and where the icon sits is
// read from the server's window tree, so these tests see what a person at that desktop sees.

#include "app/engine/host/sip_worker.h"
#include "app/screens/incoming_screen.h"
#include "app/shell/main_window.h"
#include "app/store/config.h"
#include "support/app_fixture.h"
#include "support/sip_recorder.h"
#include "support/test_env.h"
#include "support/x11.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace nivo;

namespace {

constexpr int REGISTER_TIMEOUT_MS = 30000;
constexpr int X_TIMEOUT_MS = 10000;

const QString NOTICE_TEXT = QStringLiteral("O softphone continua ativo na bandeja do sistema.");

using test::App;

QWidget* top_level_of_class(const char* class_name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qstrcmp(w->metaObject()->className(), class_name) == 0)
            return w;
    return nullptr;
}

// Qt's X11 tray shows its notification as a top-level QBalloonTip widget.
QWidget* visible_balloon() {
    QWidget* w = top_level_of_class("QBalloonTip");
    return w && w->isVisible() ? w : nullptr;
}

QStringList label_texts(QWidget* w) {
    QStringList texts;
    for (QLabel* label : w->findChildren<QLabel*>())
        texts << label->text();
    return texts;
}

// The X window Qt docks into the tray host for the icon.
quint32 icon_window() {
    QWidget* sys = top_level_of_class("QSystemTrayIconSys");
    return sys ? static_cast<quint32>(sys->winId()) : 0;
}

QString display() {
    return test::tray_display();
}

// Where trayer shows the window's icon, once it has docked it.
QRect docked_icon() {
    return test::x11::docked_icon_geometry(test::x11::window_tree(display()), icon_window());
}

// Whether `upper` is stacked above `lower` among the root's windows.
bool stacked_above(QWidget* upper, QWidget* lower) {
    const QList<quint32> order = test::x11::stacking_order(test::x11::window_tree(display()));
    const auto up = order.indexOf(static_cast<quint32>(upper->winId()));
    const auto low = order.indexOf(static_cast<quint32>(lower->winId()));
    return up >= 0 && low >= 0 && up < low;
}

PabxConfig account(const QString& user, const QString& password, const QString& exten) {
    PabxConfig cfg;
    cfg.server =
        test::registrar().host.isEmpty() ? QStringLiteral("127.0.0.1") : test::registrar().host;
    // Port 1 answers nothing: the tests that only emit reports never reach a registrar.
    cfg.port = test::registrar().udp_port > 0 ? test::registrar().udp_port : 1;
    cfg.username = user;
    cfg.password = password;
    cfg.sip_exten = exten;
    return cfg;
}

} // namespace

class TestTray : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> _home;

    // Hides the window with a window manager's close request and waits until it is gone.
    static void close_from_desktop(MainWindow& w) {
        const QString problem =
            test::x11::request_close(display(), static_cast<quint32>(w.winId()));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), X_TIMEOUT_MS);
    }

    static void dismiss_balloon() {
        QPointer<QWidget> balloon = visible_balloon();
        if (!balloon)
            return;
        balloon->close();
        QTRY_VERIFY(balloon.isNull() || !balloon->isVisible());
    }

private slots:
    void init() {
        NIVO_REQUIRE_PEER(!display().isEmpty() && QSystemTrayIcon::isSystemTrayAvailable(),
                          "an X server with a system tray");
        _home = nivo::test::private_home();
        // A window of the previous test may leave its notification behind.
        dismiss_balloon();
    }

    void icon_docks_in_the_tray() {
        QApplication::setQuitOnLastWindowClosed(true);
        App app(false);
        QSystemTrayIcon* tray = app.window->tray();
        QVERIFY(tray);
        QVERIFY(tray->isVisible());
        QVERIFY(!tray->icon().isNull());
        QCOMPARE(tray->toolTip(), QStringLiteral("NIVO DEZUD"));
        // The hidden last window must not end the program: the tray keeps it reachable.
        QVERIFY(!QApplication::quitOnLastWindowClosed());
        QVERIFY(icon_window() != 0);
        QTRY_VERIFY_WITH_TIMEOUT(docked_icon().isValid(), X_TIMEOUT_MS);
        QVERIFY(docked_icon().width() > 0 && docked_icon().height() > 0);
    }

    void menu_offers_open_and_quit() {
        App app(false);
        QMenu* menu = app.window->tray()->contextMenu();
        QVERIFY(menu);
        const QList<QAction*> actions = menu->actions();
        QCOMPARE(actions.size(), 4);
        QCOMPARE(actions.at(0)->text(), QStringLiteral("Abrir"));
        QVERIFY(!actions.at(0)->isSeparator());
        QCOMPARE(actions.at(1)->text(), QStringLiteral("Não perturbe"));
        QVERIFY(actions.at(1)->isCheckable());
        QVERIFY(!actions.at(1)->isChecked());
        QVERIFY(actions.at(2)->isSeparator());
        QCOMPARE(actions.at(3)->text(), QStringLiteral("Sair"));
        QVERIFY(!actions.at(3)->isSeparator());
    }

    void sair_ends_the_event_loop_data() {
        QTest::addColumn<bool>("hidden");
        QTest::newRow("window shown") << false;
        QTest::newRow("window hidden in the tray") << true;
    }
    void sair_ends_the_event_loop() {
        QFETCH(bool, hidden);
        App app(false);
        MainWindow& w = *app.window;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (hidden) {
            close_from_desktop(w);
            if (QTest::currentTestFailed())
                return;
            dismiss_balloon();
        }
        QAction* sair = w.tray()->contextMenu()->actions().value(3);
        QVERIFY(sair && sair->text() == QLatin1String("Sair"));
        // The program's quit steps hang on aboutToQuit, which only the application's own event
        // loop emits when it ends; so the menu entry is chosen inside that loop.
        QSignalSpy about_to_quit(qApp, &QCoreApplication::aboutToQuit);
        QTimer::singleShot(0, sair, &QAction::trigger);
        // Should the quit be refused, the loop would run on: this ends it with another code.
        constexpr int QUIT_REFUSED = 99;
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(QUIT_REFUSED); });
        guard.start(X_TIMEOUT_MS);
        const int code = QApplication::exec();
        QVERIFY2(code != QUIT_REFUSED, w.isVisible()
                                           ? "Sair did not end the event loop"
                                           : "Sair did not end the event loop but hid the window");
        QCOMPARE(code, 0);
        QCOMPARE(about_to_quit.count(), 1);
    }

    void tool_tip_follows_the_registration_data() {
        QTest::addColumn<bool>("configured");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("exten");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QString>("tip");
        QTest::newRow("refused, extension number")
            << true << "u2001"
            << "2001" << 403 << "Forbidden" << false << "NIVO DEZUD — Erro: Forbidden · Ramal 2001";
        QTest::newRow("registered, user name as label")
            << true << "u2002"
            << "" << 200 << "OK" << true << "NIVO DEZUD — Conectado · u2002";
        QTest::newRow("connecting")
            << true << "u2003"
            << "2003" << 0 << "Conectando..." << false << "NIVO DEZUD — Conectando... · Ramal 2003";
        QTest::newRow("refused, nothing configured")
            << false << ""
            << "" << 403 << "Forbidden" << false << "NIVO DEZUD — Erro: Forbidden";
        QTest::newRow("no account, nothing configured")
            << false << ""
            << "" << -1 << "Desconectado" << false << "NIVO DEZUD — Desconectado";
    }
    void tool_tip_follows_the_registration() {
        QFETCH(bool, configured);
        QFETCH(QString, user);
        QFETCH(QString, exten);
        QFETCH(int, code);
        QFETCH(QString, reason);
        QFETCH(bool, active);
        QFETCH(QString, tip);
        if (configured) {
            NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
            save_config(account(user, QStringLiteral("x"), exten));
        }
        App app(false); // never started: the only report is the one emitted here
        QSystemTrayIcon* tray = app.window->tray();
        QVERIFY(tray);
        // The start's own "Conectando..." is not a report: the tip stays plain until one comes.
        QCOMPARE(tray->toolTip(), QStringLiteral("NIVO DEZUD"));
        emit app.worker.registration_state_changed(test::registration(code, reason, active));
        QCOMPARE(tray->toolTip(), tip);
    }

    void tool_tip_shows_the_registrar_answer_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("tip");
        QTest::newRow("right password")
            << test::PASSWORD_A << "NIVO DEZUD — Conectado · Ramal 1001";
        QTest::newRow("wrong password")
            << "errada"
            << "NIVO DEZUD — Erro: usuário ou senha incorretos · Ramal 1001";
    }
    void tool_tip_shows_the_registrar_answer() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        QFETCH(QString, password);
        QFETCH(QString, tip);
        save_config(account(test::USER_A, password, QStringLiteral("1001")));
        App app(true);
        QTRY_COMPARE_WITH_TIMEOUT(app.window->tray()->toolTip(), tip, REGISTER_TIMEOUT_MS);
    }

    void incoming_call_announces_itself_only_when_hidden_data() {
        QTest::addColumn<QString>("window");
        QTest::newRow("shown") << "shown";
        QTest::newRow("hidden in the tray") << "hidden";
        QTest::newRow("minimised") << "minimised";
    }
    void incoming_call_announces_itself_only_when_hidden() {
        QFETCH(QString, window);
        App app(false);
        MainWindow& w = *app.window;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (window == QLatin1String("hidden")) {
            QVERIFY(!w.close());
            dismiss_balloon(); // the notice about the tray itself
        } else if (window == QLatin1String("minimised")) {
            w.showMinimized();
            QTRY_VERIFY(w.isMinimized());
        }
        emit app.worker.incoming_call(7, QStringLiteral("\"Ana\" <sip:201@pbx>"));
        // The window comes forward on its own to offer the call.
        QTRY_VERIFY_WITH_TIMEOUT(w.isVisible() && !w.isMinimized(), X_TIMEOUT_MS);
        QCOMPARE(w.stack()->currentWidget(), static_cast<QWidget*>(w.incoming_screen()));
        // Without a notification server on the bus the tray says it, once the bus has
        // answered that there is none.
        QWidget* balloon = nullptr;
        if (window == QLatin1String("shown")) {
            QTest::qWait(500);
            QVERIFY2(!visible_balloon(), "a notification although the window was in view");
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT((balloon = visible_balloon()) != nullptr, X_TIMEOUT_MS);
        const QStringList texts = label_texts(balloon);
        QVERIFY2(texts.contains(QStringLiteral("Chamada recebida")), qPrintable(texts.join('|')));
        QVERIFY2(texts.contains(QStringLiteral("201")), qPrintable(texts.join('|')));
        dismiss_balloon();
    }

    void closing_hides_and_tells_once_data() {
        QTest::addColumn<bool>("from_desktop");
        QTest::newRow("window manager close request") << true;
        QTest::newRow("close() from the program") << false;
    }
    void closing_hides_and_tells_once() {
        QFETCH(bool, from_desktop);
        App app(false);
        MainWindow& w = *app.window;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        for (int round = 1; round <= 2; ++round) {
            if (from_desktop) {
                close_from_desktop(w);
                if (QTest::currentTestFailed())
                    return;
            } else {
                QVERIFY2(!w.close(), "the close was accepted");
            }
            QVERIFY(w.isHidden());
            QVERIFY(app.window->tray()->isVisible());
            // showMessage runs inside closeEvent: by now the notice is up or it never will be.
            QWidget* balloon = visible_balloon();
            if (round == 1) {
                QVERIFY2(balloon, "no notification after the first close");
                const QStringList texts = label_texts(balloon);
                QVERIFY2(texts.contains(QStringLiteral("NIVO DEZUD")), qPrintable(texts.join('|')));
                QVERIFY2(texts.contains(NOTICE_TEXT), qPrintable(texts.join('|')));
                dismiss_balloon();
            } else {
                QVERIFY2(!balloon, "the notification came again");
            }
            // The window is only hidden: it comes back as it was.
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
        }
    }

    void reopening_from_the_tray_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("reopens");
        QTest::newRow("menu Abrir") << "menu" << true;
        QTest::newRow("left click on the icon") << "left" << true;
        QTest::newRow("click on the notification") << "balloon" << true;
        QTest::newRow("middle click on the icon") << "middle" << false;
        QTest::newRow("right click on the icon") << "right" << false;
    }
    void reopening_from_the_tray() {
        QFETCH(QString, how);
        QFETCH(bool, reopens);
        App app(false);
        MainWindow& w = *app.window;
        QSystemTrayIcon* tray = w.tray();
        QVERIFY(tray);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_VERIFY_WITH_TIMEOUT(docked_icon().isValid(), X_TIMEOUT_MS);
        close_from_desktop(w);
        if (QTest::currentTestFailed())
            return;
        if (how != QLatin1String("balloon"))
            dismiss_balloon(); // a click on the icon would also count as a click on the notice

        // Another window comes up over the place of the hidden one and takes the focus, so
        // that raising and activating are seen.
        QWidget cover;
        cover.setWindowTitle(QStringLiteral("cover"));
        cover.setGeometry(w.geometry());
        cover.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cover));
        cover.activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(cover.isActiveWindow(), X_TIMEOUT_MS);
        QVERIFY(stacked_above(&cover, &w));

        QSignalSpy activated(tray, &QSystemTrayIcon::activated);
        QSignalSpy message_clicked(tray, &QSystemTrayIcon::messageClicked);
        const QPoint icon = docked_icon().center();
        QMenu* menu = tray->contextMenu();
        if (how == QLatin1String("menu")) {
            QVERIFY(test::x11::click(display(), icon, 3));
            QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), X_TIMEOUT_MS);
            QAction* open = menu->actions().value(0);
            QVERIFY(open && open->text() == QLatin1String("Abrir"));
            QSignalSpy triggered(open, &QAction::triggered);
            QVERIFY(test::x11::click(display(),
                                     menu->mapToGlobal(menu->actionGeometry(open).center()), 1));
            QTRY_COMPARE_WITH_TIMEOUT(triggered.count(), 1, X_TIMEOUT_MS);
        } else if (how == QLatin1String("left")) {
            QVERIFY(test::x11::click(display(), icon, 1));
            QTRY_VERIFY_WITH_TIMEOUT(!activated.isEmpty(), X_TIMEOUT_MS);
            QCOMPARE(activated.first().at(0).value<QSystemTrayIcon::ActivationReason>(),
                     QSystemTrayIcon::Trigger);
        } else if (how == QLatin1String("balloon")) {
            QWidget* balloon = visible_balloon();
            QVERIFY(balloon);
            QVERIFY(test::x11::click(display(), balloon->geometry().center(), 1));
            QTRY_COMPARE_WITH_TIMEOUT(message_clicked.count(), 1, X_TIMEOUT_MS);
        } else {
            const bool right = how == QLatin1String("right");
            QVERIFY(test::x11::click(display(), icon, right ? 3 : 2));
            QTRY_VERIFY_WITH_TIMEOUT(!activated.isEmpty(), X_TIMEOUT_MS);
            QCOMPARE(activated.first().at(0).value<QSystemTrayIcon::ActivationReason>(),
                     right ? QSystemTrayIcon::Context : QSystemTrayIcon::MiddleClick);
            if (right) {
                QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), X_TIMEOUT_MS);
                menu->hide();
            }
        }

        if (!reopens) {
            // The activation has been handled by now; the window stayed where it was.
            QCoreApplication::processEvents();
            QVERIFY(w.isHidden());
            QVERIFY(cover.isActiveWindow());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(w.isVisible(), X_TIMEOUT_MS);
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_VERIFY_WITH_TIMEOUT(stacked_above(&w, &cover), X_TIMEOUT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(w.isActiveWindow(), X_TIMEOUT_MS);
    }
};

int main(int argc, char** argv) {
    // The tray needs a real X server with a tray host.
    nivo::test::use_tray_display();
    QApplication app(argc, argv);
    TestTray test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_tray.moc"
