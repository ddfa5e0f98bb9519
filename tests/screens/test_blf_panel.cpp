/*
 * Feeds JSON snapshots to the extension panel and checks the grid of buttons, the footer, the
 * connection dot and the click signal that result. Input takes one path: read_snapshot turns the
 * array and the totals into what set_ramais accepts, and the helpers then read the grid back from
 * the geometry, text and style of the buttons. Those helpers rely on the fixed pitch of the grid,
 * and settle() has to run after a resize or a scroll before positions mean anything. Buttons are
 * reused from one snapshot to the next, so several tests compare a panel with a history against a
 * newly built one. A random sequence of steps does the same at length, and a last test covers a
 * list far larger than the screen.
 */
#include "app/screens/blf_panel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

using nivo::BlfPanel;

namespace {

// An undefined value, which is not the same as the null that QJsonValue() gives: ramal() leaves
// out the first and sends the second.
const QJsonValue MISSING(QJsonValue::Undefined);

// One extension as the feed sends it; an undefined value leaves the member out.
QJsonObject ramal(const QJsonValue& extensao, const QJsonValue& nome, const QJsonValue& status) {
    QJsonObject item;
    if (!extensao.isUndefined())
        item.insert(QStringLiteral("extensao"), extensao);
    if (!nome.isUndefined())
        item.insert(QStringLiteral("nome"), nome);
    if (!status.isUndefined())
        item.insert(QStringLiteral("status"), status);
    return item;
}

// The totals travel beside the list and are not worked out from it, so a test may pass sums that
// do not match its extensions.
QJsonObject totals(int livres, int ocupados, int tocando) {
    return {{"livres", livres}, {"ocupados", ocupados}, {"tocando", tocando}};
}

// The complete style sheet of a button. The status colour goes in the left border and the user's
// own extension changes the background alone, so the two can be told apart in any combination.
QString style_for(const QString& color, bool own) {
    return QStringLiteral("text-align: left; padding: 6px 8px; border: 1px solid #e2e5f0; "
                          "border-left: 4px solid %1; border-radius: 6px; background: %2; "
                          "font-size: 12px;")
        .arg(color, own ? QStringLiteral("#eef4ff") : QStringLiteral("#ffffff"));
}

QWidget* grid_host(BlfPanel& panel) {
    // The grid is the widget inside the panel's scroll area; the buttons are its children.
    auto* scroll = panel.findChild<QScrollArea*>();
    Q_ASSERT(scroll && scroll->widget());
    return scroll->widget();
}

// Where a button sits in the grid: the row and column its place gives, from the grid's pitch
// of 50 + 6 pixels down and the column width plus 6 across.
QPoint cell_of(BlfPanel& panel, const QPushButton* button) {
    const int step = button->width() + 6;
    Q_UNUSED(panel);
    // The point is (column, row), in that order. A button at y 112 is in row 112 / 56 = 2; one
    // placed a full step to the right is in column 1.
    return QPoint(button->x() / std::max(1, step), button->y() / 56);
}

QPushButton* button_at(BlfPanel& panel, int row, int column) {
    // Looks through the buttons in use by place and gives null for an empty cell. The arguments
    // are row then column, the reverse of the QPoint they are compared with.
    for (QPushButton* button : panel.visible_buttons())
        if (cell_of(panel, button) == QPoint(column, row))
            return button;
    return nullptr;
}

// The buttons in reading order; fails the test when they do not fill the grid from the top left
// without holes, `columns()` to a row.
QList<QPushButton*> buttons_of(BlfPanel& panel) {
    const QList<QPushButton*> shown = panel.visible_buttons();
    QList<QPushButton*> buttons;
    const int columns = panel.columns();
    // With 2 columns, button 5 has to sit at row 5 / 2 = 2, column 5 % 2 = 1. As many cells are
    // asked for as there are buttons, so a gap anywhere leaves one of them empty.
    for (int i = 0; i < shown.size(); ++i) {
        QPushButton* button = button_at(panel, i / columns, i % columns);
        if (!button) {
            // qFail records the failure but does not leave the test, so an empty list is returned
            // and callers take their first button with value(0), which gives null.
            QTest::qFail("the grid has a hole", __FILE__, __LINE__);
            return {};
        }
        buttons << button;
    }
    return buttons;
}

// The buttons showing under the grid, the ones waiting hidden for a later use left out.
int shown_buttons(BlfPanel& panel) {
    // isHidden() rather than isVisible(): a button in a panel that is not on screen is not
    // visible, yet need not be hidden.
    int shown = 0;
    for (QPushButton* button : grid_host(panel)->findChildren<QPushButton*>())
        shown += button->isHidden() ? 0 : 1;
    return shown;
}

// The extension is the part of the button's text before the line break. buttons_of has already put
// the buttons in reading order, so the result can be compared with the expected order.
QStringList first_lines(BlfPanel& panel) {
    QStringList extensions;
    for (QPushButton* button : buttons_of(panel))
        extensions << button->text().section(QLatin1Char('\n'), 0, 0);
    return extensions;
}

// Everything a user or a screen reader gets from the grid, cell by cell, plus what would betray
// a button left behind: the buttons on screen and the buttons living under the grid.
QStringList grid_cells(BlfPanel& panel) {
    QStringList cells;
    for (QPushButton* button : panel.visible_buttons()) {
        // One line per button holding its row, column, text, style, enabled state, spoken name and
        // hidden flag. Two panels that draw the same give equal lists, whichever button objects
        // they use.
        const QPoint cell = cell_of(panel, button);
        cells << QStringLiteral("%1,%2|%3|%4|%5|%6|%7")
                     .arg(cell.y())
                     .arg(cell.x())
                     .arg(button->text(), button->styleSheet(),
                          button->isEnabled() ? QStringLiteral("enabled")
                                              : QStringLiteral("disabled"),
                          button->accessibleName(),
                          button->isHidden() ? QStringLiteral("hidden") : QStringLiteral("shown"));
    }
    // Sorted because visible_buttons() need not give two panels' buttons in the same order. The
    // order is that of text, not of numbers, which does for a comparison.
    std::sort(cells.begin(), cells.end());
    cells << QStringLiteral("items %1").arg(panel.visible_buttons().size());
    // Counted from the children of the grid, not from visible_buttons(), so a button the panel has
    // lost track of still shows up in the comparison.
    int shown = 0;
    for (QPushButton* button : grid_host(panel)->findChildren<QPushButton*>())
        shown += button->isHidden() ? 0 : 1;
    cells << QStringLiteral("buttons shown %1").arg(shown);
    return cells;
}

// Lets the layouts run and the queued shows and deletions happen.
void settle() {
    // processEvents() alone does not carry out deleteLater() when called outside an event loop, so
    // those events are sent by hand. The second pass handles what the deletions set off.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

bool show_at(BlfPanel& panel, int width) {
    // The height is 600 in all these tests; the width is what decides the columns. Returns false
    // if the window is not exposed in time, so callers wrap it in QVERIFY.
    panel.resize(width, 600);
    panel.show();
    if (!QTest::qWaitForWindowExposed(&panel))
        return false;
    settle();
    return true;
}

void click(QPushButton* button) {
    // A press and release sent to the middle of the button, the way a user reaches it, so the
    // enabled state of the button counts.
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

} // namespace

// A slot with a "_data" partner runs once for each row of it. The class has no members, so nothing
// carries over from one slot to another.
class TestBlfPanel : public QObject {
    Q_OBJECT

private slots:
    void layout_and_initial_state();
    void connection_dot_data();
    void connection_dot();
    void blf_group_data();
    void blf_group();
    void button_look_data();
    void button_look();
    void button_height_is_fixed();
    void items_that_are_not_objects_are_skipped();
    void ampersand_in_a_name_is_shown();
    void columns_follow_the_width_data();
    void columns_follow_the_width();
    void list_keeps_the_server_order();
    void filter_data();
    void filter();
    void clearing_the_filter_shows_all_again();
    void new_list_keeps_the_filter();
    void empty_list_empties_the_grid_and_sets_the_footer();
    void footer_data();
    void footer();
    void footer_ignores_the_filter();
    void clicks_data();
    void clicks();
    void own_extension_waits_for_the_next_redraw();
    void redraw_from_inside_a_click_is_safe_data();
    void redraw_from_inside_a_click_is_safe();
    void unchanged_extensions_keep_their_buttons();
    void snapshots_converge_to_a_fresh_panel();
    void a_large_pbx_has_buttons_for_the_rows_in_view_only();
};

// Checks a panel that has been given nothing yet. The parts are reached through the layouts by
// position, so this is the test to change when the panel is rearranged.
void TestBlfPanel::layout_and_initial_state() {
    BlfPanel panel;
    QCOMPARE(panel.minimumWidth(), 320);
    // The narrowest width still has two columns.
    QCOMPARE(panel.columns(), 2);

    auto* outer = qobject_cast<QVBoxLayout*>(panel.layout());
    QVERIFY(outer);
    QCOMPARE(outer->count(), 3);

    auto* header = qobject_cast<QHBoxLayout*>(outer->itemAt(0)->layout());
    QVERIFY(header);
    QCOMPARE(header->count(), 3);
    auto* dot = qobject_cast<QLabel*>(header->itemAt(0)->widget());
    auto* title = qobject_cast<QLabel*>(header->itemAt(1)->widget());
    auto* filter = qobject_cast<QLineEdit*>(header->itemAt(2)->widget());
    QVERIFY(dot && title && filter);
    QCOMPARE(dot->text(), QStringLiteral("●"));
    // Grey until set_connected() is first called, a third state beside the green and amber of
    // connection_dot.
    QCOMPARE(dot->styleSheet(), QStringLiteral("color: #94a3b8; font-size: 10px;"));
    QCOMPARE(panel.dot_style(), QStringLiteral("color: #94a3b8; font-size: 10px;"));
    QCOMPARE(title->text(), QStringLiteral("Ramais"));
    QCOMPARE(title->styleSheet(), QStringLiteral("font-weight: 600; font-size: 13px;"));
    // The same object, not just an equal one: the other tests type into filter_edit() and have to
    // reach the field the user sees.
    QCOMPARE(filter, panel.filter_edit());
    QCOMPARE(filter->placeholderText(), QStringLiteral("Filtrar ramal ou nome"));
    QCOMPARE(filter->accessibleName(), QStringLiteral("Filtrar ramal ou nome"));
    QVERIFY(filter->text().isEmpty());
    // The filter takes whatever width the dot and the title leave.
    QCOMPARE(header->stretch(0), 0);
    QCOMPARE(header->stretch(1), 0);
    QVERIFY(header->stretch(2) > 0);

    auto* scroll = qobject_cast<QScrollArea*>(outer->itemAt(1)->widget());
    QVERIFY(scroll);
    QCOMPARE(scroll->frameShape(), QFrame::NoFrame);
    // Lets the scroll area give the grid the width of its viewport.
    QVERIFY(scroll->widgetResizable());
    // The grid alone takes the spare height; the header and the footer keep their own.
    QVERIFY(outer->stretch(1) > 0);
    QCOMPARE(outer->stretch(0), 0);
    QCOMPARE(outer->stretch(2), 0);

    // The grid: as tall as its rows, the buttons packed at its top, none for an empty list.
    QWidget* host = scroll->widget();
    QCOMPARE(host->objectName(), QStringLiteral("ramalGrid"));
    // A filled grid is rows x 56 - 6 high, which would be -6 for no rows, so an empty list is a
    // case of its own.
    QCOMPARE(host->height(), 0);
    QVERIFY(panel.visible_buttons().isEmpty());

    auto* footer = qobject_cast<QLabel*>(outer->itemAt(2)->widget());
    QVERIFY(footer);
    QVERIFY(footer->text().isEmpty());
    // Blank before the first snapshot, unlike a snapshot with zero totals, which writes three
    // zeros.
    QCOMPARE(panel.footer_text(), QString());
    QCOMPARE(footer->styleSheet(), QStringLiteral("font-size: 11px; color: #666;"));
}

void TestBlfPanel::connection_dot_data() {
    // The reports in the order they arrive. The last one alone decides the colour, so losing and
    // regaining the connection ends in the plain green.
    QTest::addColumn<QList<bool>>("states");
    QTest::addColumn<QString>("style");

    QTest::newRow("connected") << QList<bool>{true} << "color: #22c55e; font-size: 10px;";
    QTest::newRow("disconnected") << QList<bool>{false} << "color: #f59e0b; font-size: 10px;";
    QTest::newRow("connection lost")
        << QList<bool>{true, false} << "color: #f59e0b; font-size: 10px;";
    QTest::newRow("connected again")
        << QList<bool>{true, false, true} << "color: #22c55e; font-size: 10px;";
}

void TestBlfPanel::connection_dot() {
    QFETCH(QList<bool>, states);
    QFETCH(QString, style);

    BlfPanel panel;
    for (bool connected : states)
        panel.set_connected(connected);
    QCOMPARE(panel.dot_style(), style);
    // Read again from the label in the header, so dot_style() cannot agree with the test while the
    // screen shows something else.
    auto* header = qobject_cast<QHBoxLayout*>(panel.layout()->itemAt(0)->layout());
    QVERIFY(header);
    auto* dot = qobject_cast<QLabel*>(header->itemAt(0)->widget());
    QVERIFY(dot);
    QCOMPARE(dot->text(), QStringLiteral("●"));
    QCOMPARE(dot->styleSheet(), style);
}

// Statuses match exactly, with no trimming or folding of case, and what is not recognised becomes
// "unknown" and not "offline". The two look alike on a button but are spoken differently.
void TestBlfPanel::blf_group_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("group");

    QTest::newRow("NOT_INUSE") << "NOT_INUSE"
                               << "livre";
    QTest::newRow("INUSE") << "INUSE"
                           << "ocupado";
    QTest::newRow("BUSY") << "BUSY"
                          << "ocupado";
    QTest::newRow("ONHOLD") << "ONHOLD"
                            << "ocupado";
    QTest::newRow("RINGING") << "RINGING"
                             << "tocando";
    QTest::newRow("RINGINUSE") << "RINGINUSE"
                               << "tocando";
    QTest::newRow("UNAVAILABLE") << "UNAVAILABLE"
                                 << "offline";
    QTest::newRow("INVALID") << "INVALID"
                             << "offline";
    // The misspelt word is the one that counts as offline. The proper spelling is not in the set,
    // so correcting it here or in the mapping would change the group.
    QTest::newRow("UNKOWN, the PBX's spelling") << "UNKOWN"
                                                << "offline";
    QTest::newRow("UNKNOWN spelt right") << "UNKNOWN"
                                         << "unknown";
    QTest::newRow("lower case") << "not_inuse"
                                << "unknown";
    QTest::newRow("blank around") << " INUSE"
                                  << "unknown";
    QTest::newRow("empty") << ""
                           << "unknown";
    // The names of the groups are results and are not accepted as statuses.
    QTest::newRow("a group name") << "livre"
                                  << "unknown";
}

void TestBlfPanel::blf_group() {
    QFETCH(QString, status);
    QFETCH(QString, group);
    // Needs no panel: the mapping is a free function.
    QCOMPARE(nivo::blf::lamp_group(status), group);
}

// Each row gives one extension, the user's own number, and the text, style, enabled state and
// spoken name the button must have.
void TestBlfPanel::button_look_data() {
    QTest::addColumn<QJsonObject>("item");
    QTest::addColumn<QString>("own");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("style");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("spoken");

    const QString green = QStringLiteral("#22c55e");
    const QString red = QStringLiteral("#ef4444");
    const QString amber = QStringLiteral("#f59e0b");
    const QString grey = QStringLiteral("#cbd5e1");

    // The word spoken is listed separately because it is not the group's name in every case:
    // "unknown" is spoken as "desconhecido".
    struct Status {
        const char* status;
        QString color;
        bool enabled;
        const char* words;
    };
    const Status statuses[] = {
        {"NOT_INUSE", green, true, "livre"},     {"INUSE", red, true, "ocupado"},
        {"BUSY", red, true, "ocupado"},          {"ONHOLD", red, true, "ocupado"},
        {"RINGING", amber, true, "tocando"},     {"RINGINUSE", amber, true, "tocando"},
        {"UNAVAILABLE", grey, false, "offline"}, {"INVALID", grey, false, "offline"},
        {"UNKOWN", grey, false, "offline"},      {"UNKNOWN", grey, false, "desconhecido"},
        {"", grey, false, "desconhecido"},       {"ringing", grey, false, "desconhecido"},
    };
    // One row per status, with an own number that is empty and so matches none of them. What
    // varies is the colour, whether the button can be pressed and the last word spoken.
    for (const Status& s : statuses) {
        QTest::addRow("status %s", s.status)
            << ramal("201", "Ana", QString::fromLatin1(s.status)) << ""
            << "201\nAna" << style_for(s.color, false) << s.enabled
            << QStringLiteral("Ramal 201, Ana, %1").arg(QLatin1String(s.words));
    }
    // With no status the button is drawn like one with an unrecognised status: grey, disabled,
    // "desconhecido".
    QTest::newRow("status missing")
        << ramal("201", "Ana", MISSING) << ""
        << "201\nAna" << style_for(grey, false) << false << "Ramal 201, Ana, desconhecido";
    // A number is not converted into a status either.
    QTest::newRow("status not text")
        << ramal("201", "Ana", 1) << ""
        << "201\nAna" << style_for(grey, false) << false << "Ramal 201, Ana, desconhecido";

    // The user's own extension cannot be pressed, whatever its status. Its colour still follows
    // the status, and ", seu ramal" is added to what is spoken.
    QTest::newRow("own, free") << ramal("201", "Ana", "NOT_INUSE") << "201"
                               << "201\nAna" << style_for(green, true) << false
                               << "Ramal 201, Ana, livre, seu ramal";
    QTest::newRow("own, ringing") << ramal("201", "Ana", "RINGING") << "201"
                                  << "201\nAna" << style_for(amber, true) << false
                                  << "Ramal 201, Ana, tocando, seu ramal";
    QTest::newRow("own, busy") << ramal("201", "Ana", "INUSE") << "201"
                               << "201\nAna" << style_for(red, true) << false
                               << "Ramal 201, Ana, ocupado, seu ramal";
    QTest::newRow("own, offline") << ramal("201", "Ana", "UNAVAILABLE") << "201"
                                  << "201\nAna" << style_for(grey, true) << false
                                  << "Ramal 201, Ana, offline, seu ramal";
    // The whole number has to match: 2010 begins with 201 but is somebody else, so it keeps the
    // white background and can be pressed.
    QTest::newRow("another's own")
        << ramal("2010", "Ana", "NOT_INUSE") << "201"
        << "2010\nAna" << style_for(green, false) << true << "Ramal 2010, Ana, livre";

    // The feed may send the extension as a JSON number; it reads the same as the text "201".
    QTest::newRow("number") << ramal(201, "Ana", "INUSE") << ""
                            << "201\nAna" << style_for(red, false) << true
                            << "Ramal 201, Ana, ocupado";
    // JSON has one kind of number, so 201.0 must come out as "201" with no decimals.
    QTest::newRow("whole number written as a fraction")
        << ramal(201.0, "Ana", "INUSE") << ""
        << "201\nAna" << style_for(red, false) << true << "Ramal 201, Ana, ocupado";
    // A number that is not whole keeps its fraction and is not rounded to another extension.
    QTest::newRow("fraction") << ramal(20.5, "Ana", "INUSE") << ""
                              << "20.5\nAna" << style_for(red, false) << true
                              << "Ramal 20.5, Ana, ocupado";
    // The own number is compared after the conversion to text, so the number 201 matches the text
    // "201".
    QTest::newRow("number, own") << ramal(201, "Ana", "INUSE") << "201"
                                 << "201\nAna" << style_for(red, true) << false
                                 << "Ramal 201, Ana, ocupado, seu ramal";
    // An extension sent as text is left as it is; reading it as a number would turn "0201" into
    // "201".
    QTest::newRow("leading zero kept")
        << ramal("0201", "Ana", "INUSE") << ""
        << "0201\nAna" << style_for(red, false) << true << "Ramal 0201, Ana, ocupado";
    // The line break stays when there is no number, so the name remains on the second line, and
    // the spoken name says "sem número" where the number would be.
    QTest::newRow("extension missing")
        << ramal(MISSING, "Ana", "NOT_INUSE") << ""
        << "\nAna" << style_for(green, false) << true << "Ramal sem número, Ana, livre";
    // A boolean is treated like a missing extension and is not shown as "true".
    QTest::newRow("extension not text nor number")
        << ramal(true, "Ana", "NOT_INUSE") << ""
        << "\nAna" << style_for(green, false) << true << "Ramal sem número, Ana, livre";

    // The break stays here too, with an empty second line. The spoken name leaves out the name and
    // its comma: "Ramal 202, livre".
    QTest::newRow("name empty") << ramal("202", "", "NOT_INUSE") << ""
                                << "202\n"
                                << style_for(green, false) << true << "Ramal 202, livre";
    // Null, missing and empty names end in the same button.
    QTest::newRow("name null") << ramal("202", QJsonValue(), "NOT_INUSE") << ""
                               << "202\n"
                               << style_for(green, false) << true << "Ramal 202, livre";
    QTest::newRow("name missing") << ramal("202", MISSING, "NOT_INUSE") << ""
                                  << "202\n"
                                  << style_for(green, false) << true << "Ramal 202, livre";
    QTest::newRow("accented name")
        << ramal("203", "Recepção", "BUSY") << ""
        << "203\nRecepção" << style_for(red, false) << true << "Ramal 203, Recepção, ocupado";
    // A member the panel does not know has to leave the look as it is.
    QJsonObject extra = ramal("204", "Ana", "NOT_INUSE");
    extra.insert(QStringLiteral("canal"), QStringLiteral("PJSIP/204"));
    QTest::newRow("other members ignored")
        << extra << ""
        << "204\nAna" << style_for(green, false) << true << "Ramal 204, Ana, livre";
}

void TestBlfPanel::button_look() {
    QFETCH(QJsonObject, item);
    QFETCH(QString, own);
    QFETCH(QString, text);
    QFETCH(QString, style);
    QFETCH(bool, enabled);
    QFETCH(QString, spoken);

    BlfPanel panel;
    // The own number goes in before the list because setting it does not redraw by itself; see
    // own_extension_waits_for_the_next_redraw.
    panel.set_own_exten(own);
    panel.set_ramais(nivo::blf::read_snapshot({item}, {}));
    const auto buttons = buttons_of(panel);
    QCOMPARE(buttons.size(), 1);
    QPushButton* button = buttons.first();
    QCOMPARE(button->text(), text);
    QCOMPARE(button->styleSheet(), style);
    QCOMPARE(button->isEnabled(), enabled);
    QCOMPARE(button->accessibleName(), spoken);

    // A button built fresh and one brought to this look from another state look the same.
    BlfPanel reused;
    // The first drawing is grey and made before the own number is known. For a row with an own
    // number it already has that extension, so the same number must change from a stranger's look
    // to the user's. The other rows start from 999.
    reused.set_ramais(nivo::blf::read_snapshot(
        {ramal(own.isEmpty() ? QStringLiteral("999") : own, "Outro", "INVALID")}, {}));
    reused.set_own_exten(own);
    reused.set_ramais(nivo::blf::read_snapshot({item}, {}));
    // Compares the count of shown buttons too, so the earlier drawing may not leave one behind.
    QCOMPARE(grid_cells(reused), grid_cells(panel));
}

void TestBlfPanel::button_height_is_fixed() {
    BlfPanel panel;
    panel.set_ramais(nivo::blf::read_snapshot(
        {ramal("201", "Um nome bem comprido para duas linhas", "INUSE")}, {}));
    // value(0) gives null instead of asserting when buttons_of has returned an empty list.
    QPushButton* button = buttons_of(panel).value(0);
    QVERIFY(button);
    // Equal minimum and maximum keep a long name from stretching its row. With the gap of 6 this
    // makes the pitch of 56 that cell_of divides by.
    QCOMPARE(button->minimumHeight(), 50);
    QCOMPARE(button->maximumHeight(), 50);
}

// Names are the PBX's plain text: "&" must show, not turn the next letter into a shortcut.
void TestBlfPanel::ampersand_in_a_name_is_shown() {
    BlfPanel panel;
    panel.set_ramais(nivo::blf::read_snapshot({ramal("201", "Vendas & Suporte", "NOT_INUSE")}, {}));
    QPushButton* button = buttons_of(panel).value(0);
    QVERIFY(button);
    // Qt shows "&&" on a button as a single "&". The spoken name is not parsed for shortcuts, so
    // there it must stay single.
    QCOMPARE(button->text(), QStringLiteral("201\nVendas && Suporte"));
    QVERIFY(button->accessibleName().contains(QStringLiteral("Vendas & Suporte")));
}

void TestBlfPanel::items_that_are_not_objects_are_skipped() {
    BlfPanel panel;
    QVERIFY(show_at(panel, 320));
    // Text, number, null, boolean and a nested array are mixed with two real extensions. The
    // object inside the array must not be picked out of it, so 203 does not appear.
    panel.set_ramais(nivo::blf::read_snapshot(
        {QStringLiteral("201"), 202, QJsonValue(), QJsonArray{ramal("203", "", "")}, true,
         ramal("204", "Ana", "NOT_INUSE"), QStringLiteral("x"), ramal("205", "Bia", "INUSE")},
        totals(1, 1, 0)));
    settle();
    // The two that remain close up from the first cell; the skipped items leave no empty places.
    QCOMPARE(first_lines(panel), QStringList({"204", "205"}));
    QCOMPARE(panel.footer_text(),
             QStringLiteral("🟢 Livres 1   🔴 Ocupados 1   🟡 Tocando 0"));
    // Nothing else came in as a button, not even a blank one.
    QCOMPARE(shown_buttons(panel), 2);
}

// Pairs of widths one pixel apart fix where a column is added. The values agree with width / 138
// rounded down: 413 gives 2, 414 gives 3, 551 gives 3, 552 gives 4 and 1000 gives 7.
void TestBlfPanel::columns_follow_the_width_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("columns");

    QTest::newRow("320") << 320 << 2;
    QTest::newRow("413") << 413 << 2;
    QTest::newRow("414") << 414 << 3;
    QTest::newRow("551") << 551 << 3;
    QTest::newRow("552") << 552 << 4;
    QTest::newRow("1000") << 1000 << 7;
}

void TestBlfPanel::columns_follow_the_width() {
    QFETCH(int, width);
    QFETCH(int, columns);

    // Nine items leave the last row part empty at 2, 4 and 7 columns. At 7 columns item 8 goes to
    // row 1, column 1.
    QJsonArray items;
    for (int i = 0; i < 9; ++i)
        items.append(ramal(QString::number(300 + i), QStringLiteral("N%1").arg(i), "NOT_INUSE"));

    // Filled while narrow, then widened, and the other way round: either way every item sits at
    // row i / columns, column i % columns.
    for (int start : {320, 1000}) {
        BlfPanel panel;
        QVERIFY(show_at(panel, start));
        panel.set_ramais(nivo::blf::read_snapshot(items, {}));
        panel.resize(width, 600);
        settle();
        // Makes sure that the window took the size asked for, otherwise the column count below
        // would say nothing.
        QCOMPARE(panel.width(), width);
        QCOMPARE(panel.columns(), columns);
        for (int i = 0; i < items.size(); ++i) {
            QPushButton* button = button_at(panel, i / columns, i % columns);
            QVERIFY2(button, qPrintable(QStringLiteral("item %1").arg(i)));
            QCOMPARE(button->text(), QStringLiteral("%1\nN%2").arg(300 + i).arg(i));
        }
        // Nine cells are filled as expected, and this rules out a tenth button elsewhere.
        QCOMPARE(panel.visible_buttons().size(), items.size());
    }
}

void TestBlfPanel::list_keeps_the_server_order() {
    BlfPanel panel;
    // In neither numeric nor alphabetical order, with 4 sent twice under different names, so
    // sorting or merging would show.
    panel.set_ramais(nivo::blf::read_snapshot(
        {ramal("30", "Zé", "INUSE"), ramal("4", "Ana", "NOT_INUSE"), ramal("100", "Bia", "RINGING"),
         ramal("4", "Ana de novo", "BUSY")},
        {}));
    // Neither sorted nor merged: a repeated extension shows twice.
    QCOMPARE(first_lines(panel), QStringList({"30", "4", "100", "4"}));
    // The repeated extension keeps its own name; the second 4 is not drawn with the data of the
    // first.
    QCOMPARE(buttons_of(panel).value(3)->text(), QStringLiteral("4\nAna de novo"));
}

namespace {

QJsonArray filter_list() {
    // Covers what the filter has to cope with: "ana" in two cases and at both ends of a name, an
    // accented name, an extension sent as a number, and names that are empty, null or missing.
    return {ramal("201", "Ana Souza", "NOT_INUSE"), ramal("1002", "Bruno", "INUSE"),
            ramal("3020", "CARLA ana", "RINGING"),  ramal("44", "", "UNAVAILABLE"),
            ramal(205, "Décio", "NOT_INUSE"),       ramal("2100", QJsonValue(), "BUSY"),
            ramal("7", MISSING, "NOT_INUSE")};
}

} // namespace

void TestBlfPanel::filter_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("shown");

    const QStringList all{"201", "1002", "3020", "44", "205", "2100", "7"};
    QTest::newRow("empty") << "" << all;
    // Blanks at the ends are cut off before matching, so this counts as no filter.
    QTest::newRow("blanks only") << "   " << all;
    // Found in "Ana Souza" and "CARLA ana", so case and position in the name do not matter.
    QTest::newRow("name") << "ana" << QStringList{"201", "3020"};
    QTest::newRow("name, other case, blanks around") << "  ANA\t" << QStringList{"201", "3020"};
    QTest::newRow("middle of a name") << "run" << QStringList{"1002"};
    // Case is ignored for accented letters as well, not just for A to Z.
    QTest::newRow("accented capitals") << "DÉCIO" << QStringList{"205"};
    // Found anywhere in the number: at the start of 201 and 205, at the end of 3020. 1002 and 2100
    // hold both digits but not side by side in that order.
    QTest::newRow("extension part") << "20" << QStringList{"201", "3020", "205"};
    QTest::newRow("whole extension") << "44" << QStringList{"44"};
    // Matches the extension that was sent as a JSON number, so the filter works on its text.
    QTest::newRow("numeric extension") << "205" << QStringList{"205"};
    QTest::newRow("digit in several") << "1" << QStringList{"201", "1002", "2100"};
    QTest::newRow("nothing matches") << "xyz" << QStringList{};
    // Blanks are cut at the ends alone. The one inside has to match, which leaves out "CARLA ana".
    QTest::newRow("blank inside is kept") << "ana s" << QStringList{"201"};
}

void TestBlfPanel::filter() {
    QFETCH(QString, text);
    QFETCH(QStringList, shown);

    BlfPanel panel;
    QVERIFY(show_at(panel, 320));
    panel.set_ramais(nivo::blf::read_snapshot(filter_list(), {}));
    panel.filter_edit()->setText(text);
    settle();
    // The matches close up from the first cell in the server's order; buttons_of fails if one
    // leaves its old place empty.
    QCOMPARE(first_lines(panel), shown);
    // The buttons filtered out must be hidden, not just missing from visible_buttons().
    QCOMPARE(shown_buttons(panel), shown.size());

    // Typed rather than set, one key at a time, it ends in the same grid.
    BlfPanel typed;
    QVERIFY(show_at(typed, 320));
    typed.set_ramais(nivo::blf::read_snapshot(filter_list(), {}));
    // Each key redraws the grid, so "ana" passes through "a" and "an". Buttons dropped and taken
    // back on the way must not leave a trace.
    QTest::keyClicks(typed.filter_edit(), text);
    settle();
    QCOMPARE(grid_cells(typed), grid_cells(panel));
}

void TestBlfPanel::clearing_the_filter_shows_all_again() {
    BlfPanel panel;
    QVERIFY(show_at(panel, 414));
    panel.set_ramais(nivo::blf::read_snapshot(filter_list(), {}));
    settle();
    // The grid before any filter, taken at three columns, as the state to come back to.
    const QStringList unfiltered = grid_cells(panel);

    panel.filter_edit()->setText(QStringLiteral("ana"));
    settle();
    QCOMPARE(first_lines(panel), QStringList({"201", "3020"}));
    panel.filter_edit()->setText(QStringLiteral("2"));
    settle();
    // Goes from one filter straight to another: 1002, 205 and 2100 come back between the two that
    // were showing.
    QCOMPARE(first_lines(panel), QStringList({"201", "1002", "3020", "205", "2100"}));
    panel.filter_edit()->clear();
    settle();
    QCOMPARE(grid_cells(panel), unfiltered);
}

void TestBlfPanel::new_list_keeps_the_filter() {
    BlfPanel panel;
    // The filter is set while there is no list yet and must apply to the first one that arrives.
    panel.filter_edit()->setText(QStringLiteral("ana"));
    panel.set_ramais(nivo::blf::read_snapshot(filter_list(), {}));
    QCOMPARE(first_lines(panel), QStringList({"201", "3020"}));

    QJsonArray changed = filter_list();
    // The newcomer matches because "Mariana" contains "ana". It pushes 201 to index 1, which is
    // the one removed next, so one match goes and another comes in the same snapshot.
    changed.insert(0, ramal("999", "Mariana", "INUSE"));
    changed.removeAt(1);
    panel.set_ramais(nivo::blf::read_snapshot(changed, {}));
    QCOMPARE(first_lines(panel), QStringList({"999", "3020"}));
    // A snapshot must not touch what the user has typed.
    QCOMPARE(panel.filter_edit()->text(), QStringLiteral("ana"));
}

void TestBlfPanel::empty_list_empties_the_grid_and_sets_the_footer() {
    BlfPanel panel;
    QVERIFY(show_at(panel, 320));
    panel.set_ramais(nivo::blf::read_snapshot(filter_list(), totals(3, 2, 1)));
    settle();
    QCOMPARE(buttons_of(panel).size(), 7);
    QPointer<QPushButton> first = buttons_of(panel).value(0);

    // An empty list is a real snapshot: the grid empties, and the footer shows the totals sent
    // with it instead of keeping the old ones.
    panel.set_ramais(nivo::blf::read_snapshot({}, totals(0, 0, 0)));
    settle();
    QVERIFY(panel.visible_buttons().isEmpty());
    // What is left of the buttons waits, hidden, for the next list.
    for (QPushButton* button : grid_host(panel)->findChildren<QPushButton*>())
        QVERIFY(button->isHidden());
    QCOMPARE(panel.footer_text(),
             QStringLiteral("🟢 Livres 0   🔴 Ocupados 0   🟡 Tocando 0"));

    // And it fills again from nothing.
    panel.set_ramais(nivo::blf::read_snapshot(filter_list(), totals(3, 2, 1)));
    settle();
    // The hidden buttons are put back to use here, and the order must be that of the list again.
    QCOMPARE(first_lines(panel), QStringList({"201", "1002", "3020", "44", "205", "2100", "7"}));
}

void TestBlfPanel::footer_data() {
    QTest::addColumn<QJsonObject>("sums");
    QTest::addColumn<QString>("text");

    QTest::newRow("all three") << totals(12, 3, 1)
                               << "🟢 Livres 12   🔴 Ocupados 3   🟡 Tocando 1";
    // A missing total counts as 0 and its part of the line still appears.
    QTest::newRow("tocando missing") << QJsonObject{{"livres", 5}, {"ocupados", 2}}
                                     << "🟢 Livres 5   🔴 Ocupados 2   🟡 Tocando 0";
    QTest::newRow("empty") << QJsonObject{} << "🟢 Livres 0   🔴 Ocupados 0   🟡 Tocando 0";
    // No conversion from other types: the text "7" gives 0, not 7, and true gives 0, not 1.
    QTest::newRow("not numbers") << QJsonObject{{"livres", "7"},
                                                {"ocupados", QJsonValue()},
                                                {"tocando", true}}
                                 << "🟢 Livres 0   🔴 Ocupados 0   🟡 Tocando 0";
    // Fractions are cut towards zero, not rounded: 2.9 gives 2, and -1.5 gives -1 where rounding
    // down would give -2.
    QTest::newRow("fractions cut")
        << QJsonObject{{"livres", 2.9}, {"ocupados", 4.0}, {"tocando", -1.5}}
        << "🟢 Livres 2   🔴 Ocupados 4   🟡 Tocando -1";
    QTest::newRow("other members ignored")
        << QJsonObject{{"livres", 1}, {"ocupados", 1}, {"tocando", 1}, {"offline", 9}}
        << "🟢 Livres 1   🔴 Ocupados 1   🟡 Tocando 1";
}

void TestBlfPanel::footer() {
    QFETCH(QJsonObject, sums);
    QFETCH(QString, text);

    BlfPanel panel;
    // One free extension beside totals that say otherwise: the footer repeats the sums sent and
    // does not count the list.
    panel.set_ramais(nivo::blf::read_snapshot({ramal("201", "Ana", "NOT_INUSE")}, sums));
    QCOMPARE(panel.footer_text(), text);
    // Reads the label itself through its "text" property, so footer_text() and the screen are both
    // checked.
    QCOMPARE(panel.layout()->itemAt(2)->widget()->property("text").toString(), text);
}

void TestBlfPanel::footer_ignores_the_filter() {
    BlfPanel panel;
    panel.set_ramais(nivo::blf::read_snapshot(filter_list(), totals(3, 2, 1)));
    const QString footer = QStringLiteral("🟢 Livres 3   🔴 Ocupados 2   🟡 Tocando 1");
    QCOMPARE(panel.footer_text(), footer);
    // Two of seven extensions remain, then none; the footer speaks for the whole PBX and stays as
    // it was in both cases.
    panel.filter_edit()->setText(QStringLiteral("ana"));
    QCOMPARE(first_lines(panel).size(), 2);
    QCOMPARE(panel.footer_text(), footer);
    panel.filter_edit()->setText(QStringLiteral("nada disso"));
    QCOMPARE(first_lines(panel).size(), 0);
    QCOMPARE(panel.footer_text(), footer);
}

// A free, busy or ringing extension reports its number when clicked. The user's own, an offline
// one and one of unknown status report nothing, as their buttons are disabled.
void TestBlfPanel::clicks_data() {
    QTest::addColumn<QJsonObject>("item");
    QTest::addColumn<QString>("own");
    QTest::addColumn<QStringList>("emitted");

    QTest::newRow("free") << ramal("201", "Ana", "NOT_INUSE") << "" << QStringList{"201"};
    QTest::newRow("busy") << ramal("201", "Ana", "INUSE") << "" << QStringList{"201"};
    // The own number here is that of the neighbouring button, which must not disable this one.
    QTest::newRow("ringing") << ramal("201", "Ana", "RINGINUSE") << "1000" << QStringList{"201"};
    // The signal carries the extension as text even when it was sent as a number.
    QTest::newRow("numeric extension") << ramal(201, "Ana", "ONHOLD") << "" << QStringList{"201"};
    QTest::newRow("own") << ramal("201", "Ana", "NOT_INUSE") << "201" << QStringList{};
    QTest::newRow("offline") << ramal("201", "Ana", "UNKOWN") << "" << QStringList{};
    QTest::newRow("unknown") << ramal("201", "Ana", "UNKNOWN") << "" << QStringList{};
    QTest::newRow("no status") << ramal("201", "Ana", MISSING) << "" << QStringList{};
}

void TestBlfPanel::clicks() {
    QFETCH(QJsonObject, item);
    QFETCH(QString, own);
    QFETCH(QStringList, emitted);

    BlfPanel panel;
    panel.set_own_exten(own);
    QVERIFY(show_at(panel, 320));
    // The extension under test is second, so a click that reported the first button's number would
    // be noticed.
    panel.set_ramais(nivo::blf::read_snapshot({ramal("1000", "Outro", "NOT_INUSE"), item}, {}));
    settle();
    QSignalSpy spy(&panel, &BlfPanel::ramal_clicked);
    QPushButton* button = button_at(panel, 0, 1);
    QVERIFY(button);
    QVERIFY(button->isVisible());
    click(button);

    QStringList got;
    // Collects every emission, so a click that reports twice fails too.
    for (const auto& args : spy)
        got << args.first().toString();
    QCOMPARE(got, emitted);
}

void TestBlfPanel::own_extension_waits_for_the_next_redraw() {
    const QString green = QStringLiteral("#22c55e");
    const QJsonArray list{ramal("201", "Ana", "NOT_INUSE"), ramal("202", "Bia", "NOT_INUSE")};

    BlfPanel panel;
    QVERIFY(show_at(panel, 320));
    panel.set_ramais(nivo::blf::read_snapshot(list, {}));
    QPushButton* own = button_at(panel, 0, 0);
    QVERIFY(own);

    // Setting the own number stores it but leaves the buttons as drawn, even after the events have
    // run.
    panel.set_own_exten(QStringLiteral("201"));
    settle();
    QCOMPARE(own->styleSheet(), style_for(green, false));
    QVERIFY(own->isEnabled());
    QCOMPARE(own->accessibleName(), QStringLiteral("Ramal 201, Ana, livre"));

    // A filter change redraws with it.
    panel.filter_edit()->setText(QStringLiteral("2"));
    QCOMPARE(button_at(panel, 0, 0)->styleSheet(), style_for(green, true));
    QVERIFY(!button_at(panel, 0, 0)->isEnabled());
    QCOMPARE(button_at(panel, 0, 0)->accessibleName(),
             QStringLiteral("Ramal 201, Ana, livre, seu ramal"));
    QCOMPARE(button_at(panel, 0, 1)->styleSheet(), style_for(green, false));

    // So does the next list, even the very same one.
    panel.set_own_exten(QStringLiteral("202"));
    // Still the drawing for 201: the change to 202 waits until the list below arrives.
    QVERIFY(!button_at(panel, 0, 0)->isEnabled());
    QVERIFY(button_at(panel, 0, 1)->isEnabled());
    panel.set_ramais(nivo::blf::read_snapshot(list, {}));
    // The same list must not be skipped as unchanged, since the own number behind it is new. 201
    // loses its mark and 202 gains it.
    QCOMPARE(button_at(panel, 0, 0)->styleSheet(), style_for(green, false));
    QVERIFY(button_at(panel, 0, 0)->isEnabled());
    QCOMPARE(button_at(panel, 0, 1)->styleSheet(), style_for(green, true));
    QVERIFY(!button_at(panel, 0, 1)->isEnabled());

    // And a change of columns, which redraws too.
    panel.set_own_exten(QString());
    panel.resize(414, 600);
    settle();
    QCOMPARE(panel.columns(), 3);
    QCOMPARE(button_at(panel, 0, 1)->styleSheet(), style_for(green, false));
    QVERIFY(button_at(panel, 0, 1)->isEnabled());
}

// Each row is the snapshot that arrives while the button of 201 is still handling its click: that
// extension is gone, moved to the second cell, or has another in its place.
void TestBlfPanel::redraw_from_inside_a_click_is_safe_data() {
    QTest::addColumn<QJsonArray>("answer");
    QTest::addColumn<QStringList>("after");

    QTest::newRow("list emptied") << QJsonArray{} << QStringList{};
    QTest::newRow("clicked one gone")
        << QJsonArray{ramal("202", "Bia", "INUSE")} << QStringList{"202"};
    QTest::newRow("clicked one moved")
        << QJsonArray{ramal("202", "Bia", "INUSE"), ramal("201", "Ana", "RINGING")}
        << QStringList{"202", "201"};
    QTest::newRow("clicked one replaced")
        << QJsonArray{ramal("301", "Caio", "NOT_INUSE"), ramal("202", "Bia", "INUSE")}
        << QStringList{"301", "202"};
}

void TestBlfPanel::redraw_from_inside_a_click_is_safe() {
    QFETCH(QJsonArray, answer);
    QFETCH(QStringList, after);

    BlfPanel panel;
    QVERIFY(show_at(panel, 320));
    panel.set_ramais(nivo::blf::read_snapshot(
        {ramal("201", "Ana", "NOT_INUSE"), ramal("202", "Bia", "NOT_INUSE")}, {}));
    settle();
    // A controller may answer a click with the next snapshot, which can drop or reuse the very
    // button still handling the press.
    QPointer<QPushButton> pressed = button_at(panel, 0, 0);
    QStringList clicked;
    bool alive_in_handler = false;
    // The slot runs inside click(), so set_ramais works on the grid while the pressed button's own
    // event handler is still on the stack.
    connect(&panel, &BlfPanel::ramal_clicked, &panel, [&](const QString& extension) {
        clicked << extension;
        panel.set_ramais(nivo::blf::read_snapshot(answer, {}));
        // Stored and checked later, because a QVERIFY in here would leave the lambda and not the
        // test. The QPointer turns null if the button has been deleted by now.
        alive_in_handler = !pressed.isNull();
    });
    click(pressed);
    QVERIFY(alive_in_handler);
    settle();

    // One report with the number as it was when pressed, although the button may show another
    // extension by the time the click ends.
    QCOMPARE(clicked, QStringList{"201"});
    // Kept hidden for later if it was dropped, never left showing.
    QVERIFY(pressed);
    QVERIFY(buttons_of(panel).contains(pressed.data()) || pressed->isHidden());
    QCOMPARE(first_lines(panel), after);
    int shown = 0;
    for (QPushButton* button : grid_host(panel)->findChildren<QPushButton*>())
        shown += button->isHidden() ? 0 : 1;
    // Counts children of the grid, so a dropped button left showing over the new ones is found.
    QCOMPARE(shown, after.size());

    // The buttons still report what they show now.
    QStringList again;
    // The first handler has to go, or the clicks below would set the list again.
    disconnect(&panel, &BlfPanel::ramal_clicked, &panel, nullptr);
    connect(&panel, &BlfPanel::ramal_clicked, &panel,
            [&](const QString& extension) { again << extension; });
    for (QPushButton* button : buttons_of(panel))
        click(button);
    // All the extensions in the answers have a status that can be clicked, so each button must
    // report, in reading order, the number it now shows.
    QCOMPARE(again, after);
}

void TestBlfPanel::unchanged_extensions_keep_their_buttons() {
    // The feed resends every extension on every change; rebuilding all the buttons each time
    // is what makes a large PBX stall the window, so a button lives as long as its extension.
    QJsonArray list;
    for (int i = 0; i < 6; ++i)
        list.append(ramal(QString::number(200 + i), QStringLiteral("N%1").arg(i), "NOT_INUSE"));
    BlfPanel panel;
    QVERIFY(show_at(panel, 320));
    panel.set_ramais(nivo::blf::read_snapshot(list, {}));
    settle();
    // The pointers themselves are the subject of this test: equal texts on other buttons would not
    // pass.
    const QList<QPushButton*> before = buttons_of(panel);
    QList<QPointer<QPushButton>> alive;
    for (QPushButton* button : before)
        alive << button;

    // toObject() gives a copy, so the changed extension has to be put back in the list.
    QJsonObject changed = list[3].toObject();
    changed.insert(QStringLiteral("status"), QStringLiteral("INUSE"));
    list[3] = changed;
    panel.set_ramais(nivo::blf::read_snapshot(list, {}));
    settle();
    // Same buttons in the same order: a change of status restyles number 203 in place, and its
    // neighbour 202 stays green.
    QCOMPARE(buttons_of(panel), before);
    QCOMPARE(before[3]->styleSheet(), style_for(QStringLiteral("#ef4444"), false));
    QCOMPARE(before[2]->styleSheet(), style_for(QStringLiteral("#22c55e"), false));

    // A newcomer at the top moves the others along with their buttons.
    list.insert(0, ramal("100", "Novo", "RINGING"));
    panel.set_ramais(nivo::blf::read_snapshot(list, {}));
    settle();
    const QList<QPushButton*> moved = buttons_of(panel);
    QCOMPARE(moved.size(), 7);
    // All six move on by one cell and take their buttons with them, instead of each button taking
    // over its neighbour's text.
    QCOMPARE(moved.mid(1), before);
    QCOMPARE(moved[0]->text(), QStringLiteral("100\nNovo"));
    // Guards against a deleted button whose address was given to a new one, which a comparison of
    // pointers would not notice.
    for (const auto& button : alive)
        QVERIFY(button);
}

namespace {

// The random feed of the convergence test: a list of extensions that changes the way a PBX's
// does, plus the filter, the own extension and the width the user sets meanwhile.
class Feed {
public:
    // The same seed gives the same sequence of picks, so a failing step can be repeated. The list
    // starts with 24 extensions.
    explicit Feed(quint32 seed) : _rng(seed) {
        for (int i = 0; i < 24; ++i)
            _items.append(make());
    }

    QJsonArray items() const {
        // A new array on each call; the stray text goes into the copy and not into _items, so the
        // changes can count on objects alone.
        QJsonArray out;
        for (const QJsonObject& item : _items)
            out.append(item);
        // Now and then something that is not an extension rides along.
        if (_junk >= 0 && _junk <= out.size())
            out.insert(_junk, QStringLiteral("lixo"));
        return out;
    }

    // Draws new numbers at each call and moves the generator on, so the caller keeps the result of
    // one call for all the panels of a step.
    QJsonObject sums() const { return totals(pick(40), pick(40), pick(5)); }

    // Changes the list; returns what it did, for the failure message.
    QString change() {
        // Twelve kinds, four of which change statuses, the commonest event. A kind whose condition
        // fails, such as a move in a list of one, falls through to "same list".
        const int kind = pick(12);
        // Chosen against the list as it is before the change. The list may get shorter afterwards,
        // which is why items() checks the place again.
        _junk = pick(8) == 0 ? pick(_items.size() + 1) : -1;
        if (kind <= 3) {
            // From 1 to 5 draws, which may hit the same extension more than once, so the number in
            // the message is an upper limit.
            const int n = 1 + pick(5);
            for (int i = 0; i < n && !_items.isEmpty(); ++i)
                set_member(pick(_items.size()), "status", status());
            return QStringLiteral("%1 states").arg(n);
        }
        if (kind == 4) {
            const int n = 1 + pick(3);
            // The + 1 lets a newcomer go after the last item as well as before any other.
            for (int i = 0; i < n; ++i)
                _items.insert(pick(_items.size() + 1), make());
            return QStringLiteral("%1 in").arg(n);
        }
        if (kind == 5) {
            const int n = 1 + pick(3);
            // Stops early when the list runs empty, which pick() alone would not guard against: it
            // gives 0 then, an index that does not exist.
            for (int i = 0; i < n && !_items.isEmpty(); ++i)
                _items.removeAt(pick(_items.size()));
            return QStringLiteral("%1 out").arg(n);
        }
        if (kind == 6 && _items.size() > 1) {
            const int from = pick(_items.size());
            // Taken out first, so the new place is drawn from the shorter list; it may turn out to
            // be the old one.
            const QJsonObject item = _items.takeAt(from);
            _items.insert(pick(_items.size() + 1), item);
            return QStringLiteral("one moved");
        }
        if (kind == 7) {
            // A Fisher-Yates shuffle: from the last item down, each is swapped with one at or
            // before its own place.
            for (int i = _items.size() - 1; i > 0; --i)
                _items.swapItemsAt(i, pick(i + 1));
            return QStringLiteral("shuffled");
        }
        if (kind == 8 && !_items.isEmpty()) {
            set_member(pick(_items.size()), "nome", name());
            return QStringLiteral("renamed");
        }
        if (kind == 9 && !_items.isEmpty()) {
            const int at = pick(_items.size());
            // Sent as a number or as text with even odds. The new extension may already be in the
            // list, or be the one the item had.
            set_member(at, "extensao", pick(2) ? QJsonValue(200 + pick(30)) : QJsonValue(exten()));
            return QStringLiteral("renumbered");
        }
        if (kind == 10) {
            _items.clear();
            // A third of the new lists are empty on purpose; the rest have 0 to 39 items.
            const int n = pick(3) == 0 ? 0 : pick(40);
            for (int i = 0; i < n; ++i)
                _items.append(make());
            return QStringLiteral("new list of %1").arg(n);
        }
        // Sending an unchanged list is a case worth having: it must redraw to the same grid and
        // apply an own number that is waiting.
        return QStringLiteral("same list");
    }

    // From 0 to n - 1, and 0 when n is not positive, so callers that index a list check that it is
    // not empty.
    int pick(int n) const { return n > 0 ? static_cast<int>(_rng.bounded(quint32(n))) : 0; }

    // Thirty numbers, 200 to 229, for a list that starts with 24 items.
    QString exten() const { return QString::number(200 + pick(30)); }

private:
    QJsonObject make() const {
        // The small range makes repeated extensions, which the feed may send.
        const QJsonValue extensao = pick(5) == 0 ? QJsonValue(200 + pick(30)) : QJsonValue(exten());
        return ramal(extensao, name(), status());
    }

    QJsonValue name() const {
        // Null, missing and empty names are among them, and "Sala 21" lets the filter "21" match a
        // name as well as an extension.
        static const QJsonValue NAMES[] = {QStringLiteral("Ana Souza"),
                                           QStringLiteral("BRUNO"),
                                           QStringLiteral("carla ana"),
                                           QStringLiteral("Décio"),
                                           QStringLiteral("Recepção"),
                                           QStringLiteral(""),
                                           QJsonValue(),
                                           MISSING,
                                           QStringLiteral("Sala 21")};
        return NAMES[pick(static_cast<int>(std::size(NAMES)))];
    }

    QJsonValue status() const {
        // NOT_INUSE is listed twice to make it twice as likely as any other status.
        static const char* const STATUSES[] = {"NOT_INUSE", "NOT_INUSE", "INUSE",     "BUSY",
                                               "ONHOLD",    "RINGING",   "RINGINUSE", "UNAVAILABLE",
                                               "INVALID",   "UNKOWN",    "UNKNOWN",   ""};
        // One more than the table holds: the index just past its end stands for a missing status.
        const int at = pick(static_cast<int>(std::size(STATUSES)) + 1);
        return at == static_cast<int>(std::size(STATUSES))
                   ? MISSING
                   : QJsonValue(QString::fromLatin1(STATUSES[at]));
    }

    void set_member(int at, const char* key, const QJsonValue& value) {
        // Edits a copy and stores it back. An undefined value takes the member out, as it does in
        // ramal().
        QJsonObject item = _items[at];
        if (value.isUndefined())
            item.remove(QLatin1String(key));
        else
            item.insert(QLatin1String(key), value);
        _items[at] = item;
    }

    // Mutable so that the const functions can draw; calling any of them therefore changes what
    // comes next.
    mutable QRandomGenerator _rng;
    QList<QJsonObject> _items;
    // Where the stray item goes in the array, or -1 for none.
    int _junk = -1;
};

} // namespace

// Takes 160 random steps with three panels: one that reuses its buttons, one that rebuilds them,
// and one made new at each step. All three must draw the same grid.
void TestBlfPanel::snapshots_converge_to_a_fresh_panel() {
    Feed feed(20240611);
    // Includes two spellings of the same filter once trimmed, one that matches nothing and one of
    // a single blank, which filters nothing.
    const QStringList filters{"", "2", "ana", "  ANA ", "21", "zz", " ", "déc", "20"};
    // 413 and 414 are on either side of a change of columns, while 320 and 413 have the same
    // number, so some resizes redraw and some do not.
    const QList<int> widths{320, 413, 414, 560, 700, 1000};

    // The panel under test, and one that rebuilds every button on every redraw and follows the
    // same steps: the plain drawing both must match.
    BlfPanel panel;
    BlfPanel plain;
    // Set before the panel is shown or fed, so it holds for all of its drawing.
    plain.set_full_redraw(true);
    QVERIFY(show_at(panel, 560));
    QVERIFY(show_at(plain, 560));
    QSignalSpy clicks(&panel, &BlfPanel::ramal_clicked);

    QJsonArray items;
    QJsonObject sums;
    bool fed = false;
    QString own;       // as last given
    // Kept apart from the number last given because the panel applies that one at its next redraw.
    // Giving the new panel "own" instead would compare it with a drawing that is not due yet.
    QString drawn_own; // as of the last redraw
    int width = 560;
    QStringList steps;

    for (int step = 0; step < 160; ++step) {
        const int columns_before = panel.columns();
        const QString filter_before = panel.filter_edit()->text();
        const int kind = feed.pick(10);
        bool redrawn = false;
        // Six kinds in ten change the list; the rest go to the filter, the own number and, twice
        // as often as either, the width.
        if (kind <= 5) {
            steps << feed.change();
            items = feed.items();
            // Stored, because the new panel below has to get the same list and totals as the other
            // two.
            sums = feed.sums();
            panel.set_ramais(nivo::blf::read_snapshot(items, sums));
            plain.set_ramais(nivo::blf::read_snapshot(items, sums));
            fed = redrawn = true;
        } else if (kind == 6) {
            const QString text = filters[feed.pick(filters.size())];
            steps << QStringLiteral("filter '%1'").arg(text);
            panel.filter_edit()->setText(text);
            plain.filter_edit()->setText(text);
            // Setting the text a line edit already has sends no change, so nothing is redrawn and
            // a waiting own number goes on waiting.
            redrawn = text != filter_before;
        } else if (kind == 7) {
            // One time in four there is no own extension. This branch leaves redrawn false.
            own = feed.pick(4) == 0 ? QString() : feed.exten();
            steps << QStringLiteral("own %1").arg(own);
            panel.set_own_exten(own);
            plain.set_own_exten(own);
        } else {
            width = widths[feed.pick(widths.size())];
            steps << QStringLiteral("width %1").arg(width);
            panel.resize(width, 600);
            plain.resize(width, 600);
            // The layouts have to run before the columns are read, or the count would still be
            // that of the old width.
            settle();
            redrawn = panel.columns() != columns_before;
        }
        if (redrawn)
            drawn_own = own;
        settle();
        // The last five steps go into the failure message, enough to see what led to the
        // difference.
        const QString context = steps.mid(std::max<qsizetype>(0, steps.size() - 5)).join(", ");

        const QStringList cells = grid_cells(panel);
        // Checks the reuse of buttons against plain rebuilding after the same history; any
        // difference is a trace of an earlier state.
        QVERIFY2(cells == grid_cells(plain), qPrintable(context));

        // A panel made now and given only what the user sees decided draws the same grid.
        BlfPanel fresh;
        // The own number and the filter go in before the list, so the list is drawn with both.
        fresh.set_own_exten(drawn_own);
        fresh.filter_edit()->setText(panel.filter_edit()->text());
        QVERIFY(show_at(fresh, width));
        // Until the first snapshot the other two have empty grids and blank footers, and feeding
        // the new one would write a footer they do not have.
        if (fed)
            fresh.set_ramais(nivo::blf::read_snapshot(items, sums));
        settle();
        QVERIFY2(cells == grid_cells(fresh), qPrintable(context));
        QCOMPARE(panel.footer_text(), fresh.footer_text());

        // Reused buttons answer for what they show now.
        if (step % 20 == 19) {
            // At steps 19, 39 and so on up to 159, each button is clicked. It must report the
            // extension in its first line if it is enabled and nothing if it is not, so a reused
            // button may not answer with a former number.
            for (QPushButton* button : buttons_of(panel)) {
                // Emptied for each button, so a report is charged to the one that was clicked.
                clicks.clear();
                click(button);
                const QStringList expected =
                    button->isEnabled()
                        ? QStringList{button->text().section(QLatin1Char('\n'), 0, 0)}
                        : QStringList{};
                QStringList got;
                for (const auto& args : clicks)
                    got << args.first().toString();
                QVERIFY2(got == expected,
                         qPrintable(context + QStringLiteral(": ") + button->accessibleName()));
            }
        }
    }
}

// Ten thousand extensions: buttons for a screenful only, whichever part of the list is in
// view; a scroll shows the extensions further down in their places; Tab walks on past the
// screenful, from one extension to the next.
void TestBlfPanel::a_large_pbx_has_buttons_for_the_rows_in_view_only() {
    // Extensions 10000 to 19999. Every seventh is busy, which makes 1429 busy and 8571 free, the
    // totals passed below.
    QJsonArray list;
    for (int i = 0; i < 10000; ++i)
        list.append(ramal(QString::number(10000 + i), QStringLiteral("N%1").arg(i),
                          i % 7 == 0 ? "INUSE" : "NOT_INUSE"));
    BlfPanel panel;
    QVERIFY(show_at(panel, 560));
    panel.set_ramais(nivo::blf::read_snapshot(list, totals(8571, 1429, 0)));
    settle();
    const int columns = panel.columns();
    QCOMPARE(columns, 4);
    // 600 high: about ten rows in view, and one more above and below.
    QVERIFY2(panel.visible_buttons().size() <= 13 * columns,
             qPrintable(QString::number(panel.visible_buttons().size())));
    QCOMPARE(first_lines(panel).value(0), QStringLiteral("10000"));
    // The grid is as tall as if all its buttons existed, so the scroll bar covers the whole list:
    // 2500 rows x 56 - 6 = 139994, with no gap after the last row.
    QCOMPARE(grid_host(panel)->height(), (10000 / columns) * 56 - 6);

    QScrollBar* bar = panel.scroll_area()->verticalScrollBar();
    // Jumps to the end in one go, with none of the rows between coming into view.
    bar->setValue(bar->maximum());
    settle();
    // Found by its text first and checked for its place afterwards, so the failure tells a missing
    // button from a misplaced one.
    QPushButton* last = nullptr;
    for (QPushButton* button : panel.visible_buttons())
        if (button->text() == QStringLiteral("19999\nN9999"))
            last = button;
    QVERIFY(last);
    // Column 3 of row 2499: the last item fills the last cell exactly.
    QCOMPARE(cell_of(panel, last), QPoint(3, 10000 / columns - 1));
    QVERIFY(panel.visible_buttons().size() <= 13 * columns);
    // Hidden buttons count here. Up to 26 rows' worth, or 104, may exist after the jump, so
    // scrolling must reuse buttons and not go on adding them.
    QVERIFY(grid_host(panel)->findChildren<QPushButton*>().size() <= 26 * columns);

    // From the top, Tab goes through the extensions in order, scrolling as it goes.
    bar->setValue(0);
    settle();
    QPushButton* first = button_at(panel, 0, 0);
    // The walk starts at 10000 itself, so the first Tab leads to 10001.
    first->setFocus(Qt::TabFocusReason);
    QStringList reached;
    // Sixty steps are more than the 52 buttons allowed on screen, so the focus has to move on to
    // extensions that had no button at the start.
    for (int i = 0; i < 60; ++i) {
        // Sent to whatever has the focus at that moment, since each Tab passes it on. If it left
        // the grid, the cast below would give null.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached << qobject_cast<QPushButton*>(QApplication::focusWidget())
                       ->text()
                       .section(QLatin1Char('\n'), 0, 0);
    }
    QCOMPARE(reached.first(), QStringLiteral("10001"));
    QCOMPARE(reached.last(), QStringLiteral("10060"));
    // Extension 10060 is in row 60 / 4 = 15, which begins at 840, below a window 600 high, so the
    // view must have followed the focus.
    QVERIFY(bar->value() > 0);
    // One step back has to land on the extension before it, so the order holds in both directions.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(qobject_cast<QPushButton*>(QApplication::focusWidget())->text(),
             QStringLiteral("10059\nN59"));
}

int main(int argc, char** argv) {
    // Widget tests draw offscreen unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Constructed once the platform variable is in place and before any widget, as Qt requires.
    QApplication app(argc, argv);
    TestBlfPanel test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_blf_panel.moc"
