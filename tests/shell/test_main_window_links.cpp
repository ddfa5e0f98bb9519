// A clicked phone link on the window: the number waits in the dial field for "Ligar", the
// window comes forward, and nothing the user is doing (a call, another screen) is disturbed.

#include "app/engine/host/sip_worker.h"
#include "app/screens/call_screen.h"
#include "app/screens/dial_screen.h"
#include "app/screens/history_screen.h"
#include "app/screens/incoming_screen.h"
#include "app/shell/main_window.h"
#include "support/command_log.h"
#include "support/test_env.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace nivo;

namespace {

// A window on an engine that never runs: the test plays the engine by emitting its signals,
// and every command the window gives it lands in the log.
struct Window {
    SipWorker worker;
    test::CommandLog log{worker};
    MainWindow window{&worker};
    Window() { log.clear(); }
    QWidget* current() const { return window.stack()->currentWidget(); }
    QLineEdit* field() {
        return window.dial_screen()->findChild<QLineEdit*>(QStringLiteral("displayField"));
    }
    void state(int id, const char* name) {
        emit worker.call_state_changed(id, call_stage_from_name(QString::fromLatin1(name)),
                                       QStringLiteral("sip:301@pbx"), QString(), 0);
    }
};

} // namespace

class TestMainWindowLinks : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> _home;

private slots:
    void init() { _home = nivo::test::private_home(); }

    void link_fills_the_dial_field_and_waits_for_ligar_data() {
        QTest::addColumn<bool>("hidden");
        QTest::newRow("window shown") << false;
        QTest::newRow("window hidden in the tray") << true;
    }
    void link_fills_the_dial_field_and_waits_for_ligar() {
        QFETCH(bool, hidden);
        Window w;
        w.window.stack()->setCurrentWidget(w.window.dial_screen());
        w.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        if (hidden)
            w.window.hide();
        w.field()->setText(QStringLiteral("99"));
        QSignalSpy requested(w.window.dial_screen(), &DialScreen::call_requested);

        w.window.open_link(QStringLiteral("tel:+55 11 3333-4444"));
        QVERIFY(w.window.isVisible());
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.dial_screen()));
        QCOMPARE(w.field()->text(), QStringLiteral("+551133334444"));
        // No call, not even one asked for: that is the user's press of "Ligar".
        QCoreApplication::processEvents();
        QCOMPARE(requested.count(), 0);
        QVERIFY(w.log.lines().isEmpty());
        QVERIFY(w.window.calls().empty());

        auto* ligar = w.window.dial_screen()->findChild<QPushButton*>(QStringLiteral("callBtn"));
        QVERIFY(ligar);
        QTest::mouseClick(ligar, Qt::LeftButton);
        QCOMPARE(requested.count(), 1);
        QCOMPARE(requested.first().first().toString(), QStringLiteral("+551133334444"));
    }

    void refused_link_leaves_the_field_but_brings_the_window() {
        Window w;
        w.window.stack()->setCurrentWidget(w.window.dial_screen());
        w.field()->setText(QStringLiteral("99"));
        w.window.open_link(QStringLiteral("javascript:alert('tel:201')"));
        QVERIFY(w.window.isVisible());
        QCOMPARE(w.field()->text(), QStringLiteral("99"));
        // Nor is a refused link remembered for later.
        w.window.stack()->setCurrentWidget(w.window.history_screen());
        w.window.stack()->setCurrentWidget(w.window.dial_screen());
        QCOMPARE(w.field()->text(), QStringLiteral("99"));
    }

    void link_during_a_call_waits_for_the_dial_screen() {
        Window w;
        emit w.worker.incoming_call(4, QStringLiteral("sip:301@pbx"));
        emit w.window.incoming_screen()->accepted();
        w.state(4, "CONNECTING");
        w.state(4, "CONFIRMED");
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.call_screen()));
        w.log.clear();

        w.window.open_link(QStringLiteral("sip:201@pbx.example"));
        QVERIFY(w.window.isVisible());
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.call_screen()));
        QCOMPARE(w.window.active_call_id(), std::optional<int>(4));
        QVERIFY2(w.log.lines().isEmpty(), qPrintable(w.log.lines().join(QLatin1Char(' '))));

        w.state(4, "DISCONNECTED");
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.dial_screen()));
        QCOMPARE(w.field()->text(), QStringLiteral("201"));
    }

    void link_on_another_screen_waits_for_the_dial_screen() {
        Window w;
        w.window.stack()->setCurrentWidget(w.window.history_screen());
        w.window.open_link(QStringLiteral("callto://202"));
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.history_screen()));
        emit w.window.history_screen()->back_requested();
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.dial_screen()));
        QCOMPARE(w.field()->text(), QStringLiteral("202"));
        // Shown once: coming back to the dial screen later does not bring it back.
        w.field()->clear();
        w.window.stack()->setCurrentWidget(w.window.history_screen());
        w.window.stack()->setCurrentWidget(w.window.dial_screen());
        QCOMPARE(w.field()->text(), QString());
    }

    // Of two links clicked while away from the dial screen, the latter is the one waiting.
    void latest_link_wins() {
        Window w;
        w.window.stack()->setCurrentWidget(w.window.history_screen());
        w.window.open_link(QStringLiteral("sip:201@pbx"));
        w.window.open_link(QStringLiteral("sip:203@pbx"));
        w.window.open_link(QStringLiteral("sip:bad link@pbx"));
        w.window.stack()->setCurrentWidget(w.window.dial_screen());
        QCOMPARE(w.field()->text(), QStringLiteral("203"));
    }
};

QTEST_MAIN(TestMainWindowLinks)
#include "test_main_window_links.moc"
