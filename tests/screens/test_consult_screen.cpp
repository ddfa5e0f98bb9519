/*
 * Checks what a ConsultScreen shows and emits, by calling its public methods, clicking its buttons
 * and then reading its child widgets. Small lookup helpers find those widgets by object name or by
 * layout position, so the names and the order in the layout are part of what is tested. The tests
 * build their own screen and share no state, and the _data slots feed rows to the slot of the same
 * name. Signal spies are attached after the setup calls, so their counts cover only the step under
 * test.
 */
#include "app/look/style.h"
#include "app/look/widgets.h"
#include "app/screens/consult_screen.h"

#include "support/screen_checks.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

using nivo::ConsultScreen;

namespace {

// findChild gives null when no child has this name and type. layout_and_widgets checks the
// pointer; the other tests use it directly, so a renamed button fails there first and crashes
// elsewhere.
QPushButton* complete_of(const ConsultScreen& screen) {
    return screen.findChild<QPushButton*>(QStringLiteral("completeBtn"));
}

QPushButton* cancel_of(const ConsultScreen& screen) {
    return screen.findChild<QPushButton*>(QStringLiteral("cancelConsultBtn"));
}

// Found by where it sits, since its object name is what changes.
QLabel* state_of(const ConsultScreen& screen) {
    // Index 1 is the slot right below the parties frame. Inserting anything above the state label
    // means changing this index, because itemAt counts spacers and widgets alike.
    return qobject_cast<QLabel*>(screen.layout()->itemAt(1)->widget());
}

QLabel* error_line_of(const ConsultScreen& screen) {
    return screen.findChild<QLabel*>(QStringLiteral("consultError"));
}

QTimer* error_timer_of(const ConsultScreen& screen) {
    // The failure line keeps its own timer.
    const auto* line = screen.findChild<QLabel*>(QStringLiteral("consultError"));
    // Searching only direct children of the line keeps timers elsewhere on the screen out of the
    // result. A missing line gives an empty list, and so a null timer.
    const auto timers = line ? line->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly)
                             : QList<QTimer*>();
    // Two timers give null just as none does, so an added timer shows up as a failed check instead
    // of one being picked at random.
    return timers.size() == 1 ? timers.first() : nullptr;
}

// The waiting party's value, then the consulted target's.
QStringList parties_of(const ConsultScreen& screen) {
    QStringList out;
    // Both value labels share one object name, so they are told apart only by their order in the
    // object tree. The waiting party's label must therefore become a child before the target's.
    const auto values = screen.findChildren<QLabel*>(QStringLiteral("consultPartyNumber"));
    for (QLabel* value : values)
        out << value->text();
    return out;
}

// The colour of the button's own background, left of its centred text.
QString background_of(QPushButton* button) {
    // grab renders the button with its current style, and name() gives lower-case "#rrggbb", the
    // form the tests compare with. For a button 40 high the sampled pixel is (6, 20).
    return button->grab().toImage().pixelColor(6, button->height() / 2).name();
}

// The timer running out, without waiting for it.
void expire(QTimer* timer) {
    // Stopping first keeps the real timeout from firing a second time later. The signal is then
    // raised by name through the meta-object, since QTimer does not let outside code emit it
    // directly. In the same thread directly connected slots have run by the time this returns, so
    // callers can check the result at once.
    timer->stop();
    QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data is not a
// test itself: it fills the table for the slot named without the suffix, so both must be renamed
// together.
class TestConsultScreen : public QObject {
    Q_OBJECT

private slots:
    void layout_and_widgets();
    void set_parties_data();
    void set_parties();
    void set_connected_data();
    void set_connected();
    void buttons_data();
    void buttons();
    void error_shows_until_timer_runs_out();
    void error_goes_with_the_next_state_data();
    void error_goes_with_the_next_state();
};

void TestConsultScreen::layout_and_widgets() {
    ConsultScreen screen;
    // As the window shows it: nothing the user should read is cut.
    nivo::test::lay_out(screen);
    // The offending entries go into the failure message one per line, so a failed run says which
    // texts are cut.
    QVERIFY2(nivo::test::cut_off(screen).isEmpty(),
             qPrintable(nivo::test::cut_off(screen).join('\n')));
    auto* layout = qobject_cast<QVBoxLayout*>(screen.layout());
    QVERIFY(layout);
    // Parties frame, state label, failure line, stretch, complete button and cancel button make
    // six. A new item shifts the indexes used below and in state_of.
    QCOMPARE(layout->count(), 6);

    auto* parties = qobject_cast<QFrame*>(layout->itemAt(0)->widget());
    QVERIFY(parties);
    QCOMPARE(parties->objectName(), QStringLiteral("consultParties"));
    auto* rows = qobject_cast<QVBoxLayout*>(parties->layout());
    QVERIFY(rows);
    QCOMPARE(rows->count(), 2);
    const QStringList captions{QStringLiteral("Em espera"), QStringLiteral("Consulta")};
    for (int i = 0; i < 2; ++i) {
        auto* row = qobject_cast<QHBoxLayout*>(rows->itemAt(i)->layout());
        QVERIFY(row);
        QCOMPARE(row->count(), 3);
        auto* caption = qobject_cast<QLabel*>(row->itemAt(0)->widget());
        QVERIFY(caption);
        QCOMPARE(caption->objectName(), QStringLiteral("consultPartyLabel"));
        QCOMPARE(caption->text(), captions.at(i));
        // The spacer between caption and value is what keeps the two at opposite ends of the row.
        QVERIFY(row->itemAt(1)->spacerItem());
        auto* value = qobject_cast<QLabel*>(row->itemAt(2)->widget());
        QVERIFY(value);
        QCOMPARE(value->objectName(), QStringLiteral("consultPartyNumber"));
        QCOMPARE(value->text(), QStringLiteral("—"));
        // A QLabel left at its default format guesses whether a string is rich text, so a number
        // containing tags would be rendered as markup.
        QCOMPARE(value->textFormat(), Qt::PlainText);
    }

    QLabel* state = state_of(screen);
    QVERIFY(state);
    QCOMPARE(state->objectName(), QStringLiteral("consultState"));
    QCOMPARE(state->text(), QStringLiteral("Chamando..."));

    QLabel* error = error_line_of(screen);
    QVERIFY(error);
    QCOMPARE(layout->itemAt(2)->widget(), error);
    // isHidden reads the widget's own hidden flag. isVisible would also be false merely because
    // the parent window is not on screen.
    QVERIFY(error->isHidden());
    QVERIFY(error->text().isEmpty());
    QCOMPARE(error->textFormat(), Qt::PlainText);
    QCOMPARE(error->styleSheet(), QStringLiteral("color: #ef4444; font-size: 12px;"));
    QCOMPARE(error->alignment(), Qt::AlignCenter);
    QVERIFY(error->wordWrap());
    QCOMPARE(screen.error_text(), QString());

    QVERIFY(layout->itemAt(3)->spacerItem());
    // A stretch expands vertically while a fixed gap does not, so this tells the two apart. It is
    // what keeps the buttons at the bottom.
    QVERIFY(layout->itemAt(3)->expandingDirections() & Qt::Vertical);

    QPushButton* complete = complete_of(screen);
    QVERIFY(complete);
    QCOMPARE(layout->itemAt(4)->widget(), complete);
    QCOMPARE(complete->text(), QStringLiteral("Completar Transferência"));
    QCOMPARE(complete->accessibleName(), QStringLiteral("Completar Transferência"));
    QCOMPARE(complete->minimumHeight(), 40);
    QVERIFY(!complete->isEnabled());

    QPushButton* cancel = cancel_of(screen);
    QVERIFY(cancel);
    QCOMPARE(layout->itemAt(5)->widget(), cancel);
    QCOMPARE(cancel->text(), QStringLiteral("Cancelar Consulta"));
    QCOMPARE(cancel->accessibleName(), QStringLiteral("Cancelar Consulta"));
    QCOMPARE(cancel->minimumHeight(), 36);
    QVERIFY(cancel->isEnabled());

    QTimer* timer = error_timer_of(screen);
    QVERIFY(timer);
    QVERIFY(timer->isSingleShot());
    QCOMPARE(timer->interval(), 4000);
    QVERIFY(!timer->isActive());
}

void TestConsultScreen::set_parties_data() {
    QTest::addColumn<QString>("primary");
    QTest::addColumn<QString>("secondary");
    QTest::addColumn<QStringList>("shown");

    QTest::newRow("both") << "201"
                          << "203" << QStringList{"201", "203"};
    // An empty party falls back to the dash, each side on its own, as the next two rows show.
    QTest::newRow("both empty") << ""
                                << "" << QStringList{"—", "—"};
    QTest::newRow("no primary") << ""
                                << "203" << QStringList{"—", "203"};
    QTest::newRow("no target") << "201"
                               << "" << QStringList{"201", "—"};
    QTest::newRow("external number") << "+55 11 98765-4321"
                                     << "0800 123" << QStringList{"+55 11 98765-4321", "0800 123"};
    // text() returns the string as it was set, so this row catches escaping or stripping on the
    // way in. That it is also drawn literally rests on the textFormat check in layout_and_widgets.
    QTest::newRow("markup stays text") << "<b>201</b>"
                                       << "a&amp;b" << QStringList{"<b>201</b>", "a&amp;b"};
}

void TestConsultScreen::set_parties() {
    QFETCH(QString, primary);
    QFETCH(QString, secondary);
    QFETCH(QStringList, shown);

    ConsultScreen screen;
    // A former consultation's parties are replaced as a whole, and the parties never touch
    // the answered state.
    screen.set_parties(QStringLiteral("999"), QStringLiteral("888"));
    // Connecting before the second set_parties makes the enabled button and "Conectado" below
    // meaningful: a set_parties that reset the state would show up.
    screen.set_connected(true);
    QSignalSpy complete(&screen, &ConsultScreen::complete_requested);
    QSignalSpy cancel(&screen, &ConsultScreen::cancel_requested);

    screen.set_parties(primary, secondary);
    QCOMPARE(parties_of(screen), shown);
    QVERIFY(complete_of(screen)->isEnabled());
    QCOMPARE(state_of(screen)->text(), QStringLiteral("Conectado"));
    QCOMPARE(complete.size(), 0);
    QCOMPARE(cancel.size(), 0);
}

void TestConsultScreen::set_connected_data() {
    // The calls column is a sequence of set_connected arguments played in order, and only the last
    // decides the result: {true, false} must end as not connected. An empty list checks the state
    // right after construction.
    QTest::addColumn<QList<bool>>("calls");
    QTest::addColumn<bool>("connected");

    QTest::newRow("at start") << QList<bool>{} << false;
    QTest::newRow("calling") << QList<bool>{false} << false;
    QTest::newRow("answered") << QList<bool>{true} << true;
    QTest::newRow("answered twice") << QList<bool>{true, true} << true;
    QTest::newRow("new consultation") << QList<bool>{true, false} << false;
    QTest::newRow("answered again") << QList<bool>{true, false, true} << true;
}

void TestConsultScreen::set_connected() {
    QFETCH(QList<bool>, calls);
    QFETCH(bool, connected);

    // Shown under the window's style first, so that any change of look must come from the
    // state label being styled again.
    ConsultScreen screen;
    // The colours checked below come from this stylesheet; without it the label and button would
    // carry the platform's own.
    screen.setStyleSheet(QString::fromUtf8(nivo::APP_STYLESHEET));
    screen.resize(300, 500);
    screen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    QLabel* state = state_of(screen);
    QPushButton* complete = complete_of(screen);
    // Baseline before any call. The stylesheet's text colour ends up in the label's palette once
    // it is polished, which is why the palette can be read here.
    QCOMPARE(state->palette().color(QPalette::WindowText).name(), QStringLiteral("#f59e0b"));
    QCOMPARE(background_of(complete), QStringLiteral("#aaaaaa"));

    QSignalSpy completes(&screen, &ConsultScreen::complete_requested);
    QSignalSpy cancels(&screen, &ConsultScreen::cancel_requested);
    for (const bool call : calls)
        screen.set_connected(call);

    QCOMPARE(complete->isEnabled(), connected);
    QCOMPARE(state->objectName(),
             connected ? QStringLiteral("consultStateConnected") : QStringLiteral("consultState"));
    QCOMPARE(state->text(),
             connected ? QStringLiteral("Conectado") : QStringLiteral("Chamando..."));
    // Qt does not evaluate stylesheet rules again just because an object name changes. The name
    // check above can therefore pass while this one fails, if the label is not repolished after
    // the rename.
    QCOMPARE(state->palette().color(QPalette::WindowText).name(),
             connected ? QStringLiteral("#22c55e") : QStringLiteral("#f59e0b"));
    QCOMPARE(state->font().pixelSize(), 11);
    QCOMPARE(background_of(complete),
             connected ? QStringLiteral("#0065ff") : QStringLiteral("#aaaaaa"));
    QVERIFY(cancel_of(screen)->isEnabled());
    QCOMPARE(completes.size(), 0);
    QCOMPARE(cancels.size(), 0);
}

void TestConsultScreen::buttons_data() {
    QTest::addColumn<bool>("connected");

    QTest::newRow("calling") << false;
    QTest::newRow("answered") << true;
}

void TestConsultScreen::buttons() {
    QFETCH(bool, connected);

    ConsultScreen screen;
    screen.set_parties(QStringLiteral("201"), QStringLiteral("203"));
    screen.set_connected(connected);
    screen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    QSignalSpy complete(&screen, &ConsultScreen::complete_requested);
    QSignalSpy cancel(&screen, &ConsultScreen::cancel_requested);

    // Completing is offered only once the target has answered; cancelling always.
    QTest::mouseClick(complete_of(screen), Qt::LeftButton);
    // A disabled button swallows the click, so the calling row expects no signal at all.
    QCOMPARE(complete.size(), connected ? 1 : 0);
    QCOMPARE(cancel.size(), 0);

    QTest::mouseClick(cancel_of(screen), Qt::LeftButton);
    QCOMPARE(cancel.size(), 1);
    // The count from the first click must stand, so cancelling does not also complete.
    QCOMPARE(complete.size(), connected ? 1 : 0);

    // The screen is passive: a press changes nothing on it.
    QCOMPARE(complete_of(screen)->isEnabled(), connected);
    QCOMPARE(state_of(screen)->text(),
             connected ? QStringLiteral("Conectado") : QStringLiteral("Chamando..."));
    // The extra parentheses are needed because the preprocessor would otherwise split the braced
    // list at its comma into separate macro arguments.
    QCOMPARE(parties_of(screen), (QStringList{QStringLiteral("201"), QStringLiteral("203")}));
}

void TestConsultScreen::error_shows_until_timer_runs_out() {
    ConsultScreen screen;
    screen.set_parties(QStringLiteral("201"), QStringLiteral("203"));
    screen.set_connected(true);
    QLabel* error = error_line_of(screen);
    // The line and timer are fetched once, before the error is shown, so the checks also prove
    // that show_error reuses them.
    QTimer* timer = error_timer_of(screen);

    // Reasons may carry the far end's own words; they are shown as written, never as markup.
    const QString message = QStringLiteral("Transferência recusada <i>603</i>");
    screen.show_error(message);
    QVERIFY(!error->isHidden());
    QCOMPARE(error->text(), message);
    QCOMPARE(screen.error_text(), message);
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 4000);
    // The shared failure line, whose countdown the widgets' tests check.
    QVERIFY(qobject_cast<nivo::FailureLine*>(error));
    // The failure line says what went wrong; it does not change the state shown above it.
    QVERIFY(complete_of(screen)->isEnabled());
    QCOMPARE(state_of(screen)->text(), QStringLiteral("Conectado"));

    // Running out must both hide the line and empty it, because error_text is expected to be empty
    // again as well.
    expire(timer);
    QVERIFY(error->isHidden());
    QVERIFY(error->text().isEmpty());
    QCOMPARE(screen.error_text(), QString());
    QCOMPARE(parties_of(screen), (QStringList{QStringLiteral("201"), QStringLiteral("203")}));
}

void TestConsultScreen::error_goes_with_the_next_state_data() {
    QTest::addColumn<QString>("step");

    QTest::newRow("new parties") << "parties";
    QTest::newRow("answered") << "connected";
    // No set_connected(true) precedes this row, so the screen is already calling. The error must
    // go even when the call changes nothing else.
    QTest::newRow("back to calling") << "calling";
}

void TestConsultScreen::error_goes_with_the_next_state() {
    QFETCH(QString, step);

    ConsultScreen screen;
    screen.set_parties(QStringLiteral("201"), QStringLiteral("203"));
    screen.show_error(QStringLiteral("Ramal ocupado"));
    // Proves the error is really up; otherwise the final checks would pass on a screen that never
    // showed one.
    QCOMPARE(screen.error_text(), QStringLiteral("Ramal ocupado"));

    // The step "parties" replaces the target; of the other two, "connected" passes true and
    // "calling" passes false.
    if (step == QLatin1String("parties"))
        screen.set_parties(QStringLiteral("201"), QStringLiteral("205"));
    else
        screen.set_connected(step == QLatin1String("connected"));

    QLabel* error = error_line_of(screen);
    QVERIFY(error->isHidden());
    QVERIFY(error->text().isEmpty());
    QCOMPARE(screen.error_text(), QString());
}

// Supplies main with the application object that widgets need. The .moc include must follow,
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestConsultScreen)
#include "test_consult_screen.moc"
