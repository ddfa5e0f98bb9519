/*
 * Drives a TransferScreen through its buttons, number pad and public calls, and checks the target
 * text, the request and back signals and the failure line. Widgets are found by object name, or by
 * position where the layout itself is under test, and no test shares a screen with another. The
 * failure line's countdown is ended by hand through expire(), so no test waits the four seconds.
 * Tests that depend on focus or on widget positions show the screen first.
 */
#include "app/look/dialpad.h"
#include "app/look/widgets.h"
#include "app/screens/transfer_screen.h"

#include "support/dialpad_keys.h"
#include "support/screen_checks.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

using nivo::Dialpad;
using nivo::TransferScreen;

using nivo::test::display_of;
using nivo::test::key_of;
using nivo::test::press;
using nivo::test::show_with_display_focused;
using nivo::test::string_args;

namespace {

QLabel* error_line_of(const TransferScreen& screen) {
    return screen.findChild<QLabel*>(QStringLiteral("transferError"));
}

// Only direct children of the label count, and there must be exactly one: with none, or with two,
// the result is null, since a test could not tell which timer ends the message.
QTimer* error_timer_of(const TransferScreen& screen) {
    // The failure line keeps its own timer.
    const auto* line = screen.findChild<QLabel*>(QStringLiteral("transferError"));
    const auto timers = line ? line->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly)
                             : QList<QTimer*>();
    return timers.size() == 1 ? timers.first() : nullptr;
}

QPushButton* button_of(const TransferScreen& screen, const char* object_name) {
    return screen.findChild<QPushButton*>(QString::fromLatin1(object_name));
}

// The timer running out, without waiting for it.
void expire(QTimer* timer) {
    // A single-shot timer is already inactive when it emits timeout, so it is stopped first to
    // give the slots the same state; this also keeps it from firing a second time later.
    timer->stop();
    // QTimer::timeout is a private signal that outside code cannot emit, so it is called by name.
    // Timer and caller share a thread, so the call is direct and the tests can check the line as
    // soon as it returns.
    QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
}

} // namespace

class TestTransferScreen : public QObject {
    Q_OBJECT

private slots:
    void layout_and_widgets();
    void transfer_request_data();
    void transfer_request();
    void return_does_nothing();
    void pad_inserts_like_typing_data();
    void pad_inserts_like_typing();
    void set_target_replaces_the_whole_text_data();
    void set_target_replaces_the_whole_text();
    void back_keeps_the_target();
    void clear_empties_the_display();
    void error_shows_until_timer_runs_out();
    void error_goes_with_the_target_data();
    void error_goes_with_the_target();
    void hidden_error_line_takes_no_room();
};

void TestTransferScreen::layout_and_widgets() {
    TransferScreen screen;
    // As the window shows it: nothing the user should read is cut.
    nivo::test::lay_out(screen);
    QVERIFY2(nivo::test::cut_off(screen).isEmpty(),
             qPrintable(nivo::test::cut_off(screen).join('\n')));
    auto* layout = qobject_cast<QVBoxLayout*>(screen.layout());
    QVERIFY(layout);

    // The expected order from top to bottom is 0 header, 1 display, 2 failure line, 3 pad, 4
    // action buttons. A widget added to the screen shifts these indexes and the count of 5 checked
    // further down.
    auto* header = qobject_cast<QHBoxLayout*>(layout->itemAt(0)->layout());
    QVERIFY(header);
    QCOMPARE(header->count(), 3);
    auto* back = qobject_cast<QPushButton*>(header->itemAt(0)->widget());
    QVERIFY(back);
    QCOMPARE(back, button_of(screen, "backBtn"));
    QCOMPARE(back->text(), QStringLiteral("\u2039"));
    QCOMPARE(back->accessibleName(), QStringLiteral("Voltar"));
    auto* title = qobject_cast<QLabel*>(header->itemAt(1)->widget());
    QVERIFY(title);
    QCOMPARE(title->objectName(), QStringLiteral("keypadTitle"));
    QCOMPARE(title->text(), QStringLiteral("Transferir"));
    QVERIFY(header->itemAt(2)->spacerItem());

    QLineEdit* display = display_of(screen);
    QVERIFY(display);
    QCOMPARE(layout->itemAt(1)->widget(), display);
    QCOMPARE(display->placeholderText(), QStringLiteral("Ramal ou número"));
    QCOMPARE(display->accessibleName(), QStringLiteral("Ramal ou número"));
    QVERIFY(!display->isReadOnly());
    QVERIFY(!display->validator());
    // Compared with a fresh QLineEdit to say that the screen sets no limit of its own, whatever
    // Qt's default is; the pad test past fifty characters builds on this.
    QCOMPARE(display->maxLength(), QLineEdit().maxLength());
    QVERIFY(display->text().isEmpty());

    QLabel* error = error_line_of(screen);
    QVERIFY(error);
    QCOMPARE(layout->itemAt(2)->widget(), error);
    // isHidden() tells whether the line itself was hidden. isVisible() would be false for any
    // child of a screen not on display and so prove nothing.
    QVERIFY(error->isHidden());
    QVERIFY(error->text().isEmpty());
    // With the default AutoText a message holding tags could be drawn as rich text;
    // error_shows_until_timer_runs_out() sends such a message.
    QCOMPARE(error->textFormat(), Qt::PlainText);
    QCOMPARE(error->styleSheet(), QStringLiteral("color: #ef4444; font-size: 12px;"));
    QCOMPARE(error->alignment(), Qt::AlignCenter);
    QVERIFY(error->wordWrap());
    QCOMPARE(screen.error_text(), QString());

    QVERIFY(qobject_cast<Dialpad*>(layout->itemAt(3)->widget()));

    auto* actions = qobject_cast<QGridLayout*>(layout->itemAt(4)->layout());
    QVERIFY(actions);
    QCOMPARE(actions->count(), 2);
    QPushButton* consult = button_of(screen, "transferActionSecondary");
    QPushButton* blind = button_of(screen, "transferActionPrimary");
    QVERIFY(consult);
    QVERIFY(blind);
    QCOMPARE(actions->itemAtPosition(0, 0)->widget(), consult);
    QCOMPARE(actions->itemAtPosition(0, 1)->widget(), blind);
    QCOMPARE(consult->text(), QStringLiteral("\u21A9\uFE0F\nConsultar"));
    QCOMPARE(blind->text(), QStringLiteral("\u27A1\uFE0F\nDireto"));
    QCOMPARE(consult->accessibleName(), QStringLiteral("Consultar"));
    QCOMPARE(blind->accessibleName(), QStringLiteral("Direto"));
    QCOMPARE(consult->minimumHeight(), 52);
    QCOMPARE(blind->minimumHeight(), 52);

    // Nothing below the buttons: they sit right under the pad.
    QCOMPARE(layout->count(), 5);

    QTimer* timer = error_timer_of(screen);
    QVERIFY(timer);
    // Single shot matters because one message needs one timeout; the timer rests until
    // show_error() starts it.
    QVERIFY(timer->isSingleShot());
    QCOMPARE(timer->interval(), 4000);
    QVERIFY(!timer->isActive());
}

// Outer blanks go and inner ones stay: " 55 11 " is requested as "55 11". An empty list means that
// the click must not ask for anything, as with text that is blank after trimming.
void TestTransferScreen::transfer_request_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("empty") << "" << QStringList();
    QTest::newRow("spaces only") << "   " << QStringList();
    QTest::newRow("tab and spaces") << " \t " << QStringList();
    QTest::newRow("plain") << "203" << QStringList{"203"};
    QTest::newRow("space both sides") << " 203 " << QStringList{"203"};
    QTest::newRow("inner space kept") << " 55 11 " << QStringList{"55 11"};
    QTest::newRow("star and hash") << "*8#" << QStringList{"*8#"};
    QTest::newRow("longer than fifty")
        << QString(80, QLatin1Char('9')) << QStringList{QString(80, QLatin1Char('9'))};
}

void TestTransferScreen::transfer_request() {
    QFETCH(QString, text);
    QFETCH(QStringList, expected);

    // Each button has its own signal; the other one and the back signal stay silent.
    for (const bool blind : {false, true}) {
        // A new screen for each button, so the second pass starts without anything the first click
        // left behind.
        TransferScreen screen;
        display_of(screen)->setText(text);
        QSignalSpy assisted(&screen, &TransferScreen::assisted_requested);
        QSignalSpy blinds(&screen, &TransferScreen::blind_requested);
        QSignalSpy back(&screen, &TransferScreen::back_requested);

        QTest::mouseClick(
            button_of(screen, blind ? "transferActionPrimary" : "transferActionSecondary"),
            Qt::LeftButton);

        QCOMPARE(string_args(blind ? blinds : assisted), expected);
        QCOMPARE((blind ? assisted : blinds).size(), 0);
        QCOMPARE(back.size(), 0);
        // Trimming applies to the signal only; " 203 " still stands in the display with its
        // blanks.
        QCOMPARE(display_of(screen)->text(), text);
        QCOMPARE(screen.error_text(), QString());
    }
}

void TestTransferScreen::return_does_nothing() {
    TransferScreen screen;
    QVERIFY(show_with_display_focused(screen));
    QLineEdit* display = display_of(screen);
    QTest::keyClicks(display, QStringLiteral("203"));
    QSignalSpy assisted(&screen, &TransferScreen::assisted_requested);
    QSignalSpy blinds(&screen, &TransferScreen::blind_requested);
    QSignalSpy back(&screen, &TransferScreen::back_requested);

    QTest::keyClick(display, Qt::Key_Return);
    QTest::keyClick(display, Qt::Key_Enter);
    // Runs whatever the two keys may have queued, so that a request sent late would be counted as
    // well.
    QCoreApplication::processEvents();

    QCOMPARE(assisted.size(), 0);
    QCOMPARE(blinds.size(), 0);
    QCOMPARE(back.size(), 0);
    QCOMPARE(display->text(), QStringLiteral("203"));
}

// A selection_start of -1 stands for no selection. Keys go in at the cursor one after the other:
// "13" with the cursor at 1 becomes "123" and then "1243", leaving the cursor at 3.
void TestTransferScreen::pad_inserts_like_typing_data() {
    QTest::addColumn<QString>("initial");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<int>("selection_start");
    QTest::addColumn<int>("selection_length");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("expected_cursor");

    const QString fifty(50, QLatin1Char('5'));
    QTest::newRow("empty display") << "" << 0 << -1 << 0 << "203"
                                   << "203" << 3;
    QTest::newRow("between two digits") << "23" << 1 << -1 << 0 << "0"
                                        << "203" << 2;
    QTest::newRow("cursor advances") << "13" << 1 << -1 << 0 << "24"
                                     << "1243" << 3;
    QTest::newRow("at the start") << "01" << 0 << -1 << 0 << "*"
                                  << "*01" << 1;
    QTest::newRow("whole text selected") << "123" << 3 << 0 << 3 << "9"
                                         << "9" << 1;
    // Start 1 and length 3 select "234", so "#" gives "1#5" with the cursor behind it at 2. The
    // cursor column has no effect here, as setSelection() moves the cursor.
    QTest::newRow("part selected") << "12345" << 0 << 1 << 3 << "#"
                                   << "1#5" << 2;
    // Unlike the dial screen, nothing stops the target at fifty characters.
    QTest::newRow("past fifty") << fifty << 50 << -1 << 0 << "12" << (fifty + "12") << 52;
}

void TestTransferScreen::pad_inserts_like_typing() {
    QFETCH(QString, initial);
    QFETCH(int, cursor);
    QFETCH(int, selection_start);
    QFETCH(int, selection_length);
    QFETCH(QString, keys);
    QFETCH(QString, expected);
    QFETCH(int, expected_cursor);

    TransferScreen screen;
    QLineEdit* display = display_of(screen);
    display->setText(initial);
    // setText() leaves the cursor at the end, so the position is set after it; the selection comes
    // last because setCursorPosition() would drop it.
    display->setCursorPosition(cursor);
    if (selection_start >= 0)
        display->setSelection(selection_start, selection_length);

    QSignalSpy assisted(&screen, &TransferScreen::assisted_requested);
    QSignalSpy blinds(&screen, &TransferScreen::blind_requested);
    press(screen, keys);
    QCOMPARE(display->text(), expected);
    QCOMPARE(display->cursorPosition(), expected_cursor);
    QCOMPARE(assisted.size(), 0);
    QCOMPARE(blinds.size(), 0);
}

// A selection_start of -1 again means none; any other value selects two characters, so 1 in "1234"
// covers "23". The whole text must go all the same, not just the selected part.
void TestTransferScreen::set_target_replaces_the_whole_text_data() {
    QTest::addColumn<QString>("initial");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<int>("selection_start");
    QTest::addColumn<QString>("target");

    QTest::newRow("empty display") << "" << 0 << -1 << "205";
    QTest::newRow("cursor in the middle") << "1234" << 2 << -1 << "205";
    QTest::newRow("part selected") << "1234" << 0 << 1 << "205";
    QTest::newRow("emptied") << "1234" << 4 << -1 << "";
}

void TestTransferScreen::set_target_replaces_the_whole_text() {
    QFETCH(QString, initial);
    QFETCH(int, cursor);
    QFETCH(int, selection_start);
    QFETCH(QString, target);

    TransferScreen screen;
    QLineEdit* display = display_of(screen);
    display->setText(initial);
    display->setCursorPosition(cursor);
    if (selection_start >= 0)
        display->setSelection(selection_start, 2);
    QSignalSpy assisted(&screen, &TransferScreen::assisted_requested);
    QSignalSpy blinds(&screen, &TransferScreen::blind_requested);

    screen.set_target(target);
    QCOMPARE(display->text(), target);
    QCOMPARE(assisted.size(), 0);
    QCOMPARE(blinds.size(), 0);

    // The pad goes on after the picked target, not where the cursor was before.
    press(screen, QStringLiteral("7"));
    // For "205" this wants "2057"; in the row that empties the display the 7 stands alone.
    QCOMPARE(display->text(), target + QStringLiteral("7"));
}

void TestTransferScreen::back_keeps_the_target() {
    TransferScreen screen;
    screen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    press(screen, QStringLiteral("203"));
    QSignalSpy back(&screen, &TransferScreen::back_requested);
    QSignalSpy assisted(&screen, &TransferScreen::assisted_requested);
    QSignalSpy blinds(&screen, &TransferScreen::blind_requested);

    QTest::mouseClick(button_of(screen, "backBtn"), Qt::LeftButton);
    QCOMPARE(back.size(), 1);
    QCOMPARE(assisted.size(), 0);
    QCOMPARE(blinds.size(), 0);

    // Leaving and coming back, as the window does with its pages, keeps the target.
    screen.hide();
    screen.show();
    QCOMPARE(display_of(screen)->text(), QStringLiteral("203"));
}

void TestTransferScreen::clear_empties_the_display() {
    TransferScreen screen;
    QLineEdit* display = display_of(screen);
    press(screen, QStringLiteral("203"));

    screen.clear();
    QVERIFY(display->text().isEmpty());
    QCOMPARE(display->placeholderText(), QStringLiteral("Ramal ou número"));

    // A cleared screen asks for nothing until a new target is entered.
    QSignalSpy assisted(&screen, &TransferScreen::assisted_requested);
    QTest::mouseClick(button_of(screen, "transferActionSecondary"), Qt::LeftButton);
    QCOMPARE(assisted.size(), 0);
    press(screen, QStringLiteral("4"));
    QTest::mouseClick(button_of(screen, "transferActionSecondary"), Qt::LeftButton);
    // The one spy covers both clicks, so a list of just "4" also shows that "203" is gone from the
    // request.
    QCOMPARE(string_args(assisted), QStringList{QStringLiteral("4")});
}

void TestTransferScreen::error_shows_until_timer_runs_out() {
    TransferScreen screen;
    display_of(screen)->setText(QStringLiteral("203"));
    QLabel* error = error_line_of(screen);
    QTimer* timer = error_timer_of(screen);

    // Reasons may carry the far end's own words; they are shown as written, never as markup.
    const QString message = QStringLiteral("Ramal ocupado <b>486</b>");
    screen.show_error(message);
    QVERIFY(!error->isHidden());
    QCOMPARE(error->text(), message);
    QCOMPARE(screen.error_text(), message);
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 4000);
    // The shared failure line, whose countdown the widgets' tests check.
    QVERIFY(qobject_cast<nivo::FailureLine*>(error));

    expire(timer);
    QVERIFY(error->isHidden());
    QVERIFY(error->text().isEmpty());
    QCOMPARE(screen.error_text(), QString());
    // The failure line goes; the target stays, ready for another try.
    QCOMPARE(display_of(screen)->text(), QStringLiteral("203"));
}

// clear() must end with an empty display and set_target() with "207"; either way the message about
// "203" no longer applies and has to go.
void TestTransferScreen::error_goes_with_the_target_data() {
    QTest::addColumn<bool>("by_clear");
    QTest::addColumn<QString>("display_after");

    QTest::newRow("clear") << true << "";
    QTest::newRow("set_target") << false << "207";
}

void TestTransferScreen::error_goes_with_the_target() {
    QFETCH(bool, by_clear);
    QFETCH(QString, display_after);

    TransferScreen screen;
    QLabel* error = error_line_of(screen);
    // The target has to come before the error: the other way round set_target() would already
    // remove the message, and the step under test would have nothing left to do.
    screen.set_target(QStringLiteral("203"));
    screen.show_error(QStringLiteral("Ramal não encontrado"));

    if (by_clear)
        screen.clear();
    else
        screen.set_target(QStringLiteral("207"));
    QCOMPARE(display_of(screen)->text(), display_after);
    QVERIFY(error->isHidden());
    QVERIFY(error->text().isEmpty());
    QCOMPARE(screen.error_text(), QString());
}

void TestTransferScreen::hidden_error_line_takes_no_room() {
    TransferScreen screen;
    screen.resize(300, 500);
    screen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    QLineEdit* display = display_of(screen);
    QLabel* error = error_line_of(screen);
    auto* pad = screen.findChild<Dialpad*>();

    // QRect::bottom() is y + height - 1, so 1 is added to reach the first row below, and 8 is the
    // gap between items. A display at y 10 with height 30 has bottom 39 and puts the pad at 48. A
    // hidden line that still took room, even only a second gap, would break this.
    QCOMPARE(pad->y(), display->geometry().bottom() + 1 + 8);

    screen.show_error(QStringLiteral("Ramal não atende"));
    // Applies the new layout at once; otherwise it waits for the event loop and y() still gives
    // the old positions.
    screen.layout()->activate();
    QVERIFY(error->isVisible());
    QCOMPARE(error->y(), display->geometry().bottom() + 1 + 8);
    QCOMPARE(pad->y(), error->geometry().bottom() + 1 + 8);

    expire(error_timer_of(screen));
    screen.layout()->activate();
    // Back to the first position, which shows that the room is given up again and not only left
    // blank.
    QCOMPARE(pad->y(), display->geometry().bottom() + 1 + 8);
}

// Expands to a main() that creates the QApplication and runs the class; the moc file included
// below holds the code for its slots.
QTEST_MAIN(TestTransferScreen)
#include "test_transfer_screen.moc"
