/*
 * Checks IncomingScreen: where its labels and buttons sit, how caller details are shown, and that
 * a press on a button emits its signal. Labels and buttons are found by object name, so those
 * names are part of what the tests fix. The layout is checked twice, once by the structure of the
 * layout tree and once by pixel positions after the screen has been shown at a fixed size. Signals
 * are counted with spies created before the first press, and each test works on a fresh screen.
 */
#include "app/screens/incoming_screen.h"

#include "support/screen_checks.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

using nivo::IncomingScreen;

namespace {

// Searches only for a QLabel, so a widget of another type under that name gives null too;
// layout_and_widgets checks for null before it uses the labels.
QLabel* label_named(const IncomingScreen& screen, const char* name) {
    return screen.findChild<QLabel*>(QLatin1String(name));
}

QPushButton* button_named(const IncomingScreen& screen, const char* name) {
    return screen.findChild<QPushButton*>(QLatin1String(name));
}

} // namespace

class TestIncomingScreen : public QObject {
    Q_OBJECT

private slots:
    void layout_and_widgets();
    void call_info_data();
    void call_info();
    void each_press_emits_once_data();
    void each_press_emits_once();
    void buttons_side_by_side_at_the_bottom();
};

void TestIncomingScreen::layout_and_widgets() {
    IncomingScreen screen;
    // As the window shows it: nothing the user should read is cut.
    nivo::test::lay_out(screen);
    QVERIFY2(nivo::test::cut_off(screen).isEmpty(),
             qPrintable(nivo::test::cut_off(screen).join('\n')));
    auto* layout = qobject_cast<QVBoxLayout*>(screen.layout());
    QVERIFY(layout);
    QCOMPARE(layout->count(), 6);

    QLabel* caption = label_named(screen, "incomingLabel");
    QLabel* number = label_named(screen, "incomingNumber");
    QLabel* name = label_named(screen, "incomingName");
    QVERIFY(caption && number && name);
    QCOMPARE(caption->text(), QStringLiteral("CHAMADA RECEBIDA"));
    QCOMPARE(number->text(), QStringLiteral("—"));
    QVERIFY(name->text().isEmpty());
    for (QLabel* label : {caption, number, name})
        QCOMPARE(label->alignment(), Qt::AlignCenter);

    // Stretch, caption, number, name, stretch, the two buttons.
    QVERIFY(layout->itemAt(0)->spacerItem());
    QCOMPARE(layout->itemAt(1)->widget(), caption);
    QCOMPARE(layout->itemAt(2)->widget(), number);
    QCOMPARE(layout->itemAt(3)->widget(), name);
    QVERIFY(layout->itemAt(4)->spacerItem());
    // Equal stretch factors share the spare height evenly and so centre the three labels; the
    // pixel test measures the outcome.
    QCOMPARE(layout->stretch(0), layout->stretch(4));

    auto* actions = qobject_cast<QGridLayout*>(layout->itemAt(5)->layout());
    QVERIFY(actions);
    QPushButton* reject = button_named(screen, "rejectBtn");
    QPushButton* accept = button_named(screen, "acceptBtn");
    QVERIFY(reject && accept);
    QCOMPARE(actions->itemAtPosition(0, 0)->widget(), reject);
    QCOMPARE(actions->itemAtPosition(0, 1)->widget(), accept);
    QCOMPARE(reject->text(), QStringLiteral("\U0001F4F5"));
    QCOMPARE(accept->text(), QStringLiteral("\U0001F4DE"));
    QCOMPARE(reject->minimumHeight(), 48);
    QCOMPARE(accept->minimumHeight(), 48);
}

// An empty number is replaced by a dash and is not filled in from the name: "Recepção" alone shows
// a dash with the name below it. An empty name stays empty, and spaces as in " João " are kept.
void TestIncomingScreen::call_info_data() {
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("name");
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
    QTest::newRow("shown verbatim") << "+55 48 3333"
                                    << " João "
                                    << "+55 48 3333";
}

void TestIncomingScreen::call_info() {
    QFETCH(QString, number);
    QFETCH(QString, name);
    QFETCH(QString, shown_number);

    IncomingScreen screen;
    // Earlier details go in first, so the rows with an empty number or name prove that old text is
    // overwritten and not just absent.
    screen.set_call_info(QStringLiteral("999"), QStringLiteral("Antes"));
    screen.set_call_info(number, name);
    QCOMPARE(label_named(screen, "incomingNumber")->text(), shown_number);
    QCOMPARE(label_named(screen, "incomingName")->text(), name);

    // The name defaults to none, so an earlier caller's name does not linger.
    screen.set_call_info(number);
    QCOMPARE(label_named(screen, "incomingNumber")->text(), shown_number);
    QVERIFY(label_named(screen, "incomingName")->text().isEmpty());
}

void TestIncomingScreen::each_press_emits_once_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("answer");
    // The flag says which of the two counters must rise; the other must stay at zero.
    QTest::newRow("answer") << "acceptBtn" << true;
    QTest::newRow("reject") << "rejectBtn" << false;
}

void TestIncomingScreen::each_press_emits_once() {
    QFETCH(QString, button);
    QFETCH(bool, answer);

    IncomingScreen screen;
    screen.set_call_info(QStringLiteral("201"), QStringLiteral("Ana"));
    QSignalSpy accepted(&screen, &IncomingScreen::accepted);
    QSignalSpy rejected(&screen, &IncomingScreen::rejected);
    // The temporary that qPrintable makes lives until the full expression ends, so the name is
    // valid for the whole lookup.
    QPushButton* pressed = button_named(screen, qPrintable(button));

    QTest::mouseClick(pressed, Qt::LeftButton);
    QCOMPARE(accepted.size(), answer ? 1 : 0);
    QCOMPARE(rejected.size(), answer ? 0 : 1);

    // The screen itself stays as it was and keeps taking presses.
    QVERIFY(pressed->isEnabled());
    QVERIFY(button_named(screen, "acceptBtn")->isEnabled());
    QVERIFY(button_named(screen, "rejectBtn")->isEnabled());
    QCOMPARE(label_named(screen, "incomingNumber")->text(), QStringLiteral("201"));
    QCOMPARE(label_named(screen, "incomingName")->text(), QStringLiteral("Ana"));

    // A second press has to count as well, which a screen that disarmed itself after one answer
    // would fail.
    QTest::mouseClick(pressed, Qt::LeftButton);
    QCOMPARE(accepted.size(), answer ? 2 : 0);
    QCOMPARE(rejected.size(), answer ? 0 : 2);
}

void TestIncomingScreen::buttons_side_by_side_at_the_bottom() {
    IncomingScreen screen;
    screen.set_call_info(QStringLiteral("201"), QStringLiteral("Ana"));
    screen.resize(300, 425);
    screen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&screen));

    const QRect reject = button_named(screen, "rejectBtn")->geometry();
    const QRect accept = button_named(screen, "acceptBtn")->geometry();
    QCOMPARE(reject.top(), accept.top());
    QCOMPARE(reject.height(), accept.height());
    QVERIFY(reject.right() < accept.left());
    // QRect::right() is the last pixel inside, one less than left plus width, hence the extra 1.
    // At width 300 with margins of 14 and a gap of 10, each button gets (300 - 28 - 10) / 2 = 131
    // pixels: reject covers 14 to 144, accept 155 to 285, and 155 - 144 - 1 = 10.
    QCOMPARE(accept.left() - reject.right() - 1, 10);
    QCOMPARE(reject.left(), 14);
    QCOMPARE(accept.right(), screen.width() - 1 - 14);
    QCOMPARE(reject.width(), accept.width());
    QCOMPARE(reject.bottom(), screen.height() - 1 - 20);

    // Caption, number and name stand as one block in the middle of the room above.
    const QRect caption = label_named(screen, "incomingLabel")->geometry();
    const QRect number = label_named(screen, "incomingNumber")->geometry();
    const QRect name = label_named(screen, "incomingName")->geometry();
    // bottom() is also the last pixel inside, so adding 1 gives the first free row and 14 more the
    // spacing.
    QCOMPARE(number.top(), caption.bottom() + 1 + 14);
    QCOMPARE(name.top(), number.bottom() + 1 + 14);
    QLayout* layout = screen.layout();
    const QRect top_stretch = layout->itemAt(0)->geometry();
    const QRect bottom_stretch = layout->itemAt(4)->geometry();
    // An odd number of spare pixels cannot be split evenly, so a difference of one is allowed.
    QVERIFY2(
        qAbs(top_stretch.height() - bottom_stretch.height()) <= 1,
        qPrintable(
            QStringLiteral("%1 vs %2").arg(top_stretch.height()).arg(bottom_stretch.height())));
    // Guards against both stretches being squeezed to nothing, which would pass the equality check
    // above.
    QVERIFY(top_stretch.height() > 40);
    QVERIFY(top_stretch.bottom() < caption.top());
    QVERIFY(bottom_stretch.top() > name.bottom());
    QVERIFY(bottom_stretch.bottom() < reject.top());
}

QTEST_MAIN(TestIncomingScreen)
#include "test_incoming_screen.moc"
