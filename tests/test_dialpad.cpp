#include "app/ui/dialpad.h"
#include "app/ui/style.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

using nivo::DialKey;
using nivo::Dialpad;

namespace {

DialKey* key_at(const Dialpad& pad, int row, int column) {
    auto* grid = qobject_cast<QGridLayout*>(pad.layout());
    if (!grid)
        return nullptr;
    QLayoutItem* item = grid->itemAtPosition(row, column);
    return item ? qobject_cast<DialKey*>(item->widget()) : nullptr;
}

// Clicks through the window system, so the click is hit-tested like a real one instead of being
// handed straight to `target`.
void click_through_window(QWidget* target, QPoint pos) {
    QWidget* top = target->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, target->mapTo(top, pos));
}

// A key as the style sheet describes it: a button holding, in a box without margins or spacing,
// a centred digit label and, when there are letters, a centred caption label below it, both
// letting the mouse through to the button.
QPushButton* labelled_key(const QString& digit, const QString& letters) {
    auto* button = new QPushButton;
    button->setProperty("class", QStringLiteral("key"));
    auto* box = new QVBoxLayout(button);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    for (const auto& [text, klass] : {std::pair{digit, "keyDigit"}, std::pair{letters, "keySub"}}) {
        if (text.isEmpty())
            continue;
        auto* label = new QLabel(text);
        label->setProperty("class", QString::fromLatin1(klass));
        label->setAlignment(Qt::AlignCenter);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        box->addWidget(label);
    }
    return button;
}

void set_text_px(int px) {
    QFont font = QApplication::font();
    font.setPixelSize(px);
    QApplication::setFont(font);
}

} // namespace

class TestDialpad : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { QApplication::setFont(QFont()); }
    void grid_layout();
    void keys_data();
    void keys();
    void key_looks_as_the_sheet_draws_labels_data();
    void key_looks_as_the_sheet_draws_labels();
    void click_emits_the_key_text_data();
    void click_emits_the_key_text();
    void every_key_click_emits_once_in_order();
};

void TestDialpad::grid_layout() {
    Dialpad pad;
    auto* grid = qobject_cast<QGridLayout*>(pad.layout());
    QVERIFY(grid);
    QCOMPARE(grid->spacing(), 7);
    QCOMPARE(grid->rowCount(), 4);
    QCOMPARE(grid->columnCount(), 3);
    QCOMPARE(grid->count(), 12);
    QCOMPARE(pad.findChildren<QPushButton*>().size(), 12);
    QCOMPARE(pad.findChildren<DialKey*>().size(), 12);
}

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
    pad.resize(270, 250);
    pad.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pad));
    DialKey* key = key_at(pad, row, column);
    QVERIFY(key);
    QCOMPARE(key->digit(), digit);
    QCOMPARE(key->letters(), letters);
    // The button has no text of its own: what it shows is painted, and named for screen
    // readers, who hear the digit and are told the letters.
    QVERIFY(key->text().isEmpty());
    QCOMPARE(key->accessibleName(), digit);
    QCOMPARE(key->accessibleDescription(), letters);
    QCOMPARE(key->property("class").toString(), QStringLiteral("key"));
    QCOMPARE(key->minimumHeight(), 48);
    QCOMPARE(key->focusPolicy(), Qt::NoFocus);
    // One widget, nothing inside it that could take a click or a hover from it.
    QVERIFY(key->findChildren<QWidget*>().isEmpty());

    const QRect digit_area = key->digit_area();
    const QRect caption_area = key->caption_area();
    if (letters.isEmpty()) {
        // A lone digit, centred on the whole key, and no empty caption taking room below it.
        QCOMPARE(digit_area, key->rect());
        QVERIFY(caption_area.isEmpty());
    } else {
        // The digit above, the caption below, each the key's full width, the two covering it.
        QCOMPARE(digit_area.top(), 0);
        QCOMPARE(caption_area.top(), digit_area.bottom() + 1);
        QCOMPARE(caption_area.bottom(), key->rect().bottom());
        QCOMPARE(digit_area.width(), key->width());
        QCOMPARE(caption_area.width(), key->width());
        QVERIFY(digit_area.height() >= QFontMetrics(key->digit_font()).height());
        QVERIFY(caption_area.height() >= QFontMetrics(key->caption_font()).height());
    }
}

void TestDialpad::key_looks_as_the_sheet_draws_labels_data() {
    QTest::addColumn<int>("text_px");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("digit");
    QTest::addColumn<QString>("letters");
    QTest::addColumn<bool>("hovered");

    // The usual text size and larger desktop texts, at the sizes the pads give their keys and
    // at an odd height, where one half of the key is a pixel taller than the other.
    const struct {
        int text_px;
        QSize size;
    } scenes[] = {{13, {80, 48}}, {13, {80, 49}}, {17, {110, 52}}, {20, {134, 61}}};
    for (const auto& scene : scenes) {
        for (const auto& [digit, letters] :
             {std::pair{"1", ""}, std::pair{"5", "JKL"}, std::pair{"7", "PQRS"},
              std::pair{"0", "+"}, std::pair{"#", ""}}) {
            for (const bool hovered : {false, true})
                QTest::addRow("%dpx %dx%d %s%s", scene.text_px, scene.size.width(),
                              scene.size.height(), digit, hovered ? " hovered" : "")
                    << scene.text_px << scene.size << QString::fromLatin1(digit)
                    << QString::fromLatin1(letters) << hovered;
        }
    }
}

// What a key shows is what the sheet's digit and caption rules make of two labels in it, to
// the pixel, at rest and under the mouse, at any text size.
void TestDialpad::key_looks_as_the_sheet_draws_labels() {
    QFETCH(int, text_px);
    QFETCH(QSize, size);
    QFETCH(QString, digit);
    QFETCH(QString, letters);
    QFETCH(bool, hovered);

    set_text_px(text_px);
    QWidget window;
    window.setStyleSheet(nivo::scaled_sheet(nivo::app_stylesheet()));
    // The keys side by side, above an empty strip for the mouse to rest on.
    auto* column = new QVBoxLayout(&window);
    auto* row = new QHBoxLayout;
    column->addLayout(row);
    column->addSpacing(40);
    QPushButton* reference = labelled_key(digit, letters);
    auto* key = new DialKey(digit, letters);
    for (QPushButton* button : {reference, static_cast<QPushButton*>(key)}) {
        button->setFixedSize(size);
        row->addWidget(button);
    }
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const auto shot = [&](QPushButton* button) {
        // Over the key, and off it again onto the empty strip when it is to be at rest.
        QTest::mouseMove(button, button->rect().center());
        if (!hovered)
            QTest::mouseMove(&window, QPoint(window.width() / 2, window.height() - 10));
        QCoreApplication::processEvents();
        return std::pair{button->underMouse(),
                         button->grab().toImage().convertToFormat(QImage::Format_ARGB32)};
    };
    const auto [reference_hovered, expected] = shot(reference);
    const auto [key_hovered, got] = shot(key);
    QCOMPARE(reference_hovered, hovered);
    QCOMPARE(key_hovered, hovered);
    QCOMPARE(got.size(), expected.size());
    // Both are really drawn: the labels' own pixels stand out from the key's ground.
    const QColor ground = expected.pixelColor(size.width() / 2, 1);
    const auto inked = [&](const QRect& area) {
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                count += expected.pixelColor(x, y) != ground;
        return count;
    };
    QVERIFY(inked(key->digit_area()) > 0);
    if (!letters.isEmpty())
        QVERIFY(inked(key->caption_area()) > 0);
    for (int y = 0; y < got.height(); ++y)
        for (int x = 0; x < got.width(); ++x)
            if (got.pixel(x, y) != expected.pixel(x, y))
                QFAIL(qPrintable(QStringLiteral("(%1, %2): %3, labels show %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(got.pixelColor(x, y).name(QColor::HexArgb),
                                          expected.pixelColor(x, y).name(QColor::HexArgb))));
}

void TestDialpad::click_emits_the_key_text_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("part");
    QTest::addColumn<QString>("expected");

    const char* digits[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"};
    for (int i = 0; i < 12; ++i) {
        QTest::addRow("%s on key", digits[i]) << i / 3 << i % 3 << "key" << digits[i];
        QTest::addRow("%s on digit", digits[i]) << i / 3 << i % 3 << "digit" << digits[i];
    }
    // The "+" caption is only printed: the key still sends "0".
    QTest::newRow("0 on its + caption") << 3 << 1 << "caption"
                                        << "0";
    QTest::newRow("5 on its caption") << 1 << 1 << "caption"
                                      << "5";
    QTest::newRow("9 on its caption") << 2 << 2 << "caption"
                                      << "9";
}

void TestDialpad::click_emits_the_key_text() {
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(QString, part);
    QFETCH(QString, expected);

    Dialpad pad;
    pad.resize(270, 250);
    pad.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pad));

    DialKey* key = key_at(pad, row, column);
    QVERIFY(key);
    const QRect area = part == QLatin1String("digit")     ? key->digit_area()
                       : part == QLatin1String("caption") ? key->caption_area()
                                                          : key->rect();
    QVERIFY(!area.isEmpty());
    // The key itself is what sits under the pointer, on its digit and caption too: that is what
    // gives the whole key its hover look.
    QCOMPARE(pad.childAt(key->mapTo(&pad, area.center())), key);

    QSignalSpy spy(&pad, &Dialpad::digit_pressed);
    click_through_window(key, area.center());
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), expected);
}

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
    QCOMPARE(got, QStringList({"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#", "1"}));
}

QTEST_MAIN(TestDialpad)
#include "test_dialpad.moc"
