/*
 * Drives a DtmfScreen with simulated key and mouse events and checks what it shows and which
 * signals it emits. Each test builds its own screen, so no state passes between them, and helpers
 * from nivo::test find the display and press the pad keys. QSignalSpy objects record digit_sent
 * and back_requested from the moment they are made, so a test that prepares the display first
 * makes its spies afterwards. Qt Test runs the private slots and feeds the rows of a function
 * ending in _data to the slot of the same name without that ending.
 */
#include "app/look/dialpad.h"
#include "app/screens/dtmf_screen.h"

#include "support/dialpad_keys.h"
#include "support/screen_checks.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

using nivo::Dialpad;
using nivo::DtmfScreen;

using nivo::test::display_of;
using nivo::test::key_of;
using nivo::test::press;
using nivo::test::show_with_display_focused;
using nivo::test::string_args;

namespace {

QPushButton* back_of(const DtmfScreen& screen) {
    return screen.findChild<QPushButton*>(QStringLiteral("backBtn"));
}

} // namespace

class TestDtmfScreen : public QObject {
    Q_OBJECT

private slots:
    void layout_and_widgets();
    void keys_send_at_once_data();
    void keys_send_at_once();
    void keyboard_sends_nothing_data();
    void keyboard_sends_nothing();
    void tab_and_space_send_every_tone();
    void clear_starts_a_new_sequence();
    void back_keeps_the_digits();
};

void TestDtmfScreen::layout_and_widgets() {
    DtmfScreen screen;
    // As the window shows it: nothing the user should read is cut.
    nivo::test::lay_out(screen);
    QVERIFY2(nivo::test::cut_off(screen).isEmpty(),
             qPrintable(nivo::test::cut_off(screen).join('\n')));
    auto* layout = qobject_cast<QVBoxLayout*>(screen.layout());
    QVERIFY(layout);
    // Header row, display, pad and a closing stretch; the index checks below rely on exactly these
    // four items in this order.
    QCOMPARE(layout->count(), 4);

    auto* header = qobject_cast<QHBoxLayout*>(layout->itemAt(0)->layout());
    QVERIFY(header);
    QCOMPARE(header->count(), 3);
    auto* back = qobject_cast<QPushButton*>(header->itemAt(0)->widget());
    QVERIFY(back);
    QCOMPARE(back, back_of(screen));
    QCOMPARE(back->text(), QStringLiteral("‹"));
    QCOMPARE(back->accessibleName(), QStringLiteral("Voltar"));
    auto* title = qobject_cast<QLabel*>(header->itemAt(1)->widget());
    QVERIFY(title);
    QCOMPARE(title->objectName(), QStringLiteral("keypadTitle"));
    QCOMPARE(title->text(), QStringLiteral("Enviar Dígitos"));
    QVERIFY(header->itemAt(2)->spacerItem());

    QLineEdit* display = display_of(screen);
    QVERIFY(display);
    QCOMPARE(layout->itemAt(1)->widget(), display);
    QVERIFY(display->isReadOnly());
    QVERIFY(display->text().isEmpty());
    QCOMPARE(display->placeholderText(), QStringLiteral("—"));
    QVERIFY(!display->accessibleName().isEmpty());

    QVERIFY(qobject_cast<Dialpad*>(layout->itemAt(2)->widget()));
    QVERIFY(layout->itemAt(3)->spacerItem());
    // The last item must be able to grow downwards, so that spare height can gather under the pad;
    // the bitwise test also passes for a spacer that grows both ways.
    QVERIFY(layout->itemAt(3)->expandingDirections() & Qt::Vertical);
}

// Each row gives the display's starting text, the cursor position in it, the keys to press and the
// text expected afterwards. Two rows start with text already there: with "19" and the cursor at 1,
// pressing 5 must give "159", not "195".
void TestDtmfScreen::keys_send_at_once_data() {
    QTest::addColumn<QString>("initial");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("expected");

    QTest::newRow("one, hash, five") << "" << 0 << "1#5"
                                     << "1#5";
    QTest::newRow("star and zero") << "" << 0 << "*0"
                                   << "*0";
    QTest::newRow("every key") << "" << 0 << "123456789*0#"
                               << "123456789*0#";
    QTest::newRow("repeated key") << "" << 0 << "99"
                                  << "99";
    // The record goes in at the cursor, as on the dial screen.
    QTest::newRow("at the cursor") << "19" << 1 << "5"
                                   << "159";
    QTest::newRow("after earlier digits") << "12" << 2 << "3"
                                          << "123";
}

void TestDtmfScreen::keys_send_at_once() {
    QFETCH(QString, initial);
    QFETCH(int, cursor);
    QFETCH(QString, keys);
    QFETCH(QString, expected);

    DtmfScreen screen;
    QLineEdit* display = display_of(screen);
    display->setText(initial);
    // setText leaves the cursor at the end, so the position has to be set after the text.
    display->setCursorPosition(cursor);
    QSignalSpy digits(&screen, &DtmfScreen::digit_sent);
    QSignalSpy back(&screen, &DtmfScreen::back_requested);

    // Each press is reported before the next one, without waiting for anything.
    QStringList so_far;
    for (const QChar key : keys) {
        press(screen, key);
        so_far << QString(key);
        // Comparing the whole list after each press makes a late, missing, doubled or reordered
        // signal fail at the key that caused it. For "1#5" the lists are 1, then 1 and #, then 1,
        // # and 5.
        QCOMPARE(string_args(digits), so_far);
    }
    QCOMPARE(display->text(), expected);
    QCOMPARE(back.size(), 0);
}

void TestDtmfScreen::keyboard_sends_nothing_data() {
    QTest::addColumn<QString>("before");

    QTest::newRow("empty display") << "";
    QTest::newRow("after keys") << "12";
}

void TestDtmfScreen::keyboard_sends_nothing() {
    QFETCH(QString, before);

    DtmfScreen screen;
    QVERIFY(show_with_display_focused(screen));
    // These presses fill the display through the pad before the spy exists, so the digits they
    // send are not counted in the final zero.
    press(screen, before);
    QLineEdit* display = display_of(screen);
    QVERIFY(display->hasFocus());
    QSignalSpy digits(&screen, &DtmfScreen::digit_sent);

    // Checked after each key, so that no key can undo what an earlier one did.
    QTest::keyClicks(display, QStringLiteral("5#*a"));
    QCOMPARE(display->text(), before);
    // The order gives the editing keys something to destroy: Home puts the cursor before the text
    // so that Delete would have a character to remove, and Ctrl+A selects it all so that Ctrl+X
    // would empty an editable field.
    for (const auto& [key, modifiers] :
         {qMakePair(Qt::Key_Backspace, Qt::NoModifier), qMakePair(Qt::Key_Home, Qt::NoModifier),
          qMakePair(Qt::Key_Delete, Qt::NoModifier), qMakePair(Qt::Key_Return, Qt::NoModifier),
          qMakePair(Qt::Key_A, Qt::ControlModifier), qMakePair(Qt::Key_X, Qt::ControlModifier),
          qMakePair(Qt::Key_V, Qt::ControlModifier)}) {
        QTest::keyClick(display, key, modifiers);
        QCOMPARE(display->text(), before);
    }
    QCOMPARE(digits.size(), 0);
}

// Typing into the display sends nothing, so during a call without a mouse the keys themselves
// must be reachable: Tab walks them in reading order and Space presses the one with the focus.
void TestDtmfScreen::tab_and_space_send_every_tone() {
    DtmfScreen screen;
    QVERIFY(show_with_display_focused(screen));
    QLineEdit* display = display_of(screen);
    QSignalSpy digits(&screen, &DtmfScreen::digit_sent);

    QStringList pressed;
    // Thirty Tabs are the upper limit, so a focus chain that never reaches twelve pad keys ends
    // the loop and fails the comparison instead of running forever.
    for (int i = 0; i < 30 && pressed.size() < 12; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        auto* key = qobject_cast<QPushButton*>(QApplication::focusWidget());
        // Tab may also stop at widgets outside the pad; a focused button counts only when its
        // parent is the Dialpad.
        if (!key || !qobject_cast<Dialpad*>(key->parentWidget()))
            continue;
        pressed << key->accessibleName();
        QTest::keyClick(key, Qt::Key_Space);
    }
    const QStringList pad = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"};
    QCOMPARE(pressed, pad);
    QCOMPARE(string_args(digits), pad);
    QCOMPARE(display->text(), pad.join(QString()));
}

void TestDtmfScreen::clear_starts_a_new_sequence() {
    DtmfScreen screen;
    QLineEdit* display = display_of(screen);
    press(screen, QStringLiteral("1#5"));
    // Made after 1#5 was pressed, so the zero counts below speak of clear() alone.
    QSignalSpy digits(&screen, &DtmfScreen::digit_sent);
    QSignalSpy back(&screen, &DtmfScreen::back_requested);

    screen.clear();
    QVERIFY(display->text().isEmpty());
    QCOMPARE(display->placeholderText(), QStringLiteral("—"));
    QCOMPARE(digits.size(), 0);
    QCOMPARE(back.size(), 0);

    press(screen, QStringLiteral("7"));
    QCOMPARE(display->text(), QStringLiteral("7"));
    QCOMPARE(string_args(digits), QStringList{QStringLiteral("7")});
}

void TestDtmfScreen::back_keeps_the_digits() {
    DtmfScreen screen;
    screen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    press(screen, QStringLiteral("42"));
    QSignalSpy digits(&screen, &DtmfScreen::digit_sent);
    QSignalSpy back(&screen, &DtmfScreen::back_requested);

    QTest::mouseClick(back_of(screen), Qt::LeftButton);
    QCOMPARE(back.size(), 1);
    QCOMPARE(digits.size(), 0);

    // Leaving and coming back, as the window does with its pages, keeps the record.
    screen.hide();
    screen.show();
    QCOMPARE(display_of(screen)->text(), QStringLiteral("42"));
}

QTEST_MAIN(TestDtmfScreen)
#include "test_dtmf_screen.moc"
