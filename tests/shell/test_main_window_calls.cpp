/*
 * Drives the main window through whole calls and checks the page on screen, the sounds, the
 * commands sent to the engine and the rows left in the history. The first tests use an engine that
 * is never started: they emit its signals by hand and read the commands back from a log. The later
 * ones run the real engine against a registrar and far-end phones, so they wait with a timeout
 * where the first ones check at once. The history is read from the store, so the row counts rely
 * on init() giving each test a home of its own. In both kinds the window must be destroyed before
 * the worker it points to.
 */
#include "app/engine/host/sip_worker.h"
#include "app/look/sounds.h"
#include "app/screens/call_screen.h"
#include "app/screens/consult_screen.h"
#include "app/screens/dial_screen.h"
#include "app/screens/dtmf_screen.h"
#include "app/screens/incoming_screen.h"
#include "app/screens/transfer_screen.h"
#include "app/shell/main_window.h"
#include "app/store/config.h"
#include "app/store/history.h"
#include "support/baresip_peer.h"
#include "support/command_log.h"
#include "support/engine_fixture.h"
#include "support/peer_phone.h"
#include "support/test_env.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace nivo;

namespace {

// Upper bound in milliseconds for one wait on the real engine. The QTRY macros return as soon as
// their condition holds, so a large value costs time only when a test is about to fail.
constexpr int WAIT_MS = 20000;

// A window on an engine that never runs: the tests play the engine's part by emitting its
// signals, and the window's commands only queue.
struct Window {
    // Member order matters: the log and the window are built on the worker, and destruction runs
    // in reverse, so the window is gone before the worker it points to.
    SipWorker worker;
    // Built before the window, so it also catches what the window asks while being constructed;
    // the constructor body then clears that.
    test::CommandLog log{worker}; // what the window asked of the engine
    MainWindow window{&worker};
    // What the window asks at start (the settings page's lists) is not what these tests watch.
    Window() { log.clear(); }
    // The tests compare this pointer with a screen of the window, which needs the cast to QWidget*
    // because QCOMPARE wants both sides of one type.
    QWidget* current() const { return window.stack()->currentWidget(); }
    // The tests check the window straight after this returns, so its slots must have run by the
    // time emit comes back, with no event loop in between.
    void incoming(int id, const QString& uri) { emit worker.incoming_call(id, uri); }
    // A placed call's first report answers the window's last request, as the engine's does.
    void state(int id, const char* name, const QString& uri = QStringLiteral("sip:201@pbx")) {
        // Goes through the engine's own name table, so the tests can write stages as plain strings
        // such as "CONFIRMED".
        const CallStage stage = call_stage_from_name(QString::fromLatin1(name));
        // Only Calling carries a request number; the other stages send 0. That is how a new id
        // gets tied to what the window asked for: after assisted_start, state(9, "CALLING") hands
        // back that request's number and call 9 becomes the consultation.
        emit worker.call_state_changed(id, stage, uri, QString(),
                                       stage == CallStage::Calling ? log.last_request() : 0);
    }
    // Texts of the buttons offering to resume a held call, recognised by their wording. isHidden()
    // is used rather than isVisible() because children of a window that was never shown are not
    // visible even when nothing has hidden them.
    QStringList held_buttons() {
        QStringList out;
        for (auto* b : window.call_screen()->findChildren<QPushButton*>())
            if (!b->isHidden() && b->text().contains(QStringLiteral("toque para retomar")))
                out << b->text();
        return out;
    }
    // Finds the encryption badge by its tooltip. A label that is not found also gives false, so a
    // check for false says something only next to a check for true in the same test.
    bool badge_shown() {
        for (auto* l : window.call_screen()->findChildren<QLabel*>())
            if (l->toolTip() == QStringLiteral("Mídia criptografada (SRTP)"))
                return !l->isHidden();
        return false;
    }
    // The label must exist under this object name; the result of findChild is used without a null
    // check.
    QString call_number() {
        return window.call_screen()->findChild<QLabel*>(QStringLiteral("callNumber"))->text();
    }
    // First checkable button of the call screen whose text contains the given words, or null if
    // there is none; callers verify the pointer before using it. Buttons that only fire an action
    // are skipped by the checkable test.
    QPushButton* control(const QString& text) {
        for (auto* b : window.call_screen()->findChildren<QPushButton*>())
            if (b->isCheckable() && b->text().contains(text))
                return b;
        return nullptr;
    }
    // The hold commands sent, in order, as "id,true|false".
    QStringList holds() const {
        QStringList out;
        for (const QString& line : log.lines())
            if (line.startsWith(QLatin1String("hold:")))
                out << line.mid(5);
        return out;
    }
};

// USER_A on the harness's registrar over UDP.
PabxConfig registrar_account() {
    // Returned by value, so a test can change its copy, for example to demand SRTP, before saving
    // it.
    PabxConfig cfg;
    cfg.server = test::registrar().host;
    cfg.port = test::registrar().udp_port;
    cfg.username = QString::fromLatin1(test::USER_A);
    cfg.password = QString::fromLatin1(test::PASSWORD_A);
    return cfg;
}

using test::RunningEngine;

// Answers an incoming call through the incoming screen, as the user would.
void answer(Window& w, int id, const QString& uri) {
    // Brings a call to the confirmed stage by the same steps as the engine and the user: ring,
    // accept, connecting, confirmed. If another call is active, accepting puts that one on hold,
    // so repeated use stacks calls: answering 0, 2 and 3 leaves 3 active and 0 and 2 held.
    w.incoming(id, uri);
    emit w.window.incoming_screen()->accepted();
    w.state(id, "CONNECTING", uri);
    w.state(id, "CONFIRMED", uri);
}

} // namespace

// Qt Test runs the private slots as tests, apart from init() and the slots ending in _data. A
// _data slot fills the table for the test of the same name, which then runs once per row and reads
// its columns with QFETCH, so column names and types must match on both sides.
class TestMainWindowCalls : public QObject {
    Q_OBJECT
private:
    // QTemporaryDir deletes its directory when destroyed, so it is kept here for as long as the
    // test runs. The next init() creates the new directory before the old one is dropped.
    std::unique_ptr<QTemporaryDir> _home;

private slots:
    // Qt Test calls this before each test function and again before each data row, so rows do not
    // share a config or history either.
    void init() { _home = nivo::test::private_home(); }

    // The rows fix the rule: the number is what stands between "sip:" and "@". Text without such a
    // part comes back unchanged, and an empty URI becomes a dash so that the label is not blank.
    void extract_number_data() {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("number");
        QTest::newRow("display name and brackets") << "\"Ana\" <sip:201@pbx.local>"
                                                   << "201";
        QTest::newRow("parameters") << "sip:1002@10.0.0.1:5060;transport=udp"
                                    << "1002";
        // The semicolon comes before the "@", so "3001" is not directly followed by it and the
        // whole text is returned, brackets included.
        QTest::newRow("user parameter") << "<sip:3001;x=1@pbx>"
                                        << "<sip:3001;x=1@pbx>";
        // "sips:" does not count as "sip:", so a secure URI is shown in full.
        QTest::newRow("secure sip") << "sips:201@pbx"
                                    << "sips:201@pbx";
        QTest::newRow("tel") << "tel:+551199999999"
                             << "tel:+551199999999";
        QTest::newRow("empty") << ""
                               << "—";
        // Both parts would match; the leftmost gives 1, even though the second is the one in
        // brackets.
        QTest::newRow("first match wins") << "sip:1@a <sip:2@b>"
                                          << "1";
    }
    void extract_number() {
        QFETCH(QString, uri);
        QFETCH(QString, number);
        QCOMPARE(CallBook::extract_number(uri), number);
    }

    void dialling_unregistered_shows_the_error() {
        // No registration was ever reported to this window, and that is the state the test needs:
        // the call request must be refused by the window itself.
        Window w;
        // Sets the starting page explicitly, so the check that follows shows that the request did
        // not leave it.
        w.window.stack()->setCurrentWidget(w.window.dial_screen());
        emit w.window.dial_screen()->call_requested(QStringLiteral("1002"));
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.dial_screen()));
        QVERIFY(!w.window.ringback().playing());
        bool shown = false;
        // Searches by text because the test does not depend on which label carries the error.
        for (auto* l : w.window.dial_screen()->findChildren<QLabel*>())
            shown |= l->text() == QStringLiteral("Sem registro SIP. Conecte-se primeiro.");
        QVERIFY(shown);
    }

    // Rejecting stops the sound and leaves the incoming page at once, without waiting for the
    // engine. The history is read only after the engine reports the end of the call, and its
    // single row shows that the rejection and the disconnect do not both write one.
    void missed_when_rejected() {
        Window w;
        w.incoming(4, QStringLiteral("\"Ana\" <sip:201@pbx>"));
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.incoming_screen()));
        QCOMPARE(w.window.incoming_call_id(), std::optional<int>(4));
        // The engine's own report of the ringing stage arrives after incoming_call and must not
        // silence the ringtone.
        w.state(4, "INCOMING");
        QVERIFY(w.window.ringtone().playing());
        emit w.window.incoming_screen()->rejected();
        QCOMPARE(w.log.count(QStringLiteral("reject:4")), 1);
        // Guards against a rejection that also answers the call.
        QVERIFY(!w.log.names().contains(QStringLiteral("answer")));
        QVERIFY(!w.window.ringtone().playing());
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.dial_screen()));
        QVERIFY(!w.window.incoming_call_id());
        QVERIFY(!w.window.waiting_beep().running());
        w.state(4, "DISCONNECTED");
        const QList<HistoryRecord> rows = get_history();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().number, QStringLiteral("201"));
        QCOMPARE(rows.first().direction, QStringLiteral("missed"));
    }

    // Same outcome as a rejection, but nobody touched the screen: the disconnect alone has to stop
    // the ringtone, leave the page and record a missed call.
    void caller_gives_up() {
        Window w;
        w.incoming(4, QStringLiteral("sip:201@pbx"));
        QVERIFY(w.window.ringtone().playing());
        w.state(4, "DISCONNECTED");
        QVERIFY(!w.window.ringtone().playing());
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.dial_screen()));
        QVERIFY(!w.window.incoming_call_id());
        // value(0) gives a default record when the list is empty, so a missing row fails the
        // comparison instead of reading past the end.
        QCOMPARE(get_history().value(0).direction, QStringLiteral("missed"));
    }

    // Follows one call through its whole life. What decides between "incoming" and "missed" is
    // that it was accepted before it ended.
    void answered_call_runs_the_timer_and_is_recorded() {
        Window w;
        w.incoming(4, QStringLiteral("sip:201@pbx"));
        QVERIFY(w.window.ringtone().playing());
        emit w.window.incoming_screen()->accepted();
        // The ringtone stops on the user's tap, before the engine has confirmed anything.
        QVERIFY(!w.window.ringtone().playing());
        QCOMPARE(w.log.lines(), QStringList{QStringLiteral("answer:4")});
        w.state(4, "CONNECTING");
        w.state(4, "CONFIRMED");
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.call_screen()));
        QCOMPARE(w.window.active_call_id(), std::optional<int>(4));
        QVERIFY(w.window.call_timer()->isActive());
        QCOMPARE(w.call_number(), QStringLiteral("201"));
        emit w.worker.call_srtp_changed(4, true);
        QVERIFY(w.badge_shown());
        emit w.worker.call_srtp_changed(99, false); // unknown call: dropped
        QVERIFY(w.badge_shown());
        w.state(4, "DISCONNECTED");
        // The end of the only call has to undo all it set up: page, timer, badge and the entry in
        // the call book. A badge left on would claim encryption for the next call.
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.dial_screen()));
        QVERIFY(!w.window.call_timer()->isActive());
        QVERIFY(!w.badge_shown());
        QCOMPARE(get_history().value(0).direction, QStringLiteral("incoming"));
        QVERIFY(w.window.calls().empty());
    }

    void second_call_holds_the_first_and_its_end_resumes_it() {
        Window w;
        answer(w, 4, QStringLiteral("sip:201@pbx"));
        // With a call already active, the second one is announced by the waiting beep and not by
        // the ringtone, which would sound over the conversation.
        w.incoming(6, QStringLiteral("sip:305@pbx"));
        QVERIFY(w.window.waiting_beep().running());
        QVERIFY(!w.window.ringtone().playing());
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.incoming_screen()));
        // Cleared here so that the comparison below sees exactly what accepting the second call
        // sends, and in which order.
        w.log.clear();
        emit w.window.incoming_screen()->accepted();
        // The first call goes on hold before the second is answered.
        QCOMPARE(w.log.lines(), (QStringList{"hold:4,true", "answer:6"}));
        QVERIFY(!w.window.waiting_beep().running());
        // Active and held calls change places on accepting, before the engine confirms the second
        // call.
        QCOMPARE(w.window.active_call_id(), std::optional<int>(6));
        QCOMPARE(w.window.held_call_ids(), std::set<int>{4});
        // Polled because the row of held buttons may settle only once events have been processed;
        // QTRY runs the event loop between attempts.
        QTRY_COMPARE(w.held_buttons().size(), 1);
        QVERIFY(w.held_buttons().first().contains(QStringLiteral("201")));
        w.state(6, "CONFIRMED", QStringLiteral("sip:305@pbx"));
        w.log.clear();
        w.state(6, "DISCONNECTED", QStringLiteral("sip:305@pbx"));
        // Resuming has to reach the engine as a command as well as changing the window's own
        // state; otherwise the page would show call 4 as active while it was still on hold.
        QCOMPARE(w.holds(), QStringList{"4,false"});
        QCOMPARE(w.window.active_call_id(), std::optional<int>(4));
        QVERIFY(w.window.held_call_ids().empty());
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.call_screen()));
        QVERIFY(w.window.call_timer()->isActive());
        QTRY_VERIFY(w.held_buttons().isEmpty());
    }

    // Starts at id 0 on purpose: it is a valid call id, so the window must tell "call 0" from "no
    // call" and cannot test the id for truth. With 3 active and {0, 2} held, ending 3 resumes 0
    // and leaves {2}.
    void end_of_the_active_call_resumes_the_lowest_held() {
        Window w;
        answer(w, 0, QStringLiteral("sip:100@pbx"));
        answer(w, 2, QStringLiteral("sip:102@pbx"));
        answer(w, 3, QStringLiteral("sip:103@pbx"));
        QCOMPARE(w.window.held_call_ids(), (std::set<int>{0, 2}));
        w.log.clear();
        w.state(3, "DISCONNECTED", QStringLiteral("sip:103@pbx"));
        // Only the lowest held call is resumed; the other stays on hold.
        QCOMPARE(w.holds(), QStringList{"0,false"});
        QCOMPARE(w.window.active_call_id(), std::optional<int>(0));
        QCOMPARE(w.window.held_call_ids(), std::set<int>{2});
        // The screen must follow the resumed call too, not keep the number of the one that ended.
        QCOMPARE(w.call_number(), QStringLiteral("100"));
    }

    void tapping_a_held_call_swaps() {
        Window w;
        answer(w, 1, QStringLiteral("sip:101@pbx"));
        answer(w, 2, QStringLiteral("sip:102@pbx"));
        QPushButton* hold = w.control(QStringLiteral("Espera"));
        QVERIFY(hold);
        // Forces the button into the checked state without a hold command being the subject; the
        // swap has to reset it, so a leftover check mark would be caught below.
        w.window.call_screen()->set_hold_checked(true);
        QVERIFY(hold->isChecked());
        w.log.clear();
        emit w.window.call_screen()->swap_requested(1);
        // The shown call goes on hold, the tapped one comes back, and the hold button shows
        // the call now on screen, which is not held.
        QCOMPARE(w.holds(), (QStringList{"2,true", "1,false"}));
        QVERIFY(!hold->isChecked());
        QCOMPARE(w.window.active_call_id(), std::optional<int>(1));
        QCOMPARE(w.window.held_call_ids(), std::set<int>{2});
        QCOMPARE(w.call_number(), QStringLiteral("101"));
        w.log.clear();
        emit w.window.call_screen()->swap_requested(77); // unknown: nothing
        emit w.window.call_screen()->swap_requested(1);  // already shown: nothing
        QVERIFY(w.log.lines().isEmpty());
        QCOMPARE(w.window.active_call_id(), std::optional<int>(1));
    }

    // The active call ends with nobody on hold but another call ringing. The window must stay on
    // the incoming page rather than fall back to the dial page, and the waiting beep stops because
    // there is no longer a conversation to sound over.
    void ringing_call_takes_over_when_the_active_call_ends() {
        Window w;
        answer(w, 1, QStringLiteral("sip:101@pbx"));
        w.incoming(2, QStringLiteral("sip:102@pbx"));
        QVERIFY(w.window.waiting_beep().running());
        w.state(1, "DISCONNECTED", QStringLiteral("sip:101@pbx"));
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.incoming_screen()));
        QCOMPARE(w.window.incoming_call_id(), std::optional<int>(2));
        QVERIFY(!w.window.waiting_beep().running());
        emit w.window.incoming_screen()->accepted();
        QCOMPARE(w.window.active_call_id(), std::optional<int>(2));
        // The first call is already gone, so accepting has nothing to put on hold.
        QVERIFY(w.window.held_call_ids().empty());
    }

    // The very first report about id 9 is its end. With nothing known about the call, it is still
    // recorded, as outgoing, with no talk time and the number taken from the URI of that report.
    void unseen_call_ending_is_recorded_as_outgoing() {
        Window w;
        w.state(9, "DISCONNECTED", QStringLiteral("sip:500@pbx"));
        const QList<HistoryRecord> rows = get_history();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().direction, QStringLiteral("outgoing"));
        QCOMPARE(rows.first().duration, 0);
        QCOMPARE(rows.first().number, QStringLiteral("500"));
    }

    void levels_and_media_only_for_the_active_call() {
        Window w;
        answer(w, 1, QStringLiteral("sip:101@pbx"));
        emit w.worker.audio_levels_changed(1, 40, 70);
        // No call has id 8, so these levels must be dropped; had they been applied, the meters
        // would read 99 and 99.
        emit w.worker.audio_levels_changed(8, 99, 99);
        QList<int> values;
        for (auto* bar : w.window.call_screen()->findChildren<QProgressBar*>())
            values << bar->value();
        // findChildren promises nothing about which meter comes first, so the values are sorted.
        // The test therefore proves that 40 and 70 arrived and that there are exactly two meters,
        // not which one shows which level.
        std::sort(values.begin(), values.end());
        QCOMPARE(values, (QList<int>{40, 70}));
    }

    void last_call_end_releases_the_microphone() {
        Window w;
        answer(w, 1, QStringLiteral("sip:101@pbx"));
        auto* mute = [&]() -> QPushButton* {
            for (auto* b : w.window.call_screen()->findChildren<QPushButton*>())
                if (b->isCheckable() && b->text().contains(QStringLiteral("Mudo")))
                    return b;
            return nullptr;
        }();
        QVERIFY(mute);
        // A real click, so that both the button's check mark and the command behind it are
        // exercised.
        mute->click();
        QVERIFY(mute->isChecked());
        QCOMPARE(w.log.lines().last(), QStringLiteral("mute:true"));
        // The mute command carries no call id, so it would outlive the call: without a reset, the
        // next call would start with a silent microphone.
        w.state(1, "DISCONNECTED", QStringLiteral("sip:101@pbx"));
        QVERIFY(!mute->isChecked());
        // The engine's microphone is open again, not only the button.
        QCOMPARE(w.log.lines().last(), QStringLiteral("mute:false"));
    }

    void hold_button_holds_and_resumes_the_shown_call() {
        Window w;
        answer(w, 7, QStringLiteral("sip:107@pbx"));
        QPushButton* hold = w.control(QStringLiteral("Espera"));
        QVERIFY(hold);
        w.log.clear();
        // Two clicks on the same button toggle it: the first must hold call 7, the second resume
        // it, both naming the shown call.
        hold->click();
        hold->click();
        QCOMPARE(w.holds(), (QStringList{"7,true", "7,false"}));
    }

    // "Teclado" opens the keypad; each key goes to the call on screen at once; back returns to
    // the call; once the calls are over the keypad starts empty again.
    void keypad_sends_digits_to_the_shown_call() {
        Window w;
        answer(w, 3, QStringLiteral("sip:103@pbx"));
        answer(w, 5, QStringLiteral("sip:105@pbx")); // 3 is held, 5 on screen
        QPushButton* keypad_btn = nullptr;
        for (auto* b : w.window.call_screen()->findChildren<QPushButton*>())
            if (b->text().contains(QStringLiteral("Teclado")))
                keypad_btn = b;
        QVERIFY(keypad_btn);
        keypad_btn->click();
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.dtmf_screen()));
        w.log.clear();
        // "#" is included to show that keys other than digits go through unchanged. Keys are found
        // by their accessible name, compared exactly.
        for (const char* key : {"1", "#", "5"}) {
            QPushButton* k = nullptr;
            for (auto* b : w.window.dtmf_screen()->findChildren<QPushButton*>())
                if (b->accessibleName() == QLatin1String(key))
                    k = b;
            QVERIFY2(k, key);
            k->click();
        }
        // All three commands name call 5, the one on screen; the held call 3 gets none.
        QCOMPARE(w.log.lines(), (QStringList{"dtmf:5,1", "dtmf:5,#", "dtmf:5,5"}));
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.dtmf_screen()));
        auto* display =
            w.window.dtmf_screen()->findChild<QLineEdit*>(QStringLiteral("displayField"));
        QVERIFY(display);
        QCOMPARE(display->text(), QStringLiteral("1#5"));
        emit w.window.dtmf_screen()->back_requested();
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.call_screen()));
        // Ending 5 brings 3 back from hold, so the keypad is checked only after 3 has ended too
        // and no call is left.
        w.state(5, "DISCONNECTED", QStringLiteral("sip:105@pbx"));
        w.state(3, "DISCONNECTED", QStringLiteral("sip:103@pbx"));
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.dial_screen()));
        QCOMPARE(display->text(), QString());
        // No call: a digit goes nowhere.
        w.log.clear();
        emit w.window.dtmf_screen()->digit_sent(QStringLiteral("9"));
        QVERIFY(w.log.lines().isEmpty());
    }

    // Blind: the call stays on screen until the engine ends it; a transfer the far end could
    // not carry out brings the target page back, saying so.
    void blind_transfer_flow() {
        Window w;
        answer(w, 5, QStringLiteral("sip:105@pbx"));
        emit w.window.call_screen()->transfer_requested();
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.transfer_screen()));
        w.log.clear();
        emit w.window.transfer_screen()->blind_requested(QStringLiteral("1004"));
        // The command names the active call and the target, and no hold is sent with it.
        QCOMPARE(w.log.lines(), QStringList{"blind_transfer:5,1004"});
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.call_screen()));
        // A code of 100 only says that the transfer is under way, so the page must not change.
        emit w.worker.transfer_status_changed(5, 100, QStringLiteral("Trying"));
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.call_screen()));
        // A failure code brings the target page back. Call 5 is still alive, which is what allows
        // another attempt below.
        emit w.worker.transfer_status_changed(5, 500, QStringLiteral("Transfer failed"));
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.transfer_screen()));
        QCOMPARE(w.window.transfer_screen()->error_text(),
                 QStringLiteral("Transferência não concluída."));
        // Tried again, and this time the engine ends the call.
        emit w.window.transfer_screen()->blind_requested(QStringLiteral("1005"));
        // Success alone does not close the call in the window; it is the disconnect that follows
        // which leads back to the dial page.
        emit w.worker.transfer_status_changed(5, 200, QStringLiteral("OK"));
        w.state(5, "DISCONNECTED", QStringLiteral("sip:105@pbx"));
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.dial_screen()));
    }

    // Assisted: the consult page until the target answers; completing leaves the call screen
    // until both calls end; one history record, for the first call.
    void assisted_transfer_flow() {
        Window w;
        answer(w, 5, QStringLiteral("sip:105@pbx"));
        w.log.clear();
        emit w.window.transfer_screen()->assisted_requested(QStringLiteral("1004"));
        // One command covers the whole start: the window sends no separate hold for call 5.
        QCOMPARE(w.log.lines(), QStringList{"assisted_start:5,1004"});
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.consult_screen()));
        auto* complete =
            w.window.consult_screen()->findChild<QPushButton*>(QStringLiteral("completeBtn"));
        QVERIFY(complete);
        // Completing is impossible until the target has answered, because the command needs the id
        // of a confirmed second call.
        QVERIFY(!complete->isEnabled());
        w.state(9, "CALLING", QStringLiteral("sip:1004@pbx"));
        QVERIFY(!w.window.ringback().playing()); // a consultation plays no ringback
        w.state(9, "CONFIRMED", QStringLiteral("sip:1004@pbx"));
        QVERIFY(complete->isEnabled());
        // The consultation does not take over as the active call; 5 stays active, and that is why
        // the completion below reads "5,9".
        QCOMPARE(w.window.active_call_id(), std::optional<int>(5));
        w.log.clear();
        emit w.window.consult_screen()->complete_requested();
        QCOMPARE(w.log.lines(), QStringList{"assisted_complete:5,9"});
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.call_screen()));
        // The consultation ends first here. It must not disturb the first call, nor write a row of
        // its own.
        w.state(9, "DISCONNECTED", QStringLiteral("sip:1004@pbx"));
        w.state(5, "DISCONNECTED", QStringLiteral("sip:105@pbx"));
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.dial_screen()));
        const QList<HistoryRecord> rows = get_history();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().number, QStringLiteral("105"));
    }

    // The target is busy: the first call comes back, and the page where another target can
    // be keyed says why.
    void consultation_that_fails_says_why() {
        Window w;
        answer(w, 5, QStringLiteral("sip:105@pbx"));
        emit w.window.transfer_screen()->assisted_requested(QStringLiteral("1004"));
        w.state(9, "CALLING", QStringLiteral("sip:1004@pbx"));
        w.log.clear();
        // The reason is reported before the disconnect, so the window has to keep it until the
        // call ends and then turn 486 into the text after the colon.
        emit w.worker.call_end_reason(9, 486, QStringLiteral("Busy Here"));
        w.state(9, "DISCONNECTED", QStringLiteral("sip:1004@pbx"));
        // The failed consultation leaves call 5 on hold, so the window resumes it itself.
        QCOMPARE(w.log.lines(), QStringList{"hold:5,false"});
        QCOMPARE(w.window.active_call_id(), std::optional<int>(5));
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.transfer_screen()));
        QCOMPARE(w.window.transfer_screen()->error_text(),
                 QStringLiteral("Consulta não completada: Ocupado"));
        QVERIFY(get_history().isEmpty()); // the consultation leaves no record
    }

    // The first party hangs up during the consultation: the target becomes the call on
    // screen, and its end writes no record (it was a consultation).
    void first_party_gone_leaves_the_consultation_on_screen() {
        Window w;
        answer(w, 5, QStringLiteral("sip:105@pbx"));
        emit w.window.transfer_screen()->assisted_requested(QStringLiteral("1004"));
        w.state(9, "CALLING", QStringLiteral("sip:1004@pbx"));
        w.state(9, "CONFIRMED", QStringLiteral("sip:1004@pbx"));
        // Call 5 ends while 9 is confirmed. Call 9 takes its place, including the number on
        // screen, instead of being dropped with the first call.
        w.state(5, "DISCONNECTED", QStringLiteral("sip:105@pbx"));
        QCOMPARE(w.window.active_call_id(), std::optional<int>(9));
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.call_screen()));
        QCOMPARE(w.call_number(), QStringLiteral("1004"));
        QCOMPARE(get_history().size(), 1); // the first call
        w.state(9, "DISCONNECTED", QStringLiteral("sip:1004@pbx"));
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.dial_screen()));
        // Still one row: call 9 keeps its mark as a consultation even after it became the active
        // call.
        QCOMPARE(get_history().size(), 1);
    }

    void cancelled_consultation_returns_to_the_call() {
        Window w;
        answer(w, 5, QStringLiteral("sip:105@pbx"));
        emit w.window.transfer_screen()->assisted_requested(QStringLiteral("1004"));
        w.state(9, "CALLING", QStringLiteral("sip:1004@pbx"));
        w.log.clear();
        emit w.window.consult_screen()->cancel_requested();
        // Cancelling sends a single command with both ids. Unlike the failure case above, no
        // "hold:5,false" goes with it.
        QCOMPARE(w.log.lines(), QStringList{"assisted_cancel:5,9"});
        // The page changes on the tap, before the engine has reported the end of call 9.
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.call_screen()));
        QCOMPARE(w.window.active_call_id(), std::optional<int>(5));
    }

    // Known codes get a fixed text and the server's phrase is ignored. Other codes show the number
    // followed by the phrase.
    void failure_text_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("text");
        // Code 0 stands for a call that ended without a SIP answer; "io error" is not passed on to
        // the user.
        QTest::newRow("no answer at all") << 0 << "io error"
                                          << "Falha na conexão com o servidor";
        QTest::newRow("404") << 404 << "Not Found"
                             << "Número não encontrado";
        QTest::newRow("408") << 408 << "Request Timeout"
                             << "Sem resposta";
        QTest::newRow("480") << 480 << "Temporarily Unavailable"
                             << "Indisponível no momento";
        QTest::newRow("486") << 486 << "Busy Here"
                             << "Ocupado";
        QTest::newRow("487") << 487 << "Request Terminated"
                             << "Chamada cancelada";
        QTest::newRow("488") << 488 << "Not Acceptable Here"
                             << "Mídia incompatível (criptografia SRTP?)";
        QTest::newRow("503") << 503 << "Service Unavailable"
                             << "Serviço indisponível";
        QTest::newRow("603") << 603 << "Decline"
                             << "Chamada recusada";
        QTest::newRow("other code") << 415 << "Unsupported Media Type"
                                    << "415 Unsupported Media Type";
        // Without a phrase the result is just "499", with no trailing space.
        QTest::newRow("other code, no phrase") << 499 << ""
                                               << "499";
    }
    void failure_text() {
        QFETCH(int, code);
        QFETCH(QString, reason);
        QFETCH(QString, text);
        QCOMPARE(CallBook::failure_text(code, reason), text);
    }

    // --- with the real engine, registrar and far end

    void dial_talk_hang_up_and_find_it_in_history() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        // Created before the engine, and its registration is awaited below: a call placed earlier
        // would find nobody at that number.
        test::PeerPhone peer(test::USER_B, test::PASSWORD_B,
                             test::PeerPhone::Answer::Automatically);
        PabxConfig cfg = registrar_account();
        cfg.sip_exten = cfg.username;
        // The account reaches the window and engine only through the store, so it has to be saved
        // before they start; the test then just waits for the connected status.
        save_config(cfg);
        SipWorker worker;
        worker.start();
        {
            // The inner block destroys the window while the worker still exists; the engine is
            // shut down only afterwards.
            MainWindow window(&worker);
            QTRY_COMPARE_WITH_TIMEOUT(window.status_text(), QStringLiteral("Conectado"), WAIT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);
            auto* display =
                window.dial_screen()->findChild<QLineEdit*>(QStringLiteral("displayField"));
            QVERIFY(display);
            QTest::keyClicks(display, QStringLiteral("1002"));
            auto* call_btn =
                window.dial_screen()->findChild<QPushButton*>(QStringLiteral("callBtn"));
            call_btn->click();
            // The call page appears on the click itself; the call's id and the timer follow later,
            // once the engine reports progress.
            QCOMPARE(window.stack()->currentWidget(), static_cast<QWidget*>(window.call_screen()));
            QTRY_VERIFY_WITH_TIMEOUT(window.active_call_id().has_value(), WAIT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(window.call_timer()->isActive(), WAIT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(!window.ringback().playing(), WAIT_MS);
            // The far end's tone moves the speaker meter.
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    // One meter above 30 is enough; the meters are not told apart here.
                    for (auto* bar : window.call_screen()->findChildren<QProgressBar*>())
                        if (bar->value() > 30)
                            return true;
                    return false;
                }(),
                WAIT_MS);
            // The timer counts the connected time as mm:ss.
            auto* timer = window.call_screen()->findChild<QLabel*>(QStringLiteral("callTimer"));
            // Waits for the first tick, after which the pattern below accepts 00:01 to 00:09. A
            // count in the wrong unit, or one that did not start from zero, would not fit.
            QTRY_VERIFY_WITH_TIMEOUT(timer->text() != QLatin1String("00:00"), WAIT_MS);
            QVERIFY2(
                QRegularExpression(QStringLiteral("^00:0[1-9]$")).match(timer->text()).hasMatch(),
                qPrintable(timer->text()));
            window.call_screen()->findChild<QPushButton*>(QStringLiteral("hangupBtn"))->click();
            QTRY_COMPARE_WITH_TIMEOUT(window.stack()->currentWidget(),
                                      static_cast<QWidget*>(window.dial_screen()), WAIT_MS);
            // The window going back to its dial page does not prove that the hang-up left the
            // machine; the far end seeing the end of the call does.
            QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("End"), WAIT_MS);
        }
        worker.shutdown();
        // The thread must have finished before the worker goes out of scope, since destroying a
        // running QThread aborts the program.
        QVERIFY(worker.wait(QDeadlineTimer(10000)));
        const QList<HistoryRecord> rows = get_history();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().number, QStringLiteral("1002"));
        QCOMPARE(rows.first().direction, QStringLiteral("outgoing"));
        // Holds because the timer was already seen past 00:00, so at least one second was counted.
        QVERIFY(rows.first().duration >= 1);
    }

    void failed_call_says_why_data() {
        QTest::addColumn<bool>("srtp_mandatory");
        QTest::addColumn<QString>("callee");
        QTest::addColumn<QString>("shown");
        // The first row demands SRTP of a peer that does not offer it; the second turns the demand
        // off and calls a number nobody has registered, so that encryption cannot be the cause.
        // The texts are those failure_text() gives for 488 and 404.
        QTest::newRow("encryption refused") << true << "1002"
                                            << "Mídia incompatível (criptografia SRTP?)";
        QTest::newRow("nobody there") << false << "1099"
                                      << "Número não encontrado";
    }
    void failed_call_says_why() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        QFETCH(bool, srtp_mandatory);
        QFETCH(QString, callee);
        QFETCH(QString, shown);
        // A far end that speaks plain RTP only.
        test::BaresipPeer peer(QString::fromLatin1(test::USER_B),
                               QString::fromLatin1(test::PASSWORD_B));
        PabxConfig cfg = registrar_account();
        cfg.srtp_mandatory = srtp_mandatory;
        save_config(cfg);
        RunningEngine engine;
        {
            MainWindow window(&engine.worker);
            QTRY_COMPARE_WITH_TIMEOUT(window.status_text(), QStringLiteral("Conectado"), WAIT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);
            emit window.dial_screen()->call_requested(callee);
            // The request has already moved the window to the call page, so this waits for the
            // return after the failure.
            QTRY_COMPARE_WITH_TIMEOUT(window.stack()->currentWidget(),
                                      static_cast<QWidget*>(window.dial_screen()), WAIT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    // Needs one visible label with both the general opening and the specific
                    // reason; a hidden one with the right text does not count.
                    for (auto* l : window.dial_screen()->findChildren<QLabel*>())
                        if (!l->isHidden() && l->text().startsWith("Chamada não completada") &&
                            l->text().contains(shown))
                            return true;
                    return false;
                }(),
                WAIT_MS);
        }
    }

    // The ringback plays from "Ligar" until the far end's own sound (early media), the answer,
    // or the failure.
    void ringback_until_early_media_answer_or_failure_data() {
        // The answer mode travels as an int and is cast back in the test, so the enum needs no
        // registration with Qt's meta-type system.
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("callee");
        QTest::addColumn<QString>("ends_on");
        QTest::newRow("early media") << int(test::PeerPhone::Answer::EarlyMedia) << "1002"
                                     << "early media";
        QTest::newRow("answer") << int(test::PeerPhone::Answer::Automatically) << "1002"
                                << "answer";
        // Number 1099 is not the peer's, so its answer mode plays no part; the call fails at the
        // registrar.
        QTest::newRow("failure") << int(test::PeerPhone::Answer::Never) << "1099"
                                 << "failure";
    }
    void ringback_until_early_media_answer_or_failure() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        QFETCH(int, answer);
        QFETCH(QString, callee);
        QFETCH(QString, ends_on);
        test::PeerPhone peer(test::USER_B, test::PASSWORD_B,
                             static_cast<test::PeerPhone::Answer>(answer));
        save_config(registrar_account());
        RunningEngine engine;
        MainWindow window(&engine.worker);
        QTRY_COMPARE_WITH_TIMEOUT(window.status_text(), QStringLiteral("Conectado"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);
        emit window.dial_screen()->call_requested(callee);
        // Checked without waiting: the sound starts with the request, not with the far end's first
        // reply.
        QVERIFY(window.ringback().playing());
        QTRY_VERIFY_WITH_TIMEOUT(!window.ringback().playing(), WAIT_MS);
        if (ends_on == QLatin1String("early media")) {
            QVERIFY(peer.has_state("IncomingReceived"));
            // Early media is sound before the answer, so the ringback has stopped while the call
            // timer must still stand still.
            QVERIFY(!window.call_timer()->isActive());
            QCOMPARE(window.stack()->currentWidget(), static_cast<QWidget*>(window.call_screen()));
            peer.answer();
            QTRY_VERIFY_WITH_TIMEOUT(window.call_timer()->isActive(), WAIT_MS);
            // The answer that follows must not start the ringback again.
            QVERIFY(!window.ringback().playing());
        } else if (ends_on == QLatin1String("answer")) {
            QTRY_VERIFY_WITH_TIMEOUT(window.call_timer()->isActive(), WAIT_MS);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(window.stack()->currentWidget(),
                                      static_cast<QWidget*>(window.dial_screen()), WAIT_MS);
        }
    }

    // A call the engine cannot even place: the error shows on the dial screen, the call screen
    // is left clean, the ringback stops and nothing is written to the history.
    void call_that_cannot_be_placed() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        save_config(registrar_account());
        RunningEngine engine;
        // Attached before the window is created; here the log only listens, while the real engine
        // still carries the commands out.
        test::CommandLog log(engine.worker);
        MainWindow window(&engine.worker);
        QTRY_COMPARE_WITH_TIMEOUT(window.status_text(), QStringLiteral("Conectado"), WAIT_MS);
        // The space makes the number impossible to place. The window does not reject it: the
        // command below carries it unchanged and the refusal comes from the engine.
        const QString number = QStringLiteral("12 34");
        emit window.dial_screen()->call_requested(number);
        QCOMPARE(log.lines().last(), QStringLiteral("make_call:") + number);
        QCOMPARE(window.stack()->currentWidget(), static_cast<QWidget*>(window.call_screen()));
        QVERIFY(window.ringback().playing());
        QTRY_COMPARE_WITH_TIMEOUT(window.stack()->currentWidget(),
                                  static_cast<QWidget*>(window.dial_screen()), WAIT_MS);
        QVERIFY(!window.ringback().playing());
        bool shown = false;
        for (auto* l : window.dial_screen()->findChildren<QLabel*>())
            shown |= !l->isHidden() && l->text().startsWith(QStringLiteral("Falha ao ligar"));
        QVERIFY(shown);
        // The dash is what the label shows for no number, so the failed one has not been left
        // behind.
        QCOMPARE(window.call_screen()->findChild<QLabel*>(QStringLiteral("callNumber"))->text(),
                 QStringLiteral("—"));
        QVERIFY(!window.active_call_id());
        // Absence cannot be polled for. The pause gives a late report from the engine time to
        // arrive and write a row before the history is checked.
        QTest::qWait(500);
        QVERIFY(get_history().isEmpty());
    }

    // The whole assisted transfer as the user does it, with real parties on both ends.
    void assisted_transfer_with_real_parties() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        test::PeerPhone transferee(test::USER_B, test::PASSWORD_B,
                                   test::PeerPhone::Answer::Automatically);
        test::PeerPhone target("1004", "senha1004", test::PeerPhone::Answer::Automatically);
        save_config(registrar_account());
        RunningEngine engine;
        MainWindow window(&engine.worker);
        QTRY_COMPARE_WITH_TIMEOUT(window.status_text(), QStringLiteral("Conectado"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(transferee.registered() && target.registered(), WAIT_MS);
        emit window.dial_screen()->call_requested(QString::fromLatin1(test::USER_B));
        QTRY_VERIFY_WITH_TIMEOUT(window.call_timer()->isActive(), WAIT_MS);
        emit window.call_screen()->transfer_requested();
        emit window.transfer_screen()->assisted_requested(QStringLiteral("1004"));
        auto* complete =
            window.consult_screen()->findChild<QPushButton*>(QStringLiteral("completeBtn"));
        // On a timeout the message prints the target's states and the engine's events, which tells
        // whether the consultation failed to arrive or failed to be noticed.
        QTRY_VERIFY2_WITH_TIMEOUT(
            complete->isEnabled(),
            qPrintable(target.states.join(' ') + " / " + engine.rec.events.join(' ')), WAIT_MS);
        complete->click();
        QTRY_COMPARE_WITH_TIMEOUT(window.stack()->currentWidget(),
                                  static_cast<QWidget*>(window.dial_screen()), WAIT_MS);
        // The target gets two calls: the consultation from this window, then the one from the
        // transferee once the transfer is carried out. The transferee still being in a call shows
        // that the two were really joined.
        QTRY_VERIFY_WITH_TIMEOUT(target.calls_received >= 2 && transferee.in_call(), WAIT_MS);
        // One row, for the call to the transferee; the consultation leaves none.
        QCOMPARE(get_history().size(), 1);
    }

    void hanging_up_before_the_answer_is_no_failure() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        test::PeerPhone peer(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        PabxConfig cfg = registrar_account();
        save_config(cfg);
        RunningEngine engine;
        MainWindow window(&engine.worker);
        QTRY_COMPARE_WITH_TIMEOUT(window.status_text(), QStringLiteral("Conectado"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);
        emit window.dial_screen()->call_requested(QString::fromLatin1(test::USER_B));
        QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("IncomingReceived"), WAIT_MS);
        // Far-end ringing and the window learning the call's id are separate events. Both are
        // awaited, so the click below acts on a call the window already knows.
        QTRY_VERIFY_WITH_TIMEOUT(window.active_call_id().has_value(), WAIT_MS);
        window.call_screen()->findChild<QPushButton*>(QStringLiteral("hangupBtn"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(window.stack()->currentWidget(),
                                  static_cast<QWidget*>(window.dial_screen()), WAIT_MS);
        // The call ended without an answer, but by the user's own choice, so no visible label may
        // report it as failed. It is still recorded as outgoing.
        for (auto* l : window.dial_screen()->findChildren<QLabel*>())
            QVERIFY(l->isHidden() ||
                    !l->text().startsWith(QStringLiteral("Chamada não completada")));
        QCOMPARE(get_history().value(0).direction, QStringLiteral("outgoing"));
    }

    void incoming_from_a_real_caller_is_answered() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        // The answer mode does not matter here, because this peer is the one that calls.
        test::PeerPhone peer(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        PabxConfig cfg = registrar_account();
        save_config(cfg);
        SipWorker worker;
        worker.start();
        {
            MainWindow window(&worker);
            QTRY_COMPARE_WITH_TIMEOUT(window.status_text(), QStringLiteral("Conectado"), WAIT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);
            peer.call(QString::fromLatin1(test::USER_A));
            QTRY_COMPARE_WITH_TIMEOUT(window.stack()->currentWidget(),
                                      static_cast<QWidget*>(window.incoming_screen()), WAIT_MS);
            // The test never calls show(), so an incoming call has to find or bring the window on
            // screen by itself.
            QVERIFY(window.isVisible());
            window.incoming_screen()->findChild<QPushButton*>(QStringLiteral("acceptBtn"))->click();
            QTRY_VERIFY_WITH_TIMEOUT(window.call_timer()->isActive(), WAIT_MS);
            // Seen from the far end: its media is running, so the call is up on both sides and not
            // only in the window.
            QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("StreamsRunning"), WAIT_MS);
            // This time the far end hangs up, so the return to the dial page comes from the
            // engine's report alone.
            peer.hangup();
            QTRY_COMPARE_WITH_TIMEOUT(window.stack()->currentWidget(),
                                      static_cast<QWidget*>(window.dial_screen()), WAIT_MS);
        }
        worker.shutdown();
        // As in the outgoing test, the thread has to stop before the worker is destroyed.
        QVERIFY(worker.wait(QDeadlineTimer(10000)));
        QCOMPARE(get_history().value(0).direction, QStringLiteral("incoming"));
        QCOMPARE(get_history().value(0).number, QStringLiteral("1002"));
    }
};

// Creates the QApplication that widgets need and runs the test class. The generated .moc is
// included below because a class with Q_OBJECT is defined here in a .cpp and not in a header.
QTEST_MAIN(TestMainWindowCalls)
#include "test_main_window_calls.moc"
