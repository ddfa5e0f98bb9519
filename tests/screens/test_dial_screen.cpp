/*
 * Exercises a DialScreen the way a user would, by typing, clicking pad keys and pressing buttons,
 * then checks the display text, the failure line and the emitted signals. Input reaches the number
 * display from the keyboard or the pad, and leaves as a trimmed call_requested argument through
 * the call button or Return. The tests build fresh screens, so nothing carries over between them.
 * Timeouts are triggered by hand instead of waited for, and geometry is compared only after the
 * layout has been brought up to date.
 */
#include "app/look/dialpad.h"
#include "app/look/widgets.h"
#include "app/screens/dial_screen.h"

#include "support/dialpad_keys.h"
#include "support/screen_checks.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

using nivo::Dialpad;
using nivo::DialScreen;

using nivo::test::display_of;
using nivo::test::key_of;
using nivo::test::press;
using nivo::test::show_with_display_focused;
using nivo::test::string_args;

namespace {

// The error line is the screen's only label of its own; the others live inside the pad's keys.
QLabel* error_line_of(const DialScreen& screen) {
    // Limiting the search to direct children leaves out the labels inside the pad's keys. A second
    // label placed directly on the screen would make this return null and break the tests that use
    // the line.
    const auto labels = screen.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    return labels.size() == 1 ? labels.first() : nullptr;
}

// The failure line's own countdown.
QTimer* error_timer_of(const DialScreen& screen) {
    // The timer is looked up under the line, not under the screen, so another timer on the screen
    // cannot be taken for it. A missing line passes on as null.
    QLabel* line = error_line_of(screen);
    return line ? line->findChild<QTimer*>() : nullptr;
}

// The timer running out, without waiting for it.
void expire(QTimer* timer) {
    // With the timer stopped, the hand-raised timeout is the only one, and its slots have run when
    // this returns. A failed QVERIFY here is recorded, but by default it leaves only this helper,
    // not the calling test.
    timer->stop();
    QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
}

} // namespace

// The private slots run in declaration order, and the two _data slots supply rows for call_request
// and pad_inserts_like_typing. A new test has to be a private slot to be run.
class TestDialScreen : public QObject {
    Q_OBJECT

private slots:
    void layout_and_widgets();
    void call_request_data();
    void call_request();
    void return_emits_exactly_once();
    void clicked_key_leaves_the_focus_in_the_display();
    void call_keeps_display_and_button();
    void pad_inserts_like_typing_data();
    void pad_inserts_like_typing();
    void typing_stops_at_fifty_characters();
    void history_button();
    void error_shows_until_timer_runs_out();
    void clear_hides_error_and_empties_display();
    void hidden_error_line_takes_no_room();
};

void TestDialScreen::layout_and_widgets() {
    DialScreen screen;
    // As the window shows it: nothing the user should read is cut.
    nivo::test::lay_out(screen);
    QVERIFY2(nivo::test::cut_off(screen).isEmpty(),
             qPrintable(nivo::test::cut_off(screen).join('\n')));
    auto* layout = qobject_cast<QVBoxLayout*>(screen.layout());
    QVERIFY(layout);

    QLineEdit* display = display_of(screen);
    QVERIFY(display);
    QCOMPARE(display->placeholderText(), QStringLiteral("Número"));
    QCOMPARE(display->maxLength(), 50);
    // With no validator the display takes any character, which the call_request rows with stars,
    // hashes and inner spaces depend on. Length is the only limit.
    QVERIFY(!display->validator());
    QVERIFY(!display->isReadOnly());
    QVERIFY(display->text().isEmpty());

    QLabel* error = error_line_of(screen);
    QVERIFY(error);
    QVERIFY(error->isHidden());
    QVERIFY(error->text().isEmpty());
    // The shared failure line, whose look and countdown the widgets' tests check.
    QVERIFY(qobject_cast<nivo::FailureLine*>(error));

    auto* call = screen.findChild<QPushButton*>(QStringLiteral("callBtn"));
    QVERIFY(call);
    QCOMPARE(call->text(), QStringLiteral("Ligar"));
    QCOMPARE(call->minimumHeight(), 44);

    auto* history = screen.findChild<QPushButton*>(QStringLiteral("backBtn"));
    QVERIFY(history);
    QCOMPARE(history->text(), QStringLiteral("\U0001F550 Recentes"));

    // Top to bottom; the history button keeps its own width in the middle, and a stretch
    // below everything keeps the content at the top.
    QCOMPARE(layout->count(), 6);
    QCOMPARE(layout->itemAt(0)->widget(), display);
    QCOMPARE(layout->itemAt(1)->widget(), error);
    QVERIFY(qobject_cast<Dialpad*>(layout->itemAt(2)->widget()));
    QCOMPARE(layout->itemAt(3)->widget(), call);
    QCOMPARE(layout->itemAt(4)->widget(), history);
    // Without an alignment the box layout would widen the button to the full column.
    QCOMPARE(layout->itemAt(4)->alignment(), Qt::AlignHCenter);
    QVERIFY(layout->itemAt(5)->spacerItem());
    QVERIFY(layout->itemAt(5)->expandingDirections() & Qt::Vertical);

    QTimer* timer = error_timer_of(screen);
    QVERIFY(timer);
    QCOMPARE(timer->interval(), 4000);
    // The countdown belongs to a shown error, so a new screen must not have one running.
    QVERIFY(!timer->isActive());
}

// An empty expected list means that no request is made at all; otherwise it holds the one number
// that is sent.
void TestDialScreen::call_request_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("empty") << "" << QStringList();
    QTest::newRow("spaces only") << "   " << QStringList();
    QTest::newRow("tab and spaces") << " \t " << QStringList();
    QTest::newRow("plain") << "201" << QStringList{"201"};
    QTest::newRow("space both sides") << " 201 " << QStringList{"201"};
    // Only the ends are trimmed: " 55 11 " goes out as "55 11", with the space between the groups
    // kept.
    QTest::newRow("inner space kept") << " 55 11 " << QStringList{"55 11"};
    QTest::newRow("star and hash") << "*72#" << QStringList{"*72#"};
}

void TestDialScreen::call_request() {
    QFETCH(QString, text);
    QFETCH(QStringList, expected);

    // The button and Return in the display do the same.
    for (const bool by_return : {false, true}) {
        // A new screen and new spies for each way of calling, so the second round starts from zero
        // signals.
        DialScreen screen;
        display_of(screen)->setText(text);
        QSignalSpy calls(&screen, &DialScreen::call_requested);
        QSignalSpy history(&screen, &DialScreen::history_requested);

        if (by_return)
            QTest::keyClick(display_of(screen), Qt::Key_Return);
        else
            QTest::mouseClick(screen.findChild<QPushButton*>(QStringLiteral("callBtn")),
                              Qt::LeftButton);

        // Collecting the arguments into a list checks number and content together: a duplicate
        // request would give {"201", "201"} and fail against {"201"}.
        QStringList got;
        for (const auto& args : calls)
            got << args.at(0).toString();
        QCOMPARE(got, expected);
        QCOMPARE(history.size(), 0);
        // An empty number is ignored quietly: no message either.
        QVERIFY(error_line_of(screen)->isHidden());
    }
}

void TestDialScreen::return_emits_exactly_once() {
    DialScreen screen;
    screen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    QLineEdit* display = display_of(screen);
    // The display must hold the focus first, since the focus change further down is what the test
    // is about.
    display->setFocus();
    QTest::keyClicks(display, QStringLiteral("201"));

    QSignalSpy calls(&screen, &DialScreen::call_requested);
    // QLineEdit emits editingFinished on Return and may emit it on losing focus, while
    // returnPressed comes only from the key. A request tied to the wrong one could go out again
    // when the focus moves.
    QTest::keyClick(display, Qt::Key_Return);
    // Leaving the field afterwards must not count as a second request.
    screen.findChild<QPushButton*>(QStringLiteral("callBtn"))->setFocus();
    // Lets anything still queued by the focus change arrive before the signals are counted.
    QCoreApplication::processEvents();

    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.at(0).at(0).toString(), QStringLiteral("201"));
}

// Typing, clicking a few digits and typing on must all land in the number, and Return must
// still place the call: the click may not take the keyboard focus away from the display.
void TestDialScreen::clicked_key_leaves_the_focus_in_the_display() {
    DialScreen screen;
    // The keys below go to whichever widget has the focus, and focusWidget is null when none has,
    // so the test stops here if focusing failed.
    QVERIFY(show_with_display_focused(screen));
    QLineEdit* display = display_of(screen);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("20"));

    QPushButton* key = key_of(screen, QStringLiteral("1"));
    QVERIFY(key);
    // Through the window, as a real click arrives, so that Qt's click-to-focus applies.
    QTest::mouseClick(screen.windowHandle(), Qt::LeftButton, {},
                      key->mapTo(&screen, key->rect().center()));
    QVERIFY(display->hasFocus());

    QSignalSpy calls(&screen, &DialScreen::call_requested);
    // Sent to the focus widget and not to the display by name: had the click taken the focus, the
    // 5 would land elsewhere and the text would stay "201".
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("5"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(display->text(), QStringLiteral("2015"));
    // "20" typed, 1 clicked and 5 typed give "2015", requested exactly once.
    QCOMPARE(string_args(calls), QStringList{QStringLiteral("2015")});
}

void TestDialScreen::call_keeps_display_and_button() {
    DialScreen screen;
    display_of(screen)->setText(QStringLiteral(" 201 "));
    auto* call = screen.findChild<QPushButton*>(QStringLiteral("callBtn"));
    QSignalSpy calls(&screen, &DialScreen::call_requested);

    QTest::mouseClick(call, Qt::LeftButton);
    QTest::mouseClick(call, Qt::LeftButton);

    // Two clicks mean two requests. The screen does not lock itself after the first, so whoever
    // receives the signal has to cope with repeats.
    QCOMPARE(calls.size(), 2);
    // Trimming applies to the emitted number only; the spaces in the display stay as typed.
    QCOMPARE(display_of(screen)->text(), QStringLiteral(" 201 "));
    QVERIFY(call->isEnabled());
}

void TestDialScreen::pad_inserts_like_typing_data() {
    QTest::addColumn<QString>("initial");
    QTest::addColumn<int>("cursor");
    // A start of -1 means no selection, and the length is then ignored.
    QTest::addColumn<int>("selection_start");
    QTest::addColumn<int>("selection_length");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("expected_cursor");

    const QString fifty(50, QLatin1Char('5'));
    QTest::newRow("empty display") << "" << 0 << -1 << 0 << "123"
                                   << "123" << 3;
    QTest::newRow("between two digits") << "13" << 1 << -1 << 0 << "2"
                                        << "123" << 2;
    // Each key goes in at the cursor and moves it on: "13" with the cursor at 1 becomes "123" at 2
    // after the 2, then "1243" at 3 after the 4.
    QTest::newRow("cursor advances") << "13" << 1 << -1 << 0 << "24"
                                     << "1243" << 3;
    QTest::newRow("at the start") << "01" << 0 << -1 << 0 << "*"
                                  << "*01" << 1;
    QTest::newRow("whole text selected") << "123" << 3 << 0 << 3 << "9"
                                         << "9" << 1;
    // Start 1 and length 3 select "234", which the hash replaces, giving "1#5" with the cursor
    // behind it at 2.
    QTest::newRow("part selected") << "12345" << 0 << 1 << 3 << "#"
                                   << "1#5" << 2;
    QTest::newRow("zero is zero") << "" << 0 << -1 << 0 << "0"
                                  << "0" << 1;
    QTest::newRow("full display") << fifty << 50 << -1 << 0 << "1" << fifty << 50;
    // A full display refuses the key: no digit is pushed off the end, and the cursor stays at 10.
    QTest::newRow("full display, cursor inside") << fifty << 10 << -1 << 0 << "1" << fifty << 10;
    // The selected last digit is removed before the new one goes in, so 49 fives plus "1" fit the
    // limit of fifty.
    QTest::newRow("full display, selection replaced")
        << fifty << 50 << 49 << 1 << "1" << (QString(49, QLatin1Char('5')) + "1") << 50;
    // From 48 characters the 1 and 2 still fit, and the 3 is dropped.
    QTest::newRow("fills up to fifty") << QString(48, QLatin1Char('5')) << 48 << -1 << 0 << "123"
                                       << (QString(48, '5') + "12") << 50;
}

void TestDialScreen::pad_inserts_like_typing() {
    QFETCH(QString, initial);
    QFETCH(int, cursor);
    QFETCH(int, selection_start);
    QFETCH(int, selection_length);
    QFETCH(QString, keys);
    QFETCH(QString, expected);
    QFETCH(int, expected_cursor);

    DialScreen screen;
    QLineEdit* display = display_of(screen);
    display->setText(initial);
    // Must follow setText, which moves the cursor to the end. In the rows with a selection,
    // setSelection then moves it again, so their cursor column has no effect on the result.
    display->setCursorPosition(cursor);
    if (selection_start >= 0)
        display->setSelection(selection_start, selection_length);

    QSignalSpy calls(&screen, &DialScreen::call_requested);
    for (const QChar key : keys) {
        QPushButton* button = key_of(screen, key);
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    QCOMPARE(display->text(), expected);
    QCOMPARE(display->cursorPosition(), expected_cursor);
    // Pad keys only edit the number; none of them places a call.
    QCOMPARE(calls.size(), 0);
}

void TestDialScreen::typing_stops_at_fifty_characters() {
    DialScreen screen;
    QLineEdit* display = display_of(screen);
    const QString fifty(50, QLatin1Char('7'));
    // Sends 52 keystrokes; the final 8 and 9 find the display full. Typing is needed here to show
    // the limit at work key by key.
    QTest::keyClicks(display, fifty + QStringLiteral("89"));
    QCOMPARE(display->text(), fifty);
}

void TestDialScreen::history_button() {
    DialScreen screen;
    display_of(screen)->setText(QStringLiteral("201"));
    QSignalSpy history(&screen, &DialScreen::history_requested);
    QSignalSpy calls(&screen, &DialScreen::call_requested);

    QTest::mouseClick(screen.findChild<QPushButton*>(QStringLiteral("backBtn")), Qt::LeftButton);

    // Opening the history is a plain request: it places no call and leaves the half-typed number
    // alone.
    QCOMPARE(history.size(), 1);
    QCOMPARE(calls.size(), 0);
    QCOMPARE(display_of(screen)->text(), QStringLiteral("201"));
}

void TestDialScreen::error_shows_until_timer_runs_out() {
    DialScreen screen;
    display_of(screen)->setText(QStringLiteral("201"));
    QLabel* error = error_line_of(screen);
    QTimer* timer = error_timer_of(screen);

    screen.show_error(QStringLiteral("Não registrado"));
    QVERIFY(!error->isHidden());
    QCOMPARE(error->text(), QStringLiteral("Não registrado"));
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 4000);

    // Fires the line's own timer, so the hiding checked below comes from the timeout and not from
    // another call on the screen.
    expire(timer);
    QVERIFY(error->isHidden());
    QVERIFY(error->text().isEmpty());
    // The error line goes; what the user typed stays.
    QCOMPARE(display_of(screen)->text(), QStringLiteral("201"));
}

void TestDialScreen::clear_hides_error_and_empties_display() {
    DialScreen screen;
    QLineEdit* display = display_of(screen);
    QLabel* error = error_line_of(screen);
    QTimer* timer = error_timer_of(screen);
    display->setText(QStringLiteral("201"));
    // Number and error are both present before clear, so each of the checks after it has something
    // to prove.
    screen.show_error(QStringLiteral("Falhou"));

    screen.clear();
    QVERIFY(display->text().isEmpty());
    QVERIFY(error->isHidden());
    QVERIFY(error->text().isEmpty());

    // The old countdown may still run out later; it must not touch a new number.
    display->setText(QStringLiteral("305"));
    // The test accepts either behaviour of clear: a stopped timer is left alone, and one still
    // running is made to fire now.
    if (timer->isActive())
        expire(timer);
    QVERIFY(error->isHidden());
    QCOMPARE(display->text(), QStringLiteral("305"));

    // And clear on a quiet screen is harmless.
    screen.clear();
    QVERIFY(display->text().isEmpty());
    QVERIFY(error->isHidden());
}

void TestDialScreen::hidden_error_line_takes_no_room() {
    DialScreen screen;
    screen.resize(300, 425);
    screen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    QLineEdit* display = display_of(screen);
    QLabel* error = error_line_of(screen);
    auto* pad = screen.findChild<Dialpad*>();

    // bottom() is top plus height minus one, so adding 1 gives the first row below the display,
    // and 10 is the layout spacing. A display at y 12 and 40 high has its bottom at 51, which puts
    // the pad at 62.
    QCOMPARE(pad->y(), display->geometry().bottom() + 1 + 10);

    screen.show_error(QStringLiteral("Chamada falhou"));
    // Showing the line only marks the layout as outdated; the new positions would normally come
    // with a later event. activate applies them now, before they are read.
    screen.layout()->activate();
    QVERIFY(error->isVisible());
    QCOMPARE(error->y(), display->geometry().bottom() + 1 + 10);
    // The visible line brings its own height and one more gap, so the pad moves down by both.
    QCOMPARE(pad->y(), error->geometry().bottom() + 1 + 10);

    expire(error_timer_of(screen));
    screen.layout()->activate();
    // Back at the first position: the hidden line leaves neither its height nor a doubled gap
    // behind.
    QCOMPARE(pad->y(), display->geometry().bottom() + 1 + 10);
}

// Creates the application object, runs the slots and returns the number of failures as the exit
// code.
QTEST_MAIN(TestDialScreen)
#include "test_dial_screen.moc"
