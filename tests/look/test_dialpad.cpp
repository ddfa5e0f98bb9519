/*
 * Checks the dialpad widget from the outside, through its grid layout, its child buttons and
 * labels, and the digit_pressed signal. The tests find a key by row and column, then find the
 * labels inside it by their "class" property, so both the grid positions and those property values
 * are part of what is checked. Two data tables drive the look of each key and the clicks on its
 * parts. Each test function builds its own pad, so no state passes from one case to the next.
 */
#include "app/look/dialpad.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

using nivo::Dialpad;

namespace {

// Gives null when the pad's layout is not a grid, when the cell holds nothing, or when its item is
// not a push button, so a caller can verify the pointer and fail cleanly.
QPushButton* key_at(const Dialpad& pad, int row, int column) {
    auto* grid = qobject_cast<QGridLayout*>(pad.layout());
    if (!grid)
        return nullptr;
    QLayoutItem* item = grid->itemAtPosition(row, column);
    return item ? qobject_cast<QPushButton*>(item->widget()) : nullptr;
}

// Returns the first match, or null if there is none. The null matters to keys(), which uses it to
// prove that a key without letters has no caption at all.
QLabel* label_of_class(const QPushButton& key, const QString& style_class) {
    const auto labels = key.findChildren<QLabel*>();
    for (QLabel* label : labels) {
        if (label->property("class").toString() == style_class)
            return label;
    }
    return nullptr;
}

// Clicks through the window system, so the click is hit-tested like a real one instead of being
// handed straight to `target`.
void click_through_window(QWidget* target, QPoint pos) {
    // windowHandle() is null until the native window exists, so the pad must have been shown
    // before this is called. The position is mapped because the click is delivered in the top
    // window's coordinates.
    QWidget* top = target->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, target->mapTo(top, pos));
}

} // namespace

class TestDialpad : public QObject {
    Q_OBJECT

private slots:
    void grid_layout();
    void keys_data();
    void keys();
    void click_emits_the_key_text_data();
    void click_emits_the_key_text();
    void every_key_click_emits_once_in_order();
};

void TestDialpad::grid_layout() {
    Dialpad pad;
    auto* grid = qobject_cast<QGridLayout*>(pad.layout());
    QVERIFY(grid);
    QCOMPARE(grid->rowCount(), 4);
    QCOMPARE(grid->columnCount(), 3);
    // Twelve items fit the 4 by 3 grid, and the recursive button search below finds the same
    // number, so no button sits outside it.
    QCOMPARE(grid->count(), 12);
    QCOMPARE(pad.findChildren<QPushButton*>().size(), 12);
}

// An empty "letters" value selects the branch in keys() that expects no caption.
void TestDialpad::keys_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("digit");
    QTest::addColumn<QString>("letters");

    QTest::newRow("1") << 0 << 0 << "1"
                       << "";
    QTest::newRow("2") << 0 << 1 << "2"
                       << "ABC";
    QTest::newRow("3") << 0 << 2 << "3"
                       << "DEF";
    QTest::newRow("4") << 1 << 0 << "4"
                       << "GHI";
    QTest::newRow("5") << 1 << 1 << "5"
                       << "JKL";
    QTest::newRow("6") << 1 << 2 << "6"
                       << "MNO";
    QTest::newRow("7") << 2 << 0 << "7"
                       << "PQRS";
    QTest::newRow("8") << 2 << 1 << "8"
                       << "TUV";
    QTest::newRow("9") << 2 << 2 << "9"
                       << "WXYZ";
    QTest::newRow("*") << 3 << 0 << "*"
                       << "";
    QTest::newRow("0") << 3 << 1 << "0"
                       << "+";
    QTest::newRow("#") << 3 << 2 << "#"
                       << "";
}

void TestDialpad::keys() {
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(QString, digit);
    QFETCH(QString, letters);

    Dialpad pad;
    QPushButton* key = key_at(pad, row, column);
    QVERIFY(key);
    // The visible digit comes from a child label, so the button's own text stays empty and the
    // accessible name has to carry the digit.
    QVERIFY(key->text().isEmpty());
    QCOMPARE(key->accessibleName(), digit); // what a screen reader says of the key
    QCOMPARE(key->property("class").toString(), QStringLiteral("key"));
    QCOMPARE(key->minimumHeight(), 48);

    auto* box = qobject_cast<QVBoxLayout*>(key->layout());
    QVERIFY(box);

    QLabel* digit_label = label_of_class(*key, QStringLiteral("keyDigit"));
    QVERIFY(digit_label);
    QCOMPARE(digit_label->text(), digit);
    QCOMPARE(digit_label->alignment(), Qt::AlignCenter);
    // Hit-testing skips a widget with this attribute. The childAt() check in
    // click_emits_the_key_text() depends on it for both labels.
    QVERIFY(digit_label->testAttribute(Qt::WA_TransparentForMouseEvents));
    QCOMPARE(box->itemAt(0)->widget(), digit_label);

    QLabel* caption = label_of_class(*key, QStringLiteral("keySub"));
    if (letters.isEmpty()) {
        // A lone label, centred by the box, and no empty caption taking room below it.
        QVERIFY(!caption);
        QCOMPARE(box->count(), 1);
        QCOMPARE(key->findChildren<QLabel*>().size(), 1);
    } else {
        QVERIFY(caption);
        QCOMPARE(caption->text(), letters);
        QCOMPARE(caption->alignment(), Qt::AlignCenter);
        QVERIFY(caption->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(box->count(), 2);
        // Index 1 of a vertical box puts the letters below the digit, which was checked at index
        // 0.
        QCOMPARE(box->itemAt(1)->widget(), caption);
    }
}

void TestDialpad::click_emits_the_key_text_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("part");
    QTest::addColumn<QString>("expected");

    const char* digits[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"};
    // The digits are listed row by row, so the index gives the cell: i = 10 is row 3, column 1,
    // the "0" key.
    for (int i = 0; i < 12; ++i) {
        QTest::addRow("%s on key", digits[i]) << i / 3 << i % 3 << "key" << digits[i];
        QTest::addRow("%s on digit", digits[i]) << i / 3 << i % 3 << "keyDigit" << digits[i];
    }
    // The "+" caption is only printed: the key still sends "0".
    QTest::newRow("0 on its + caption") << 3 << 1 << "keySub"
                                        << "0";
    QTest::newRow("5 on its caption") << 1 << 1 << "keySub"
                                      << "5";
    QTest::newRow("9 on its caption") << 2 << 2 << "keySub"
                                      << "9";
}

// Aims at the centre of the key or of one of its labels, and expects the key's digit wherever the
// click lands.
void TestDialpad::click_emits_the_key_text() {
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(QString, part);
    QFETCH(QString, expected);

    Dialpad pad;
    pad.resize(270, 250);
    // Showing the pad lays out its children and creates the native window. Both are needed before
    // positions can be mapped and the click sent through that window.
    pad.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pad));

    QPushButton* key = key_at(pad, row, column);
    QVERIFY(key);
    QWidget* target = key;
    // "key" stands for the button itself; any other value is the class of a label to look up
    // inside it.
    if (part != QLatin1String("key")) {
        target = label_of_class(*key, part);
        QVERIFY(target);
    }
    // The key itself is what sits under the pointer, labels or not: that is what gives the
    // whole key its hover look.
    QCOMPARE(pad.childAt(target->mapTo(&pad, target->rect().center())), key);

    QSignalSpy spy(&pad, &Dialpad::digit_pressed);
    click_through_window(target, target->rect().center());
    // Exactly one signal per click, so a press handled by both label and key would fail here.
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), expected);
}

// The pad is never shown, so these clicks go directly to each button and test the signal wiring
// and its order, not hit-testing.
void TestDialpad::every_key_click_emits_once_in_order() {
    Dialpad pad;
    QSignalSpy spy(&pad, &Dialpad::digit_pressed);
    for (int i = 0; i < 12; ++i)
        QTest::mouseClick(key_at(pad, i / 3, i % 3), Qt::LeftButton);
    // And a key pressed twice sends its digit twice: the pad keeps no state.
    QTest::mouseClick(key_at(pad, 0, 0), Qt::LeftButton);

    QStringList got;
    for (const auto& args : spy)
        got << args.at(0).toString();
    // Thirteen entries: the twelve keys in grid order, then the repeated "1".
    QCOMPARE(got, QStringList({"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#", "1"}));
}

QTEST_MAIN(TestDialpad)
#include "test_dialpad.moc"
