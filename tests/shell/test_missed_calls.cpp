// Missed calls on the tray icon, with real calls: a peer phone on the harness's kamailio calls
// the window's extension, and the tray (Xvfb + trayer) shows the count until Recentes is opened.

#include "app/engine/host/sip_worker.h"
#include "app/screens/dial_screen.h"
#include "app/screens/history_screen.h"
#include "app/screens/incoming_screen.h"
#include "app/shell/main_window.h"
#include "app/store/config.h"
#include "app/store/history.h"
#include "support/app_fixture.h"
#include "support/peer_phone.h"
#include "support/test_env.h"

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>

using namespace nivo;

namespace {

// The waits below return as soon as their condition holds, so this long limit costs time only when
// a test is about to fail.
constexpr int WAIT_MS = 20000;
constexpr int ICON_SIDE = 64;

const QString MISSED_TITLE = QStringLiteral("Chamada perdida");

// The harness's first account, with its extension shown in the status strip.
PabxConfig registrar_account() {
    PabxConfig cfg = test::user_a_account();
    cfg.sip_exten = cfg.username;
    return cfg;
}

// A fixed size and pixel format make two renderings comparable with ==, which looks at pixels.
// QIcon has no such comparison of its own.
QImage icon_image(const QIcon& icon) {
    return icon.pixmap(ICON_SIDE, ICON_SIDE).toImage().convertToFormat(QImage::Format_ARGB32);
}

// The texts of the missed-call notifications the window handed to the tray, in order.
QStringList missed_notices(const QSignalSpy& spy) {
    QStringList texts;
    // An argument list starts with the title, then the text. Notifications under other titles are
    // passed over, so they cannot upset the counts.
    for (const QList<QVariant>& args : spy)
        if (args.at(0).toString() == MISSED_TITLE)
            texts << args.at(1).toString();
    return texts;
}

} // namespace

class TestMissedCalls : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> _home;

    // The peer calls the window and, before anyone answers, either hangs up or waits for the
    // window to answer; in both cases the call is over when this returns.
    static void ring_window(test::PeerPhone& peer, MainWindow& window, bool answered) {
        // The peer's states pile up over its whole life, so the end of this call is told from
        // earlier ones by count. With one "Released" already there, the wait at the end holds out
        // for a second.
        const qsizetype ends = peer.states.count(QStringLiteral("Released"));
        peer.call(QString::fromLatin1(test::USER_A));
        // When a wait fails, the macro returns from this helper alone. Callers therefore ask
        // QTest::currentTestFailed() after it and stop there.
        QTRY_COMPARE_WITH_TIMEOUT(window.stack()->currentWidget(),
                                  static_cast<QWidget*>(window.incoming_screen()), WAIT_MS);
        if (answered) {
            window.incoming_screen()->findChild<QPushButton*>(QStringLiteral("acceptBtn"))->click();
            QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("StreamsRunning"), WAIT_MS);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("OutgoingRinging"), WAIT_MS);
        }
        peer.hangup();
        // Both ends must be done before the next call: the window is back on the dial screen, and
        // the peer has reported the release.
        QTRY_COMPARE_WITH_TIMEOUT(window.stack()->currentWidget(),
                                  static_cast<QWidget*>(window.dial_screen()), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.states.count(QStringLiteral("Released")) > ends, WAIT_MS);
    }

private slots:
    void init() {
        NIVO_REQUIRE_PEER(!test::tray_display().isEmpty() &&
                              QSystemTrayIcon::isSystemTrayAvailable(),
                          "an X server with a system tray");
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        _home = nivo::test::private_home();
    }

    void missed_calls_badge_the_tray_until_recentes_is_opened() {
        // Declared before the app, so it is destroyed after it and the window never outlives its
        // caller.
        test::PeerPhone peer(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        // Saved before the app is built: no step below asks for a connection, so the window has to
        // reach "Conectado" from this account.
        save_config(registrar_account());
        test::App app(true);
        MainWindow& w = *app.window;
        QSystemTrayIcon* tray = w.tray();
        QVERIFY(tray);
        QTRY_COMPARE_WITH_TIMEOUT(w.status_text(), QStringLiteral("Conectado"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);
        // The reference picture is taken once the window is connected, so that later differences
        // come from the calls.
        const QImage plain = icon_image(tray->icon());
        QVERIFY(!plain.isNull());
        QCOMPARE(w.missed_call_count(), 0);
        QSignalSpy notified(&w, &MainWindow::tray_notified);

        ring_window(peer, w, false);
        if (QTest::currentTestFailed())
            return;
        // value(0) yields a default entry when the history is empty, so a missing entry fails the
        // comparison instead of stopping the program.
        QCOMPARE(get_history().value(0).direction, QStringLiteral("missed"));
        QCOMPARE(w.missed_call_count(), 1);
        // The whole list is compared, so one missed call must give exactly one notification, with
        // the caller's number as its text.
        QCOMPARE(missed_notices(notified), QStringList{QStringLiteral("1002")});
        const QImage one = icon_image(tray->icon());
        QVERIFY2(one != plain, "the icon shows no badge after a missed call");
        QVERIFY2(tray->toolTip().contains(QStringLiteral("1 chamada perdida")),
                 qPrintable(tray->toolTip()));

        ring_window(peer, w, false);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(w.missed_call_count(), 2);
        QCOMPARE(missed_notices(notified).size(), 2);
        const QImage two = icon_image(tray->icon());
        // Differing from the plain icon alone would also hold for a badge without a number;
        // differing from the first badge shows that the count is drawn.
        QVERIFY2(two != plain && two != one, "the badge does not show the new count");
        QVERIFY2(tray->toolTip().contains(QStringLiteral("2 chamadas perdidas")),
                 qPrintable(tray->toolTip()));

        // An answered call is no missed call.
        ring_window(peer, w, true);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(get_history().value(0).direction, QStringLiteral("incoming"));
        // The answered call neither adds to the two missed ones nor clears them.
        QCOMPARE(w.missed_call_count(), 2);
        QCOMPARE(missed_notices(notified).size(), 2);
        QCOMPARE(icon_image(tray->icon()), two);

        w.dial_screen()->findChild<QPushButton*>(QStringLiteral("backBtn"))->click();
        QCOMPARE(w.stack()->currentWidget(), static_cast<QWidget*>(w.history_screen()));
        QCOMPARE(w.missed_call_count(), 0);
        // The icon is pixel for pixel the one from before the first call.
        QCOMPARE(icon_image(tray->icon()), plain);
        QVERIFY2(!tray->toolTip().contains(QStringLiteral("perdida")), qPrintable(tray->toolTip()));
    }

    // Past nine the badge says "9+": the tenth and the eleventh look the same, the ninth not.
    void badge_stops_counting_at_nine_plus() {
        test::PeerPhone peer(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        save_config(registrar_account());
        test::App app(true);
        MainWindow& w = *app.window;
        QTRY_COMPARE_WITH_TIMEOUT(w.status_text(), QStringLiteral("Conectado"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);
        std::map<int, QImage> badges;
        for (int missed = 1; missed <= 11; ++missed) {
            ring_window(peer, w, false);
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(w.missed_call_count(), missed);
            badges[missed] = icon_image(w.tray()->icon());
        }
        // Eight, nine and "9+" are three different pictures, while ten and eleven share the last
        // one.
        QVERIFY(badges.at(9) != badges.at(8));
        QVERIFY(badges.at(10) != badges.at(9));
        QCOMPARE(badges.at(11), badges.at(10));
        // The tooltip is not capped and still gives the exact number.
        QVERIFY2(w.tray()->toolTip().contains(QStringLiteral("11 chamadas perdidas")),
                 qPrintable(w.tray()->toolTip()));
    }
};

int main(int argc, char** argv) {
    // The tray needs a real X server with a tray host.
    nivo::test::use_tray_display();
    // The display has to be chosen before this line, because Qt connects to the X server while
    // QApplication is being constructed.
    QApplication app(argc, argv);
    TestMissedCalls test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_missed_calls.moc"
