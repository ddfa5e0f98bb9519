/*
 * Drives a CallScreen widget through its public setters and simulated mouse clicks, then checks
 * what it shows and which signals it emits. The helpers find child widgets by object name, text or
 * layout position, so the tests depend on those strings and on the order of items in the screen's
 * layout. Spies counts a set of signals together, which lets a test show that one action fired one
 * signal and left the others silent. Tests build their own screen, so no state passes between
 * them. Removed held-call buttons die through deferred deletion, so tests that count living
 * buttons must first call run_deferred_deletes().
 */
#include "app/screens/call_screen.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>
#include <vector>

using nivo::CallScreen;

namespace {

// These icons are the keys meter_bar() matches on. MIC is also the icon of the mute button, but
// the two cannot be confused because meter_bar() compares label text only.
const QString MIC = QStringLiteral("\U0001F3A4");
const QString SPEAKER = QStringLiteral("\U0001F50A");

// Searches the whole child tree by object name and gives null when nothing matches. Most callers
// dereference the result directly, so renaming one of these labels in the screen crashes those
// tests instead of failing a check.
QLabel* label_named(const CallScreen& screen, const char* name) {
    return screen.findChild<QLabel*>(QLatin1String(name));
}

// The badge is recognised by its padlock text. Labels placed in nested layouts still have the
// screen as their parent widget, so the direct-children search reaches the timer row but skips the
// icon labels inside the meter widgets. Hidden labels are found too.
QLabel* srtp_badge_of(const CallScreen& screen) {
    const auto labels = screen.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    for (QLabel* label : labels) {
        if (label->text() == QStringLiteral("\U0001F512"))
            return label;
    }
    return nullptr;
}

// A control button by the word under its icon.
QPushButton* ctrl_button(const CallScreen& screen, const QString& word) {
    // The line break is part of the match: "Mudo" finds an icon, a newline and "Mudo", but not a
    // one-line button that merely ends in that word. The result is null when no button matches.
    const auto buttons = screen.findChildren<QPushButton*>();
    for (QPushButton* button : buttons) {
        if (button->text().endsWith(QLatin1Char('\n') + word))
            return button;
    }
    return nullptr;
}

QPushButton* hangup_of(const CallScreen& screen) {
    return screen.findChild<QPushButton*>(QStringLiteral("hangupBtn"));
}

// The held-call row is the first item of the screen's column.
QVBoxLayout* held_row_of(const CallScreen& screen) {
    // Gives null if the first item is a widget or another kind of layout, which initial_look()
    // checks before the other tests lean on it.
    return qobject_cast<QVBoxLayout*>(screen.layout()->itemAt(0)->layout());
}

QList<QPushButton*> held_buttons_of(const CallScreen& screen) {
    // Reads the layout rather than the child list, so a button already taken out of the row but
    // not yet destroyed is left out. The list follows the order on screen.
    QList<QPushButton*> buttons;
    QVBoxLayout* row = held_row_of(screen);
    for (int i = 0; i < row->count(); ++i)
        buttons << qobject_cast<QPushButton*>(row->itemAt(i)->widget());
    return buttons;
}

// Every held-call button still alive, in or out of the layout.
int live_held_buttons(const CallScreen& screen) {
    // Counts by the fixed end of the button text over all children, which includes hidden buttons
    // that left the layout and await deletion. Comparing this with held_buttons_of() reveals
    // buttons that were removed but never destroyed.
    int count = 0;
    const auto buttons = screen.findChildren<QPushButton*>();
    for (QPushButton* button : buttons) {
        if (button->text().endsWith(QStringLiteral(" — toque para retomar")))
            ++count;
    }
    return count;
}

// deleteLater() only posts an event, and a test function has no running event loop to deliver it.
// Asking for the DeferredDelete type by name, with a null receiver, carries out the pending
// deletions of all objects in this thread at once.
void run_deferred_deletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The bar of the meter whose icon is `icon`.
QProgressBar* meter_bar(const CallScreen& screen, const QString& icon) {
    // A bar carries no name of its own, so it is identified by the label beside it. This works
    // because each meter is a separate widget holding one icon and one bar; with the bars placed
    // straight on the screen, findChild() would return some unrelated label.
    const auto bars = screen.findChildren<QProgressBar*>();
    for (QProgressBar* bar : bars) {
        const auto* icon_label = bar->parentWidget()->findChild<QLabel*>();
        if (icon_label && icon_label->text() == icon)
            return bar;
    }
    return nullptr;
}

// Must stay in step with the text the screen builds and with the ending that live_held_buttons()
// looks for. For "201" it gives the pause sign, a space, "201" and the resume hint.
QString held_text(const QString& label) {
    return QStringLiteral("\u23F8 ") + label + QStringLiteral(" — toque para retomar");
}

// One spy per signal, to show that an action emitted exactly what it should and nothing else.
struct Spies {
    // The order of these calls is the order in which fired() lists its entries. A signal that is
    // not added here does not show up in fired().
    explicit Spies(CallScreen& screen) {
        add("hangup_requested", screen, &CallScreen::hangup_requested);
        add("mute_toggled", screen, &CallScreen::mute_toggled);
        add("hold_toggled", screen, &CallScreen::hold_toggled);
        add("dtmf_requested", screen, &CallScreen::dtmf_requested);
        add("transfer_requested", screen, &CallScreen::transfer_requested);
        add("swap_requested", screen, &CallScreen::swap_requested);
    }

    // Both vectors grow together, so one index serves for the name and its spy. The spies sit
    // behind unique_ptr because a QSignalSpy is a QObject and can be neither copied nor moved when
    // the vector grows.
    template <typename Signal> void add(const char* name, CallScreen& screen, Signal signal) {
        names.push_back(QLatin1String(name));
        spies.push_back(std::make_unique<QSignalSpy>(&screen, signal));
    }

    // "name=count" for every signal that fired, in a fixed order.
    QStringList fired() const {
        // Entries follow registration order, not the order of emission. Two mute clicks followed
        // by one hang-up give "hangup_requested=1", "mute_toggled=2". Silent signals are left out,
        // so an empty list means that none of the spied signals fired.
        QStringList out;
        for (size_t i = 0; i < spies.size(); ++i) {
            if (spies[i]->size() > 0)
                out << names[i] + QLatin1Char('=') + QString::number(spies[i]->size());
        }
        return out;
    }

    QSignalSpy& of(const QString& name) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name)
                return *spies[i];
        }
        // qFatal() ends the program, so a mistyped signal name stops the whole run and no return
        // value is needed here.
        qFatal("no spy named %s", qPrintable(name));
    }

    std::vector<QString> names;
    std::vector<std::unique_ptr<QSignalSpy>> spies;
};

} // namespace

// QtTest runs each private slot as a test, in declaration order. A slot whose name ends in _data
// is not a test: it fills the table for the slot of the same name, which then runs once per row.
class TestCallScreen : public QObject {
    Q_OBJECT

private slots:
    void initial_look();
    void timer_row();
    void meters_data();
    void meters();
    void control_buttons_data();
    void control_buttons();
    void toggles_emit_on_user_click_data();
    void toggles_emit_on_user_click();
    void setters_never_echo_data();
    void setters_never_echo();
    void plain_buttons_data();
    void plain_buttons();
    void held_calls_shown_in_order();
    void held_calls_replaced_not_added();
    void held_calls_replaced_from_their_own_click();
    void empty_held_row_takes_no_room();
    void audio_levels_data();
    void audio_levels();
    void call_info_data();
    void call_info();
    void timer_text_shown_verbatim_data();
    void timer_text_shown_verbatim();
    void encryption_badge();
    void reset_restores_the_fresh_look();
    void quality_lamp_data();
    void quality_lamp();
    void muted_notice_and_device_offer();
};

void TestCallScreen::initial_look() {
    CallScreen screen;
    auto* layout = qobject_cast<QVBoxLayout*>(screen.layout());
    QVERIFY(layout);
    // The positions are relied on elsewhere: item 0 is the held-call row, 3 the timer row and 7
    // the button grid. Adding or moving an item in the screen means updating those indexes in the
    // other tests as well.
    QCOMPARE(layout->count(), 9);

    QVBoxLayout* held = held_row_of(screen);
    QVERIFY(held);
    QCOMPARE(held->count(), 0);

    QLabel* number = label_named(screen, "callNumber");
    QLabel* name = label_named(screen, "callName");
    QVERIFY(number);
    QVERIFY(name);
    QCOMPARE(layout->itemAt(1)->widget(), number);
    QCOMPARE(layout->itemAt(2)->widget(), name);
    // The dash is the placeholder for a missing number; reset() has to bring it back.
    QCOMPARE(number->text(), QStringLiteral("—"));
    QCOMPARE(number->alignment(), Qt::AlignCenter);
    QVERIFY(name->text().isEmpty());
    QCOMPARE(name->alignment(), Qt::AlignCenter);

    QVERIFY(qobject_cast<QHBoxLayout*>(layout->itemAt(3)->layout()));
    // Under the timer, hidden until they have something to say: "Você está mudo" and the offer
    // of a device that came back.
    QCOMPARE(layout->itemAt(4)->widget(), screen.findChild<QLabel*>(QStringLiteral("mutedNotice")));
    // The screen is never shown here, so isVisible() would be false for every child and prove
    // nothing. isHidden() tells whether the widget itself was hidden, which works without a
    // window.
    QVERIFY(layout->itemAt(4)->widget()->isHidden());
    QCOMPARE(layout->itemAt(5)->widget(),
             screen.findChild<QPushButton*>(QStringLiteral("useDeviceBtn")));
    QVERIFY(layout->itemAt(5)->widget()->isHidden());
    // This spacer takes up the spare height, which keeps the button grid and the hang-up button at
    // the bottom when the window grows.
    QVERIFY(layout->itemAt(6)->spacerItem());
    QVERIFY(layout->itemAt(6)->expandingDirections() & Qt::Vertical);
    auto* controls = qobject_cast<QGridLayout*>(layout->itemAt(7)->layout());
    QVERIFY(controls);
    QCOMPARE(layout->itemAt(8)->widget(), hangup_of(screen));

    QLabel* timer = label_named(screen, "callTimer");
    QVERIFY(timer);
    QCOMPARE(timer->text(), QStringLiteral("00:00"));
    QCOMPARE(timer->alignment(), Qt::AlignCenter);

    QLabel* badge = srtp_badge_of(screen);
    QVERIFY(badge);
    QVERIFY(badge->isHidden());
    QCOMPARE(badge->toolTip(), QStringLiteral("Mídia criptografada (SRTP)"));

    QCOMPARE(meter_bar(screen, MIC)->value(), 0);
    QCOMPARE(meter_bar(screen, SPEAKER)->value(), 0);
    QVERIFY(!ctrl_button(screen, QStringLiteral("Mudo"))->isChecked());
    QVERIFY(!ctrl_button(screen, QStringLiteral("Espera"))->isChecked());
}

void TestCallScreen::timer_row() {
    CallScreen screen;
    auto* row = qobject_cast<QHBoxLayout*>(screen.layout()->itemAt(3)->layout());
    QVERIFY(row);
    // From left to right: stretch, lamp, badge, timer, stretch, meters.
    QCOMPARE(row->count(), 6);
    QVERIFY(row->itemAt(0)->spacerItem());
    QCOMPARE(row->itemAt(1)->widget(), label_named(screen, "qualityLamp"));
    QCOMPARE(row->itemAt(2)->widget(), srtp_badge_of(screen));
    QCOMPARE(row->itemAt(3)->widget(), label_named(screen, "callTimer"));
    QVERIFY(row->itemAt(4)->spacerItem());
    // Both stretches share the free width alike, so lamp, badge and timer sit centred.
    QCOMPARE(row->stretch(0), row->stretch(4));
    // Equal stretch factors alone do not ensure equal widths, because a spacer's size policy also
    // decides how it grows. Both have to match.
    QCOMPARE(row->itemAt(0)->spacerItem()->sizePolicy().horizontalPolicy(),
             row->itemAt(4)->spacerItem()->sizePolicy().horizontalPolicy());

    auto* meters = qobject_cast<QHBoxLayout*>(row->itemAt(5)->layout());
    QVERIFY(meters);
    QCOMPARE(meters->count(), 2);
    // Microphone first, speaker second.
    QCOMPARE(meters->itemAt(0)->widget(), meter_bar(screen, MIC)->parentWidget());
    QCOMPARE(meters->itemAt(1)->widget(), meter_bar(screen, SPEAKER)->parentWidget());
}

void TestCallScreen::meters_data() {
    QTest::addColumn<QString>("icon");
    QTest::newRow("microphone") << MIC;
    QTest::newRow("speaker") << SPEAKER;
}

void TestCallScreen::meters() {
    QFETCH(QString, icon);
    CallScreen screen;
    QProgressBar* bar = meter_bar(screen, icon);
    QVERIFY(bar);
    QCOMPARE(bar->orientation(), Qt::Vertical);
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QVERIFY(!bar->isTextVisible());
    // Equal minimum and maximum sizes pin the bar at 6 by 30, so the layout can neither stretch
    // nor squeeze it.
    QCOMPARE(bar->minimumSize(), QSize(6, 30));
    QCOMPARE(bar->maximumSize(), QSize(6, 30));

    QWidget* meter = bar->parentWidget();
    auto* box = qobject_cast<QVBoxLayout*>(meter->layout());
    QVERIFY(box);
    QCOMPARE(box->count(), 2);
    auto* icon_label = qobject_cast<QLabel*>(box->itemAt(0)->widget());
    QVERIFY(icon_label);
    QCOMPARE(icon_label->text(), icon);
    QCOMPARE(icon_label->alignment(), Qt::AlignCenter);
    QCOMPARE(icon_label->styleSheet(), QStringLiteral("font-size: 9px;"));
    QCOMPARE(box->itemAt(1)->widget(), bar);
    // The alignment belongs to the layout item, not to the bar: it centres the narrow bar under
    // its icon.
    QCOMPARE(box->itemAt(1)->alignment(), Qt::AlignHCenter);
}

void TestCallScreen::control_buttons_data() {
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("checkable");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");

    // The last two columns are the button's cell in the two-by-two grid. Only mute and hold are
    // checkable, since they show a lasting state while the others just ask for something.
    QTest::newRow("mute") << MIC << "Mudo" << true << 0 << 0;
    QTest::newRow("hold") << QStringLiteral("\u23F8") << "Espera" << true << 0 << 1;
    QTest::newRow("keypad") << QStringLiteral("\U0001F522") << "Teclado" << false << 1 << 0;
    QTest::newRow("transfer") << QStringLiteral("\u2197\uFE0F") << "Transferir" << false << 1 << 1;
}

void TestCallScreen::control_buttons() {
    QFETCH(QString, icon);
    QFETCH(QString, word);
    QFETCH(bool, checkable);
    QFETCH(int, row);
    QFETCH(int, column);

    CallScreen screen;
    auto* grid = qobject_cast<QGridLayout*>(screen.layout()->itemAt(7)->layout());
    QVERIFY(grid);
    auto* button = qobject_cast<QPushButton*>(grid->itemAtPosition(row, column)->widget());
    QVERIFY(button);
    // This is the icon, newline, word form that ctrl_button() searches for, so a change of format
    // here breaks that lookup in the other tests.
    QCOMPARE(button->text(), icon + QLatin1Char('\n') + word);
    QCOMPARE(button->property("class").toString(), QStringLiteral("ctrlBtn"));
    QCOMPARE(button->isCheckable(), checkable);
    QVERIFY(!button->isChecked());
    QCOMPARE(button->minimumHeight(), 52);

    // These checks do not depend on the data row and simply repeat for each one.
    QPushButton* hangup = hangup_of(screen);
    QVERIFY(hangup);
    QCOMPARE(hangup->text(), QStringLiteral("Encerrar"));
    QCOMPARE(hangup->minimumHeight(), 44);
    QVERIFY(!hangup->isCheckable());
}

void TestCallScreen::toggles_emit_on_user_click_data() {
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("signal");
    QTest::newRow("mute") << "Mudo"
                          << "mute_toggled";
    QTest::newRow("hold") << "Espera"
                          << "hold_toggled";
}

void TestCallScreen::toggles_emit_on_user_click() {
    QFETCH(QString, word);
    QFETCH(QString, signal);

    CallScreen screen;
    Spies spies(screen);
    QPushButton* button = ctrl_button(screen, word);

    // Three clicks walk the button through pressed, released and pressed, so the signal must carry
    // true, false, true. A count of exactly 3 also rules out a second emission per click, and the
    // other toggle must stay silent.
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(button->isChecked());
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!button->isChecked());
    QTest::mouseClick(button, Qt::LeftButton);

    QCOMPARE(spies.fired(), QStringList{signal + "=3"});
    QSignalSpy& spy = spies.of(signal);
    QCOMPARE(spy.at(0).at(0).toBool(), true);
    QCOMPARE(spy.at(1).at(0).toBool(), false);
    QCOMPARE(spy.at(2).at(0).toBool(), true);
}

void TestCallScreen::setters_never_echo_data() {
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<bool>("before");
    QTest::addColumn<bool>("set_to");

    // Builds eight rows: every pairing of old and new state for both buttons. The pairs where
    // nothing changes matter too, since a setter that flips the button instead of setting it would
    // fail there.
    for (const char* which : {"mute", "hold"}) {
        const QString word = QLatin1String(which) == QLatin1String("mute") ? "Mudo" : "Espera";
        const QString signal = QLatin1String(which) + QStringLiteral("_toggled");
        QTest::addRow("%s released -> pressed", which) << word << signal << false << true;
        QTest::addRow("%s released -> released", which) << word << signal << false << false;
        QTest::addRow("%s pressed -> released", which) << word << signal << true << false;
        QTest::addRow("%s pressed -> pressed", which) << word << signal << true << true;
    }
}

void TestCallScreen::setters_never_echo() {
    QFETCH(QString, word);
    QFETCH(QString, signal);
    QFETCH(bool, before);
    QFETCH(bool, set_to);

    CallScreen screen;
    QPushButton* button = ctrl_button(screen, word);
    // The starting state comes from a real click made before the spies exist, so its signal is not
    // counted against the setter.
    if (before)
        QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(button->isChecked(), before);

    Spies spies(screen);
    if (word == QLatin1String("Mudo"))
        screen.set_mute_checked(set_to);
    else
        screen.set_hold_checked(set_to);
    QCOMPARE(button->isChecked(), set_to);
    // Silence matters because a setter reports a state decided elsewhere. If it emitted, the
    // receiver would take it for a new user request and could answer with another setter call.
    QCOMPARE(spies.fired(), QStringList());

    // The button still works and speaks again for the user's own click.
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(spies.fired(), QStringList{signal + "=1"});
    // A click flips whatever the setter left behind: after set_mute_checked(true) the next click
    // must report false. This also shows that signals blocked during the setter, if any, were
    // released again.
    QCOMPARE(spies.of(signal).at(0).at(0).toBool(), !set_to);
}

void TestCallScreen::plain_buttons_data() {
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("signal");
    QTest::newRow("keypad") << "Teclado"
                            << "dtmf_requested";
    QTest::newRow("transfer") << "Transferir"
                              << "transfer_requested";
    QTest::newRow("hang up") << ""
                             << "hangup_requested";
}

void TestCallScreen::plain_buttons() {
    QFETCH(QString, word);
    QFETCH(QString, signal);

    CallScreen screen;
    Spies spies(screen);
    // The hang-up button has no icon line above its word, so ctrl_button() cannot find it and an
    // empty word selects the lookup by object name.
    QPushButton* button = word.isEmpty() ? hangup_of(screen) : ctrl_button(screen, word);
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(spies.fired(), QStringList{signal + "=1"});
    // The button must not latch: it stays released, and a second click emits again rather than
    // undoing the first.
    QVERIFY(!button->isChecked());
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(spies.fired(), QStringList{signal + "=2"});
}

void TestCallScreen::held_calls_shown_in_order() {
    CallScreen screen;
    Spies spies(screen);
    // Each entry pairs a call id with the label to show. The id appears nowhere in the button
    // text; it comes back only through swap_requested.
    screen.set_other_calls({{4, QStringLiteral("201")}, {7, QStringLiteral("305")}});

    const auto buttons = held_buttons_of(screen);
    QCOMPARE(buttons.size(), 2);
    QCOMPARE(buttons[0]->text(), held_text(QStringLiteral("201")));
    QCOMPARE(buttons[1]->text(), held_text(QStringLiteral("305")));
    for (QPushButton* button : buttons) {
        QCOMPARE(button->property("class").toString(), QStringLiteral("ctrlBtn"));
        QVERIFY(!button->isCheckable());
        // Held-call buttons share the style class of the control buttons but not their minimum
        // height of 52.
        QCOMPARE(button->minimumHeight(), 0);
    }
    QCOMPARE(spies.fired(), QStringList());

    // Clicking in reverse order shows that each button carries its own call id. Had the screen
    // sent a position or the first id in the list, the results would not be 7 and then 4.
    QTest::mouseClick(buttons[1], Qt::LeftButton);
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    QCOMPARE(spies.fired(), QStringList{"swap_requested=2"});
    QCOMPARE(spies.of("swap_requested").at(0).at(0).toInt(), 7);
    QCOMPARE(spies.of("swap_requested").at(1).at(0).toInt(), 4);
}

void TestCallScreen::held_calls_replaced_not_added() {
    CallScreen screen;
    screen.set_other_calls({{4, QStringLiteral("201")}, {7, QStringLiteral("305")}});
    // QPointer turns null when its object is destroyed, so the test can ask whether a button still
    // exists without touching freed memory.
    QList<QPointer<QPushButton>> old;
    for (QPushButton* button : held_buttons_of(screen))
        old << button;

    // The label is shown exactly as given, whatever it holds.
    const QString label = QStringLiteral("sip:410@pbx — x");
    screen.set_other_calls({{9, label}});
    const auto buttons = held_buttons_of(screen);
    QCOMPARE(buttons.size(), 1);
    QCOMPARE(buttons[0]->text(), held_text(label));
    // The old ones are out of sight at once and gone after the event loop's next pass.
    for (const auto& button : old) {
        // The old buttons must still exist here, because a new list can arrive while one of them
        // is handling its click. They are hidden in the meantime, so they do not linger on screen
        // beside the new ones.
        QVERIFY(button);
        QVERIFY(button->isHidden());
    }
    run_deferred_deletes();
    for (const auto& button : old)
        QVERIFY(!button);
    QCOMPARE(live_held_buttons(screen), 1);

    QSignalSpy swaps(&screen, &CallScreen::swap_requested);
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    QCOMPARE(swaps.size(), 1);
    QCOMPARE(swaps.at(0).at(0).toInt(), 9);

    // The same list twice still shows it once.
    screen.set_other_calls({{9, label}});
    // The second call comes before any deferred deletion has run, so buttons of earlier lists are
    // still children of the screen. The row must nevertheless hold just the newest button.
    screen.set_other_calls({{9, label}});
    run_deferred_deletes();
    QCOMPARE(held_buttons_of(screen).size(), 1);
    QCOMPARE(live_held_buttons(screen), 1);

    screen.set_other_calls({});
    run_deferred_deletes();
    QCOMPARE(held_row_of(screen)->count(), 0);
    QCOMPARE(live_held_buttons(screen), 0);
}

void TestCallScreen::held_calls_replaced_from_their_own_click() {
    // The controller answers a swap by handing over a new list while the clicked button is
    // still inside its own click.
    CallScreen screen;
    screen.set_other_calls({{4, QStringLiteral("201")}, {7, QStringLiteral("305")}});
    QList<int> swapped;
    // The signal is emitted from within the button's mouse handling, and the slot runs directly.
    // Deleting the button at this point would leave Qt's click code working on a destroyed object,
    // which is why the screen has to defer it.
    connect(&screen, &CallScreen::swap_requested, &screen, [&](int call_id) {
        swapped << call_id;
        screen.set_other_calls({{3, QStringLiteral("100")}});
    });

    QPointer<QPushButton> clicked = held_buttons_of(screen)[0];
    QTest::mouseClick(clicked, Qt::LeftButton);
    // One entry means that swapping the list during the click neither repeated the signal nor
    // passed the click on to the new button.
    QCOMPARE(swapped, QList<int>{4});
    QCOMPARE(held_buttons_of(screen).size(), 1);
    QCOMPARE(held_buttons_of(screen)[0]->text(), held_text(QStringLiteral("100")));

    run_deferred_deletes();
    QVERIFY(!clicked);
    QCOMPARE(live_held_buttons(screen), 1);
}

void TestCallScreen::empty_held_row_takes_no_room() {
    CallScreen screen;
    screen.resize(300, 425);
    screen.show();
    // Positions are only meaningful once the window is up and its layout has run, so this test
    // shows the screen for real.
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    QLabel* number = label_named(screen, "callNumber");
    // The held row comes first in the column, yet the number sits at the top margin of 20. An
    // empty nested layout must add neither height nor the 14 pixels of spacing that normally
    // follow an item.
    QCOMPARE(number->y(), 20);

    screen.set_other_calls({{4, QStringLiteral("201")}, {7, QStringLiteral("305")}});
    const auto buttons = held_buttons_of(screen);
    // New children of a shown widget come up on the event loop's next pass.
    QTRY_VERIFY(buttons[0]->isVisible() && buttons[1]->isVisible());
    // Changing the row only schedules a new layout pass. activate() does it now, so the positions
    // read below are current.
    screen.layout()->activate();
    QCOMPARE(buttons[0]->y(), 20);
    // QRect::bottom() is the last row inside the rectangle, hence the + 1 to reach the first free
    // one. With buttons 30 high, the first spans 20 to 49, the second starts at 55 and ends at 84,
    // and the number starts at 99: 5 pixels between buttons, 14 below the row.
    QCOMPARE(buttons[1]->y(), buttons[0]->geometry().bottom() + 1 + 5);
    QCOMPARE(number->y(), buttons[1]->geometry().bottom() + 1 + 14);

    screen.set_other_calls({});
    screen.layout()->activate();
    // The removed buttons may still be alive here, but they are out of the layout and must not
    // hold any space.
    QCOMPARE(number->y(), 20);
}

void TestCallScreen::audio_levels_data() {
    QTest::addColumn<int>("tx");
    QTest::addColumn<int>("rx");
    QTest::addColumn<int>("shown_tx");
    QTest::addColumn<int>("shown_rx");

    // The first two rows mirror each other, so both meters are pushed past both ends of the 0 to
    // 100 range.
    QTest::newRow("over and under") << 150 << -5 << 100 << 0;
    QTest::newRow("just outside") << -1 << 101 << 0 << 100;
    QTest::newRow("inside") << 60 << 30 << 60 << 30;
    QTest::newRow("edges") << 0 << 100 << 0 << 100;
    QTest::newRow("far outside") << -1000 << 100000 << 0 << 100;
}

void TestCallScreen::audio_levels() {
    QFETCH(int, tx);
    QFETCH(int, rx);
    QFETCH(int, shown_tx);
    QFETCH(int, shown_rx);

    CallScreen screen;
    // Start away from the expected values so a setter that does nothing cannot pass.
    screen.set_audio_levels(50, 50);
    screen.set_audio_levels(tx, rx);
    QCOMPARE(meter_bar(screen, MIC)->value(), shown_tx);
    QCOMPARE(meter_bar(screen, SPEAKER)->value(), shown_rx);
}

void TestCallScreen::call_info_data() {
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("name");
    // A column of its own, because the text shown is not always the number given: the dash may
    // take its place.
    QTest::addColumn<QString>("shown_number");

    QTest::newRow("number and name") << "201"
                                     << "Ana Souza"
                                     << "201";
    QTest::newRow("number only") << "4832"
                                 << ""
                                 << "4832";
    QTest::newRow("nothing") << ""
                             << ""
                             << "—";
    QTest::newRow("name without number") << ""
                                         << "Recepção"
                                         << "—";
    // Leading and trailing blanks must survive, so the screen may not trim or reformat what it is
    // given.
    QTest::newRow("shown verbatim") << " *72# "
                                    << "  João "
                                    << " *72# ";
}

void TestCallScreen::call_info() {
    QFETCH(QString, number);
    QFETCH(QString, name);
    QFETCH(QString, shown_number);

    CallScreen screen;
    // Fills both labels first, so a call that leaves one of them untouched is caught by the old
    // text.
    screen.set_call_info(QStringLiteral("999"), QStringLiteral("Antes"));
    screen.set_call_info(number, name);
    QCOMPARE(label_named(screen, "callNumber")->text(), shown_number);
    QCOMPARE(label_named(screen, "callName")->text(), name);

    // Without a name, the name line goes blank rather than keeping the previous one.
    screen.set_call_info(number);
    QCOMPARE(label_named(screen, "callNumber")->text(), shown_number);
    QVERIFY(label_named(screen, "callName")->text().isEmpty());
}

void TestCallScreen::timer_text_shown_verbatim_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("minutes and seconds") << "03:07";
    // The screen does no time arithmetic: minutes past 59 are not turned into hours, and text that
    // is no time at all is shown as well.
    QTest::newRow("past an hour") << "60:05";
    QTest::newRow("anything") << "x";
}

void TestCallScreen::timer_text_shown_verbatim() {
    QFETCH(QString, text);
    CallScreen screen;
    screen.set_timer_text(text);
    QCOMPARE(label_named(screen, "callTimer")->text(), text);
}

void TestCallScreen::encryption_badge() {
    CallScreen screen;
    QLabel* badge = srtp_badge_of(screen);
    screen.set_encrypted(true);
    QVERIFY(!badge->isHidden());
    // Repeating the same value must change nothing. A setter that toggled the badge would hide it
    // on this second call.
    screen.set_encrypted(true);
    QVERIFY(!badge->isHidden());
    screen.set_encrypted(false);
    QVERIFY(badge->isHidden());
    screen.set_encrypted(false);
    QVERIFY(badge->isHidden());
}

void TestCallScreen::reset_restores_the_fresh_look() {
    CallScreen screen;
    QPushButton* mute = ctrl_button(screen, QStringLiteral("Mudo"));
    QPushButton* hold = ctrl_button(screen, QStringLiteral("Espera"));
    // From here on, every part of the screen is moved away from its starting state, so whatever
    // reset() forgets shows up in the checks below. A new piece of per-call state belongs both in
    // this setup and in those checks.
    QTest::mouseClick(mute, Qt::LeftButton);
    QTest::mouseClick(hold, Qt::LeftButton);
    screen.set_call_info(QStringLiteral("201"), QStringLiteral("Ana"));
    screen.set_timer_text(QStringLiteral("01:23"));
    screen.set_other_calls({{4, QStringLiteral("305")}, {7, QStringLiteral("410")}});
    screen.set_encrypted(true);
    screen.set_audio_levels(60, 60);
    screen.set_quality(CallScreen::Quality::POOR, QStringLiteral("Perda recebida: 25,0 %"));
    screen.show_muted_notice();
    screen.offer_device(QStringLiteral("Fone USB"));
    QVERIFY(mute->isChecked());
    QVERIFY(hold->isChecked());

    // Created after the clicks above, so the spies record only what reset() itself emits.
    // Releasing two pressed buttons must stay silent, or it would look like the user unmuting and
    // resuming a call.
    Spies spies(screen);
    screen.reset();
    QCOMPARE(spies.fired(), QStringList());

    QVERIFY(!mute->isChecked());
    QVERIFY(!hold->isChecked());
    QCOMPARE(label_named(screen, "callTimer")->text(), QStringLiteral("00:00"));
    QCOMPARE(label_named(screen, "callNumber")->text(), QStringLiteral("—"));
    QVERIFY(label_named(screen, "callName")->text().isEmpty());
    // The row is empty at once, while the buttons themselves go only with the deferred deletes, as
    // with set_other_calls().
    QCOMPARE(held_row_of(screen)->count(), 0);
    run_deferred_deletes();
    QCOMPARE(live_held_buttons(screen), 0);
    QCOMPARE(meter_bar(screen, MIC)->value(), 0);
    QCOMPARE(meter_bar(screen, SPEAKER)->value(), 0);
    QVERIFY(srtp_badge_of(screen)->isHidden());
    QCOMPARE(screen.quality(), CallScreen::Quality::UNKNOWN);
    QVERIFY(label_named(screen, "qualityLamp")->accessibleDescription().isEmpty());
    QVERIFY(label_named(screen, "mutedNotice")->isHidden());
    QVERIFY(screen.findChild<QPushButton*>(QStringLiteral("useDeviceBtn"))->isHidden());

    // The next call starts from released buttons: the first click presses.
    QTest::mouseClick(mute, Qt::LeftButton);
    QCOMPARE(spies.fired(), QStringList{"mute_toggled=1"});
    QCOMPARE(spies.of("mute_toggled").at(0).at(0).toBool(), true);
}

// Supplies main() with a QApplication, which widgets need. The moc include after it is required
// because the Q_OBJECT class is declared in a .cpp file, so its generated code has to be compiled
// here.
QTEST_MAIN(TestCallScreen)
#include "test_call_screen.moc"

void TestCallScreen::quality_lamp_data() {
    // The enum travels as an int, which QtTest can store without registering a new type;
    // quality_lamp() casts it back.
    QTest::addColumn<int>("quality");
    QTest::addColumn<QString>("color");
    QTest::addColumn<QString>("word");
    QTest::newRow("unknown") << int(CallScreen::Quality::UNKNOWN) << "#94a3b8"
                             << "medindo";
    QTest::newRow("good") << int(CallScreen::Quality::GOOD) << "#22c55e"
                          << "boa";
    QTest::newRow("fair") << int(CallScreen::Quality::FAIR) << "#f59e0b"
                          << "regular";
    QTest::newRow("poor") << int(CallScreen::Quality::POOR) << "#ef4444"
                          << "ruim";
}

// The lamp's colour says it at a glance; its figures are in the tool tip and told to screen
// readers, and Tab reaches it so a keyboard user gets at them too.
void TestCallScreen::quality_lamp() {
    QFETCH(int, quality);
    QFETCH(QString, color);
    QFETCH(QString, word);
    CallScreen screen;
    const QString figures = QStringLiteral("Perda recebida: 1,0 %\nCodec: PCMA/8000");
    screen.set_quality(static_cast<CallScreen::Quality>(quality), figures);
    QLabel* lamp = label_named(screen, "qualityLamp");
    QVERIFY(lamp);
    // The match is on literal style text, for example "color: #22c55e" for a good call, so spacing
    // and letter case in the screen's style sheet count.
    QVERIFY2(lamp->styleSheet().contains(QStringLiteral("color: ") + color),
             qPrintable(lamp->styleSheet()));
    QCOMPARE(lamp->accessibleName(), QStringLiteral("Qualidade da chamada: ") + word);
    QCOMPARE(lamp->accessibleDescription(), figures);
    // The tool tip may hold more than the figures, so it is only searched, while the accessible
    // description has to equal them exactly.
    QVERIFY(lamp->toolTip().contains(figures));
    // Focus policies are bit flags. The check passes for any policy that includes Tab, including
    // one that also accepts clicks.
    QVERIFY(lamp->focusPolicy() & Qt::TabFocus);
    QCOMPARE(int(screen.quality()), quality);
}

void TestCallScreen::muted_notice_and_device_offer() {
    CallScreen screen;
    screen.show_muted_notice();
    QLabel* notice = label_named(screen, "mutedNotice");
    QVERIFY(!notice->isHidden());
    QCOMPARE(notice->text(), QStringLiteral("Você está mudo"));

    auto* offer = screen.findChild<QPushButton*>(QStringLiteral("useDeviceBtn"));
    // This signal has its own spy because Spies does not register it.
    QSignalSpy used(&screen, &CallScreen::use_device_requested);
    screen.offer_device(QStringLiteral("Fone USB"));
    QVERIFY(!offer->isHidden());
    // The caller passes only the device name and the screen puts "Usar " in front. The accessible
    // name has to follow along, or a screen reader would announce an earlier device.
    QCOMPARE(offer->text(), QStringLiteral("Usar Fone USB"));
    QCOMPARE(offer->accessibleName(), QStringLiteral("Usar Fone USB"));
    QTest::mouseClick(offer, Qt::LeftButton);
    QCOMPARE(used.count(), 1);
    // A null name withdraws the offer, so the same method both shows and hides the button.
    screen.offer_device(QString());
    QVERIFY(offer->isHidden());
}
