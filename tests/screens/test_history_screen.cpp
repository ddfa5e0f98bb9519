/*
 * Checks HistoryScreen from outside: its layout, the rows built from HistoryRecord values, the
 * signals of its buttons and rows, and the two text formatters. The helpers at the top read the
 * list back through its layout, so tests see rows in screen order, and then take a row apart into
 * its labels. Tests change the rows through set_records, which replaces the whole list; what it
 * takes off may be deleted later, so tests that depend on the deletion run flush_deletes first. A
 * main of its own selects the platform plugin before the application object exists.
 */
#include "app/screens/history_screen.h"

#include <QApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

using nivo::HistoryRecord;
using nivo::HistoryScreen;

namespace {

// The default timestamp is worked out anew at each call, so a record made without one counts as a
// call of today.
HistoryRecord record(const QString& number, const QString& name, const QString& direction,
                     int duration, qint64 timestamp = QDateTime::currentSecsSinceEpoch()) {
    HistoryRecord r;
    r.number = number;
    r.name = name;
    r.direction = direction;
    r.duration = duration;
    r.timestamp = timestamp;
    return r;
}

// Reads date and time in the machine's local zone, the zone the expected texts are written in, so
// the tables need no fixed time zone.
qint64 local_epoch(const QDate& date, const QTime& time) {
    return QDateTime(date, time).toSecsSinceEpoch();
}

QVBoxLayout* list_layout(HistoryScreen& screen) {
    auto* scroll = screen.findChild<QScrollArea*>();
    Q_ASSERT(scroll && scroll->widget());
    return qobject_cast<QVBoxLayout*>(scroll->widget()->layout());
}

// The widgets of the list in their order on screen; the list must end in its stretch.
QList<QWidget*> list_widgets(HistoryScreen& screen) {
    QList<QWidget*> widgets;
    QVBoxLayout* list = list_layout(screen);
    for (int i = 0; i < list->count(); ++i) {
        // A stretch has no widget and is skipped, so the size of the result counts only rows and
        // the empty text.
        if (QWidget* w = list->itemAt(i)->widget())
            widgets << w;
    }
    return widgets;
}

bool ends_in_stretch(HistoryScreen& screen) {
    QVBoxLayout* list = list_layout(screen);
    return list->count() > 0 && list->itemAt(list->count() - 1)->spacerItem() != nullptr;
}

// Going through the layout leaves out rows already taken off the list but not yet deleted, and the
// object name leaves out the empty text.
QList<QWidget*> rows_of(HistoryScreen& screen) {
    QList<QWidget*> rows;
    for (QWidget* w : list_widgets(screen)) {
        if (w->objectName() == QLatin1String("historyItem"))
            rows << w;
    }
    return rows;
}

// Walks nested layouts depth first and appends as it goes. In a history row this yields the arrow,
// then the name and detail from the inner column, then the time; the spacer has neither widget nor
// layout and adds nothing. Tests address labels by these positions, 0 to 3.
void collect_labels(QLayout* layout, QList<QLabel*>& out) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (auto* label = qobject_cast<QLabel*>(item->widget()))
            out << label;
        else if (item->layout())
            collect_labels(item->layout(), out);
    }
}

// Arrow, name, detail and time, in layout order.
QList<QLabel*> labels_of(QWidget* row) {
    QList<QLabel*> labels;
    collect_labels(row->layout(), labels);
    return labels;
}

// Searches by text among all descendants, so it finds the label even while it is hidden, which the
// error test needs, and returns null once the label is gone.
QLabel* empty_label(HistoryScreen& screen) {
    for (auto* label : screen.findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("Nenhuma chamada recente."))
            return label;
    }
    return nullptr;
}

// deleteLater takes effect only when an event loop gets to it, and these tests run without one of
// their own, so the pending deletions are delivered by hand. The null receiver means every object.
void flush_deletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

class TestHistoryScreen : public QObject {
    Q_OBJECT

private slots:
    void header_and_list_layout();
    void empty_history_shows_only_the_empty_text();
    void refilling_replaces_rows_and_empty_text();
    void error_line_keeps_rows_and_hides_the_empty_text();
    void rows_keep_the_given_order();
    void row_contents_data();
    void row_contents();
    void row_look();
    void any_press_on_a_row_redials_its_number_data();
    void any_press_on_a_row_redials_its_number();
    void header_buttons_emit_their_signals();
    void refill_from_a_row_click_is_safe();
    void row_time_uses_today_at_filling();
    void format_duration_data();
    void format_duration();
    void format_timestamp_data();
    void format_timestamp();
};

void TestHistoryScreen::header_and_list_layout() {
    HistoryScreen screen;
    auto* outer = qobject_cast<QVBoxLayout*>(screen.layout());
    QVERIFY(outer);

    auto* header = qobject_cast<QHBoxLayout*>(outer->itemAt(0)->layout());
    QVERIFY(header);
    QCOMPARE(header->count(), 4);
    auto* back = qobject_cast<QPushButton*>(header->itemAt(0)->widget());
    auto* title = qobject_cast<QLabel*>(header->itemAt(1)->widget());
    QVERIFY(header->itemAt(2)->spacerItem());
    auto* bin = qobject_cast<QPushButton*>(header->itemAt(3)->widget());
    QVERIFY(back && title && bin);
    QCOMPARE(back->text(), QStringLiteral("‹"));
    QCOMPARE(back->objectName(), QStringLiteral("backBtn"));
    QCOMPARE(title->text(), QStringLiteral("Recentes"));
    QCOMPARE(title->objectName(), QStringLiteral("keypadTitle"));
    QCOMPARE(bin->text(), QStringLiteral("🗑"));
    // Both header buttons carry the same object name, so a lookup by name cannot tell them apart;
    // header_buttons_emit_their_signals goes by their text instead.
    QCOMPARE(bin->objectName(), QStringLiteral("backBtn"));

    auto* scroll = qobject_cast<QScrollArea*>(outer->itemAt(1)->widget());
    QVERIFY(scroll);
    QCOMPARE(scroll->frameShape(), QFrame::NoFrame);
    QVERIFY(scroll->widgetResizable());
    QVERIFY(ends_in_stretch(screen));
}

void TestHistoryScreen::empty_history_shows_only_the_empty_text() {
    HistoryScreen screen;
    screen.set_records({});

    const auto widgets = list_widgets(screen);
    QCOMPARE(widgets.size(), 1);
    auto* label = qobject_cast<QLabel*>(widgets.first());
    QVERIFY(label);
    QCOMPARE(label->text(), QStringLiteral("Nenhuma chamada recente."));
    QCOMPARE(label->styleSheet(), QStringLiteral("color: #aaa; font-size: 13px;"));
    QVERIFY(ends_in_stretch(screen));
}

void TestHistoryScreen::refilling_replaces_rows_and_empty_text() {
    HistoryScreen screen;
    screen.set_records({});
    // QPointer turns null by itself when the object is destroyed, which lets the end of the test
    // see whether old widgets were really deleted.
    QPointer<QLabel> empty = empty_label(screen);
    QVERIFY(empty);

    screen.set_records({record("1001", "Ana", "incoming", 5), record("1002", "", "missed", 0)});
    // No deletions have been flushed yet, so the old label has to be out of the screen's children
    // as soon as set_records returns.
    QVERIFY(!empty_label(screen));
    QCOMPARE(rows_of(screen).size(), 2);
    QCOMPARE(list_widgets(screen).size(), 2);
    QPointer<QWidget> old_row = rows_of(screen).first();

    screen.set_records({record("2001", "", "outgoing", 1)});
    QCOMPARE(rows_of(screen).size(), 1);
    // This looks through the widget tree and not the layout, so a replaced row that was only taken
    // out of the layout would still be found.
    QCOMPARE(screen.findChildren<QWidget*>(QStringLiteral("historyItem")).size(), 1);
    QCOMPARE(labels_of(rows_of(screen).first()).value(1)->text(), QStringLiteral("2001"));

    screen.set_records({});
    QVERIFY(rows_of(screen).isEmpty());
    QVERIFY(screen.findChildren<QWidget*>(QStringLiteral("historyItem")).isEmpty());
    QVERIFY(empty_label(screen));
    QCOMPARE(list_widgets(screen).size(), 1);
    QVERIFY(ends_in_stretch(screen));

    // What was taken off the list does not linger.
    flush_deletes();
    QVERIFY(!empty);
    QVERIFY(!old_row);
}

void TestHistoryScreen::error_line_keeps_rows_and_hides_the_empty_text() {
    HistoryScreen screen;
    auto* line = screen.findChild<QLabel*>(QStringLiteral("historyError"));
    QVERIFY(line);
    // The screen is never shown in this test, so isVisible would be false for everything; isHidden
    // tells whether the label itself was hidden.
    QVERIFY(line->isHidden());
    QCOMPARE(line->textFormat(), Qt::PlainText);
    // Below the list.
    QCOMPARE(qobject_cast<QVBoxLayout*>(screen.layout())->itemAt(2)->widget(), line);

    // A failed read: no rows, and no claim that there are none.
    screen.set_records({});
    // show_error has to come after set_records, because set_records wipes an earlier error, as the
    // next block checks.
    screen.show_error(QStringLiteral("Não foi possível ler o histórico."));
    QVERIFY(!line->isHidden());
    QCOMPARE(screen.error_text(), QStringLiteral("Não foi possível ler o histórico."));
    QVERIFY(empty_label(screen)->isHidden());

    // A failed clear: the rows stay with the error under them.
    screen.set_records({record("1001", "Ana", "incoming", 5)});
    QCOMPARE(screen.error_text(), QString());
    QVERIFY(line->isHidden());
    screen.show_error(QStringLiteral("Não foi possível limpar o histórico."));
    QCOMPARE(rows_of(screen).size(), 1);
    QCOMPARE(screen.error_text(), QStringLiteral("Não foi possível limpar o histórico."));
}

void TestHistoryScreen::rows_keep_the_given_order() {
    HistoryScreen screen;
    // Neither the numbers 3, 1, 2 nor the names are in sorted order, so a screen that sorted by
    // either would be caught.
    screen.set_records({record("3", "Três", "incoming", 1), record("1", "Um", "outgoing", 2),
                        record("2", "Dois", "missed", 3)});
    QStringList names;
    for (QWidget* row : rows_of(screen))
        names << labels_of(row).value(1)->text();
    QCOMPARE(names, QStringList({"Três", "Um", "Dois"}));
    QVERIFY(ends_in_stretch(screen));
}

void TestHistoryScreen::row_contents_data() {
    QTest::addColumn<HistoryRecord>("rec");
    QTest::addColumn<QString>("arrow");
    QTest::addColumn<QString>("color");
    QTest::addColumn<QString>("first_line");
    QTest::addColumn<QString>("detail");

    // 75 seconds is 1 minute and 15 seconds, shown as 01:15. There is no hour field, so 3600
    // seconds in the next row gives 60:00.
    QTest::newRow("outgoing") << record("1001", "Ana", "outgoing", 75) << "↗"
                              << "#22c55e"
                              << "Ana"
                              << "Sainte · 01:15";
    QTest::newRow("incoming") << record("1002", "Bruno", "incoming", 3600) << "↙"
                              << "#3b82f6"
                              << "Bruno"
                              << "Recebida · 60:00";
    QTest::newRow("missed") << record("1003", "Carla", "missed", 0) << "↙"
                            << "#ef4444"
                            << "Carla"
                            << "Perdida · 00:00";
    // A direction the screen does not know falls back to the arrow and colour of an incoming call.
    // The word before the separator is empty, but the separator stays, hence the leading space.
    QTest::newRow("unknown direction") << record("1004", "Davi", "transferred", 75) << "↙"
                                       << "#3b82f6"
                                       << "Davi"
                                       << " · 01:15";
    QTest::newRow("empty name shows number") << record("1005", "", "incoming", 9) << "↙"
                                             << "#3b82f6"
                                             << "1005"
                                             << "Recebida · 00:09";
    QTest::newRow("negative duration") << record("1006", "Eva", "outgoing", -30) << "↗"
                                       << "#22c55e"
                                       << "Eva"
                                       << "Sainte · 00:00";
}

void TestHistoryScreen::row_contents() {
    QFETCH(HistoryRecord, rec);
    QFETCH(QString, arrow);
    QFETCH(QString, color);
    QFETCH(QString, first_line);
    QFETCH(QString, detail);

    HistoryScreen screen;
    screen.set_records({rec});
    const auto rows = rows_of(screen);
    QCOMPARE(rows.size(), 1);
    const auto labels = labels_of(rows.first());
    QCOMPARE(labels.size(), 4);

    QCOMPARE(labels[0]->text(), arrow);
    QCOMPARE(labels[0]->styleSheet(),
             QStringLiteral("color: %1; font-size: 18px; font-weight: 700;").arg(color));
    QCOMPARE(labels[1]->text(), first_line);
    QCOMPARE(labels[1]->styleSheet(), QStringLiteral("font-size: 14px; font-weight: 500;"));
    QCOMPARE(labels[2]->text(), detail);
    QCOMPARE(labels[2]->styleSheet(), QStringLiteral("font-size: 12px; color: #888;"));
    // The expected text comes from the formatter itself, so this only proves that the row passes
    // on its own timestamp; the formats are pinned down in format_timestamp.
    QCOMPARE(labels[3]->text(), nivo::_format_timestamp(rec.timestamp));
    QCOMPARE(labels[3]->styleSheet(), QStringLiteral("font-size: 12px; color: #aaa;"));
}

void TestHistoryScreen::row_look() {
    HistoryScreen screen;
    screen.set_records({record("1001", "Ana", "outgoing", 75)});
    QWidget* row = rows_of(screen).value(0);
    QVERIFY(row);
    QVERIFY(!qobject_cast<QAbstractButton*>(row));
    // A plain QWidget subclass paints a style sheet background only with this attribute, and
    // WA_Hover makes it repaint when the mouse enters or leaves.
    QVERIFY(row->testAttribute(Qt::WA_StyledBackground));
    QVERIFY(row->testAttribute(Qt::WA_Hover));
    QCOMPARE(row->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(row->minimumHeight(), 48);

    auto* layout = qobject_cast<QHBoxLayout*>(row->layout());
    QVERIFY(layout);
    QCOMPARE(layout->count(), 4);
    auto* arrow = qobject_cast<QLabel*>(layout->itemAt(0)->widget());
    QVERIFY(arrow);
    // Equal minimum and maximum fix the arrow column at 22 pixels, so names start at the same x in
    // every row whatever the arrow glyph measures.
    QCOMPARE(arrow->minimumWidth(), 22);
    QCOMPARE(arrow->maximumWidth(), 22);
    auto* text = qobject_cast<QVBoxLayout*>(layout->itemAt(1)->layout());
    QVERIFY(text);
    QCOMPARE(text->count(), 2);
    QVERIFY(layout->itemAt(2)->spacerItem());
    QVERIFY(qobject_cast<QLabel*>(layout->itemAt(3)->widget()));
}

void TestHistoryScreen::any_press_on_a_row_redials_its_number_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("on_label");

    QTest::newRow("left on row") << int(Qt::LeftButton) << false;
    QTest::newRow("right on row") << int(Qt::RightButton) << false;
    QTest::newRow("middle on row") << int(Qt::MiddleButton) << false;
    QTest::newRow("left on the name") << int(Qt::LeftButton) << true;
}

void TestHistoryScreen::any_press_on_a_row_redials_its_number() {
    QFETCH(int, button);
    QFETCH(bool, on_label);

    HistoryScreen screen;
    screen.resize(300, 400);
    screen.set_records(
        {record("1001", "Ana", "outgoing", 1), record("1002", "Bruno Souza", "incoming", 2)});
    screen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    QSignalSpy redial(&screen, &HistoryScreen::redial_requested);

    QWidget* second = rows_of(screen).value(1);
    QVERIFY(second);
    // A label does not handle the press itself, so the event goes on to its parent row; this case
    // covers clicks that land on the text.
    QWidget* target = on_label ? static_cast<QWidget*>(labels_of(second).value(1)) : second;
    QTest::mouseClick(target, Qt::MouseButton(button), {}, target->rect().center());

    // The press alone redials, and the release adds nothing; the name never replaces the number.
    QCOMPARE(redial.size(), 1);
    QCOMPARE(redial.first().first().toString(), QStringLiteral("1002"));
}

void TestHistoryScreen::header_buttons_emit_their_signals() {
    HistoryScreen screen;
    screen.set_records({record("1001", "Ana", "outgoing", 1)});
    QSignalSpy back(&screen, &HistoryScreen::back_requested);
    QSignalSpy clear(&screen, &HistoryScreen::clear_requested);
    QSignalSpy redial(&screen, &HistoryScreen::redial_requested);

    const auto buttons = screen.findChildren<QPushButton*>();
    QPushButton* back_btn = nullptr;
    QPushButton* bin_btn = nullptr;
    for (auto* b : buttons) {
        if (b->text() == QStringLiteral("‹"))
            back_btn = b;
        else if (b->text() == QStringLiteral("🗑"))
            bin_btn = b;
    }
    QVERIFY(back_btn && bin_btn);

    back_btn->click();
    QCOMPARE(back.size(), 1);
    QCOMPARE(clear.size(), 0);

    bin_btn->click();
    QCOMPARE(clear.size(), 1);
    QCOMPARE(back.size(), 1);
    QCOMPARE(redial.size(), 0);
    // Clearing is the controller's job: the rows stay until it refills the screen.
    QCOMPARE(rows_of(screen).size(), 1);
}

void TestHistoryScreen::refill_from_a_row_click_is_safe() {
    HistoryScreen screen;
    screen.resize(300, 400);
    screen.set_records({record("1001", "Ana", "outgoing", 1)});
    screen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    // A controller may answer the click by refilling the list, which replaces the very row
    // that is still handling the press.
    QStringList redialed;
    // The connection is direct, so the lambda runs inside the row's own press handler and
    // set_records returns before that handler does. The row may be taken off the list at that
    // point but must not be destroyed until the handler has finished.
    connect(&screen, &HistoryScreen::redial_requested, &screen, [&](const QString& number) {
        redialed << number;
        screen.set_records({});
    });

    QWidget* row = rows_of(screen).value(0);
    QVERIFY(row);
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    flush_deletes();

    QCOMPARE(redialed, QStringList{"1001"});
    // The row pointer may dangle after the flush, so the list is read afresh.
    QVERIFY(rows_of(screen).isEmpty());
    QVERIFY(empty_label(screen));
}

void TestHistoryScreen::row_time_uses_today_at_filling() {
    // Taken once, so that all three timestamps and the expected date are measured from the same
    // day; the check after filling skips the test if midnight passed meanwhile.
    const QDate today = QDate::currentDate();
    const qint64 yesterday_noon = local_epoch(today.addDays(-1), QTime(12, 0));
    const qint64 today_early = local_epoch(today, QTime(0, 1));
    const qint64 long_ago = local_epoch(today.addDays(-40), QTime(8, 5));

    HistoryScreen screen;
    screen.set_records({record("1", "", "incoming", 1, today_early),
                        record("2", "", "incoming", 1, yesterday_noon),
                        record("3", "", "incoming", 1, long_ago)});
    if (QDate::currentDate() != today)
        QSKIP("the date changed while the rows were filled");

    QStringList times;
    for (QWidget* row : rows_of(screen))
        times << labels_of(row).value(3)->text();
    // The oldest row is 40 days back, so its day and month depend on when the test runs and are
    // worked out here; 08:05 is fixed.
    QCOMPARE(times, QStringList({"00:01", "Ontem 12:00",
                                 today.addDays(-40).toString(QStringLiteral("dd/MM")) +
                                     QStringLiteral(" 08:05")}));
}

void TestHistoryScreen::format_duration_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");

    QTest::newRow("zero") << qint64(0) << "00:00";
    QTest::newRow("under a minute") << qint64(59) << "00:59";
    QTest::newRow("75 s") << qint64(75) << "01:15";
    QTest::newRow("ten minutes") << qint64(600) << "10:00";
    QTest::newRow("one hour, no hour field") << qint64(3600) << "60:00";
    // Minutes are padded to two digits but not cut to two: 6001 seconds is 100 times 60 plus 1, so
    // the next row expects 100:01.
    QTest::newRow("100 minutes") << qint64(6000) << "100:00";
    QTest::newRow("100 minutes and 1 s") << qint64(6001) << "100:01";
    QTest::newRow("negative") << qint64(-1) << "00:00";
    QTest::newRow("very negative") << qint64(-3700) << "00:00";
}

void TestHistoryScreen::format_duration() {
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(nivo::_format_duration(seconds), text);
}

// Passing today in makes the results independent of the clock. The choice goes by calendar day:
// the same day gives the time alone, the day before adds "Ontem", and anything else, later days
// included, gives day and month.
void TestHistoryScreen::format_timestamp_data() {
    QTest::addColumn<qint64>("when");
    QTest::addColumn<QDate>("today");
    QTest::addColumn<QString>("text");

    const QDate day(2024, 3, 15);
    QTest::newRow("today") << local_epoch(day, QTime(14, 7)) << day << "14:07";
    QTest::newRow("today at midnight") << local_epoch(day, QTime(0, 0)) << day << "00:00";
    QTest::newRow("single-digit hour") << local_epoch(day, QTime(9, 5)) << day << "09:05";
    // At 00:10 this call is only 20 minutes old, yet it belongs to 14 March and today is the 15th,
    // so it counts as yesterday.
    QTest::newRow("23:50 yesterday seen at 00:10")
        << local_epoch(day.addDays(-1), QTime(23, 50)) << day << "Ontem 23:50";
    QTest::newRow("yesterday across the year")
        << local_epoch(QDate(2023, 12, 31), QTime(23, 50)) << QDate(2024, 1, 1) << "Ontem 23:50";
    QTest::newRow("two days ago") << local_epoch(day.addDays(-2), QTime(23, 50)) << day
                                  << "13/03 23:50";
    // Day and month match today but the year does not, so the whole date must be compared; the
    // year itself is not shown.
    QTest::newRow("same day a year ago")
        << local_epoch(QDate(2023, 3, 15), QTime(10, 0)) << day << "15/03 10:00";
    QTest::newRow("tomorrow") << local_epoch(day.addDays(1), QTime(1, 2)) << day << "16/03 01:02";
    QTest::newRow("first of the month")
        << local_epoch(QDate(2024, 2, 1), QTime(7, 30)) << day << "01/02 07:30";
}

void TestHistoryScreen::format_timestamp() {
    QFETCH(qint64, when);
    QFETCH(QDate, today);
    QFETCH(QString, text);
    QCOMPARE(nivo::_format_timestamp(when, today), text);
}

// QApplication picks its platform plugin when it is constructed, so the variable has to be set
// before that. A value given by the caller is kept.
int main(int argc, char** argv) {
    // Widget tests draw offscreen unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestHistoryScreen test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_history_screen.moc"
