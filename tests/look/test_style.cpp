/*
 * Puts the application's style sheet on a real window and checks what Qt makes of it: fonts and
 * text colours are read from the widget, backgrounds and borders from pixels of a grabbed image.
 * The tests that show widgets each build a fresh Scene, add widgets whose object name or class
 * property picks a rule, show the window, move the mouse or the focus if a state is wanted, and
 * compare last. That order matters, because Qt resolves the sheet and lays the widgets out on the
 * way to showing them. The expected values sit in data tables, one row per look. The program's own
 * main() settles the drawing platform before the application object exists.
 */
#include "app/look/style.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// A window with the sheet installed the way the main window installs it, on itself.
class Scene {
public:
    // The sheet is set on the window before it has any children and reaches them through the
    // parent chain, so a widget added later is styled without a sheet of its own.
    Scene() {
        window.setStyleSheet(nivo::app_stylesheet());
        auto* central = new QWidget;
        column = new QVBoxLayout(central);
        window.setCentralWidget(central);
        // Far taller than the few widgets a test adds, so there is empty ground at the bottom for
        // hover() to park the mouse on.
        window.resize(300, 500);
    }

    // Makes a W and places it in `parent`, or in the window's column when there is none. Call it
    // before show(): Qt does not work out the rules again by itself when a name or property
    // changes on a widget that is already styled. A `parent` must already have a layout, since it
    // is used without a check.
    template <typename W>
    W* add(const QString& object_name, const QString& klass = {}, QWidget* parent = nullptr) {
        auto* widget = new W;
        if (!object_name.isEmpty())
            widget->setObjectName(object_name);
        if (!klass.isEmpty())
            widget->setProperty("class", klass);
        // Adding to an installed layout also makes the layout's widget the parent, so the window
        // ends up owning every widget made here.
        if (parent)
            parent->layout()->addWidget(widget);
        else
            column->addWidget(widget);
        return widget;
    }

    // Call it once, after the last add(): the stretch goes to the end of the column, and a widget
    // added later would land below it. The result is false if the window is not exposed in time,
    // so callers wrap it in QVERIFY.
    bool show() {
        column->addStretch(1); // packs everything at the top, leaving the bottom empty
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }

    // What the window shows at point `p` of `widget`.
    QColor pixel(QWidget* widget, QPoint p) {
        // Grabs the whole window and not just `widget`, so a widget that paints nothing yields the
        // colour of what lies behind it. Every call renders afresh and sees the state of that
        // moment. Widget coordinates index the image directly, which holds at a device pixel ratio
        // of 1.
        return window.grab().toImage().pixelColor(widget->mapTo(&window, p));
    }

    // Owns all widgets of the scene, so the pointers add() returns are good only as long as the
    // Scene lives.
    QMainWindow window;
    QVBoxLayout* column = nullptr;
};

// Puts the mouse over `widget`, or over the empty bottom of its window.
void hover(QWidget* widget, bool on) {
    // Both cases move the mouse, so a position left over from an earlier row cannot leave a widget
    // hovered. In a window of 300 by 500 the resting point is (150, 495). Call it after show(),
    // when sizes and positions are final.
    QWidget* window = widget->window();
    if (on)
        QTest::mouseMove(widget);
    else
        QTest::mouseMove(window, QPoint(window->width() / 2, window->height() - 5));
    // Lets the enter, leave and repaint events that follow from the move be handled before the
    // caller reads a pixel.
    QCoreApplication::processEvents();
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row. The class has no fields, so rows pass nothing to
// each other through it.
class TestStyle : public QObject {
    Q_OBJECT

private slots:
    void init();
    void palette_reaches_the_widgets_it_names_data();
    void palette_reaches_the_widgets_it_names();
    void sheet_keeps_the_platform_font();
    void text_look_data();
    void text_look();
    void button_background_data();
    void button_background();
    void key_labels_let_the_key_show_through_data();
    void key_labels_let_the_key_show_through();
    void strips_and_frames_data();
    void strips_and_frames();
    void line_edit_border_data();
    void line_edit_border();
    void display_field_centres_its_text();
    void list_widget_look();
};

// Qt Test calls this before each test function and each data row. It has to be repeated there
// because the request to fail on a warning lasts for one run only. The pattern takes "stylesheet"
// and "style sheet" in either case; other warnings do not fail a test.
void TestStyle::init() {
    // Qt only warns when it cannot parse a sheet, and then ignores the whole of it.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("(?i)style ?sheet")));
}

// Each colour of the palette is what the widgets it is meant for show: the sheet and the
// constants the rest of the program draws with (lamps, icons, the focus ring) cannot drift apart.
void TestStyle::palette_reaches_the_widgets_it_names_data() {
    // These rows take the expected colour from the constants, while the later tables spell it out.
    // If a constant and the sheet change together, this test still passes and the later ones fail.
    QTest::addColumn<QString>("color");
    QTest::addColumn<QString>("kind"); // what of the widget shows it
    QTest::addColumn<QString>("object_name");
    QTest::addColumn<QString>("klass");
    // Only the branch that builds a button acts on this; the label and border rows leave it false.
    QTest::addColumn<bool>("hovered");

    // clang-format off
    QTest::newRow("primary: back button text") << nivo::COLOR_PRIMARY << "text" << "backBtn" << "" << false;
    QTest::newRow("primary: complete button") << nivo::COLOR_PRIMARY << "background" << "completeBtn" << "" << false;
    QTest::newRow("green: call button") << nivo::COLOR_GREEN << "background" << "callBtn" << "" << false;
    QTest::newRow("green dark: call button hovered") << nivo::COLOR_GREEN_DARK << "background" << "callBtn" << "" << true;
    QTest::newRow("red: hang-up button") << nivo::COLOR_RED << "background" << "hangupBtn" << "" << false;
    QTest::newRow("red dark: hang-up button hovered") << nivo::COLOR_RED_DARK << "background" << "hangupBtn" << "" << true;
    QTest::newRow("amber: consultation state") << nivo::COLOR_AMBER << "label" << "consultState" << "" << false;
    // With neither name nor class, this label can be reached only by rules that ask for neither.
    QTest::newRow("text: plain label") << nivo::COLOR_TEXT << "label" << "" << "" << false;
    QTest::newRow("muted text: key letters") << nivo::COLOR_TEXT_MUTED << "label" << "" << "keySub" << false;
    QTest::newRow("border: line edit") << nivo::COLOR_BORDER << "border" << "" << "" << false;
    QTest::newRow("key background") << nivo::COLOR_KEY_BG << "background" << "" << "key" << false;
    QTest::newRow("key background hovered") << nivo::COLOR_KEY_HOVER << "background" << "" << "key" << true;
    // clang-format on
}

void TestStyle::palette_reaches_the_widgets_it_names() {
    QFETCH(QString, color);
    QFETCH(QString, kind);
    QFETCH(QString, object_name);
    QFETCH(QString, klass);
    QFETCH(bool, hovered);

    Scene scene;
    QWidget* widget = nullptr;
    QColor shown;
    // The kind decides the widget type as well as where the colour is read: "label" makes a
    // QLabel, "border" a QLineEdit, and both "text" and "background" a QPushButton.
    if (kind == QLatin1String("label")) {
        widget = scene.add<QLabel>(object_name, klass);
        QVERIFY(scene.show());
        // The sheet's text colour is put into the widget's palette when the widget is polished for
        // showing, so it is read after show(). A pixel of a glyph would not do, as antialiasing
        // blends it with the ground.
        shown = widget->palette().color(QPalette::WindowText);
    } else if (kind == QLatin1String("border")) {
        widget = scene.add<QLineEdit>(object_name, klass);
        // Unfocused: the focused border is the primary colour.
        widget->setFocusPolicy(Qt::NoFocus);
        QVERIFY(scene.show());
        // Row 0 is the top border line, and the middle of it keeps away from the corners.
        shown = scene.pixel(widget, QPoint(widget->width() / 2, 0));
    } else {
        auto* button = scene.add<QPushButton>(object_name, klass);
        button->setText(QStringLiteral("X"));
        // One centred letter in 120 px lies around x = 60, well away from the pixel read at x = 4.
        button->setFixedWidth(120);
        widget = button;
        QVERIFY(scene.show());
        hover(button, hovered);
        shown = kind == QLatin1String("text")
                    ? button->palette().color(QPalette::ButtonText)
                    : scene.pixel(button, QPoint(4, button->height() / 2));
    }
    // Going through QColor brings both sides to the same lower-case #rrggbb form, so a constant
    // written as "#0065FF" would still match.
    QCOMPARE(shown.name(), QColor(color).name());
}

void TestStyle::sheet_keeps_the_platform_font() {
    // Sizes and weights only: the platform's own font family stays.
    QVERIFY(!nivo::app_stylesheet().contains(QStringLiteral("font-family")));
    // Catches the shorthand as well, which can carry a family: "font: 13px Sans" matches, while
    // "font-size: 13px" does not, because a hyphen follows "font" there.
    QVERIFY(!nivo::app_stylesheet().contains(QRegularExpression(QStringLiteral("font\\s*:"))));
}

void TestStyle::text_look_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("object_name");
    QTest::addColumn<QString>("klass");
    // pixelSize() is -1 for a font sized in points, so a row passes only when the size was given
    // in pixels.
    QTest::addColumn<int>("pixel_size");
    QTest::addColumn<int>("weight");
    QTest::addColumn<QString>("color");

    // The weight column holds int, and Qt Test checks the type streamed into a column, so the enum
    // values are converted here and in the rows below.
    const int normal = QFont::Normal;
    // clang-format off
    QTest::newRow("plain label") << "QLabel" << "" << "" << 13 << normal << "#1a1a2e";
    QTest::newRow("displayField") << "QLineEdit" << "displayField" << "" << 20 << int(QFont::Light) << "#1a1a2e";
    QTest::newRow("keyDigit") << "QLabel" << "" << "keyDigit" << 16 << int(QFont::Medium) << "#1a1a2e";
    QTest::newRow("keySub") << "QLabel" << "" << "keySub" << 9 << normal << "#666666";
    QTest::newRow("settingsBtn") << "QPushButton" << "settingsBtn" << "" << 16 << normal << "#1a1a2e";
    QTest::newRow("callBtn") << "QPushButton" << "callBtn" << "" << 15 << int(QFont::DemiBold) << "#ffffff";
    QTest::newRow("hangupBtn") << "QPushButton" << "hangupBtn" << "" << 15 << int(QFont::DemiBold) << "#ffffff";
    QTest::newRow("acceptBtn") << "QPushButton" << "acceptBtn" << "" << 22 << normal << "#ffffff";
    QTest::newRow("rejectBtn") << "QPushButton" << "rejectBtn" << "" << 22 << normal << "#ffffff";
    QTest::newRow("ctrlBtn") << "QPushButton" << "" << "ctrlBtn" << 11 << normal << "#444444";
    QTest::newRow("backBtn") << "QPushButton" << "backBtn" << "" << 18 << normal << "#0065ff";
    QTest::newRow("callNumber") << "QLabel" << "callNumber" << "" << 22 << int(QFont::Light) << "#1a1a2e";
    QTest::newRow("incomingNumber") << "QLabel" << "incomingNumber" << "" << 22 << int(QFont::Light) << "#1a1a2e";
    QTest::newRow("callName") << "QLabel" << "callName" << "" << 13 << normal << "#555555";
    QTest::newRow("incomingName") << "QLabel" << "incomingName" << "" << 13 << normal << "#555555";
    QTest::newRow("callTimer") << "QLabel" << "callTimer" << "" << 13 << normal << "#888888";
    QTest::newRow("keypadTitle") << "QLabel" << "keypadTitle" << "" << 13 << int(QFont::DemiBold) << "#444444";
    QTest::newRow("incomingLabel") << "QLabel" << "incomingLabel" << "" << 12 << normal << "#888888";
    QTest::newRow("transferActionPrimary") << "QPushButton" << "transferActionPrimary" << "" << 13 << normal << "#ffffff";
    QTest::newRow("transferActionSecondary") << "QPushButton" << "transferActionSecondary" << "" << 13 << normal << "#333333";
    QTest::newRow("consultPartyLabel") << "QLabel" << "consultPartyLabel" << "" << 11 << normal << "#888888";
    QTest::newRow("consultPartyNumber") << "QLabel" << "consultPartyNumber" << "" << 13 << int(QFont::Medium) << "#1a1a2e";
    QTest::newRow("consultState") << "QLabel" << "consultState" << "" << 11 << int(QFont::Medium) << "#f59e0b";
    // Same size and weight as consultState; only the colour depends on which of the two names the
    // label bears.
    QTest::newRow("consultStateConnected") << "QLabel" << "consultStateConnected" << "" << 11 << int(QFont::Medium) << "#22c55e";
    QTest::newRow("completeBtn") << "QPushButton" << "completeBtn" << "" << 14 << int(QFont::DemiBold) << "#ffffff";
    QTest::newRow("cancelConsultBtn") << "QPushButton" << "cancelConsultBtn" << "" << 13 << normal << "#333333";
    QTest::newRow("removeBtn") << "QPushButton" << "removeBtn" << "" << 12 << normal << "#ef4444";
    QTest::newRow("aboutName") << "QLabel" << "aboutName" << "" << 17 << int(QFont::DemiBold) << "#1a1a2e";
    QTest::newRow("aboutMuted") << "QLabel" << "aboutMuted" << "" << 12 << normal << "#888888";
    // The same name on another widget type does not pick up a type-qualified rule.
    QTest::newRow("callNumber on a button") << "QPushButton" << "callNumber" << "" << 13 << normal << "#1a1a2e";
    // clang-format on
}

void TestStyle::text_look() {
    QFETCH(QString, kind);
    QFETCH(QString, object_name);
    QFETCH(QString, klass);
    QFETCH(int, pixel_size);
    QFETCH(int, weight);
    QFETCH(QString, color);

    Scene scene;
    QWidget* widget = nullptr;
    // Each widget type draws its text with its own palette role, so the branches below set the
    // role along with the widget.
    QPalette::ColorRole role = QPalette::WindowText;
    if (kind == QLatin1String("QLabel")) {
        widget = scene.add<QLabel>(object_name, klass);
    } else if (kind == QLatin1String("QPushButton")) {
        widget = scene.add<QPushButton>(object_name, klass);
        role = QPalette::ButtonText;
    } else {
        // Any kind other than the two above ends up here; in the table that is QLineEdit.
        widget = scene.add<QLineEdit>(object_name, klass);
        role = QPalette::Text;
    }
    QVERIFY(scene.show());

    QCOMPARE(widget->font().pixelSize(), pixel_size);
    QCOMPARE(int(widget->font().weight()), weight);
    QCOMPARE(widget->palette().color(role).name(), color);
}

void TestStyle::button_background_data() {
    QTest::addColumn<QString>("object_name");
    QTest::addColumn<QString>("klass");
    QTest::addColumn<bool>("enabled");
    // Also decides whether the button is checkable at all, so false stands for an ordinary push
    // button.
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("hovered");
    QTest::addColumn<QString>("color");

    // clang-format off
    QTest::newRow("key") << "" << "key" << true << false << false << "#f4f5f8";
    QTest::newRow("key hovered") << "" << "key" << true << false << true << "#e8eaf0";
    QTest::newRow("callBtn") << "callBtn" << "" << true << false << false << "#22c55e";
    QTest::newRow("callBtn hovered") << "callBtn" << "" << true << false << true << "#16a34a";
    QTest::newRow("callBtn disabled") << "callBtn" << "" << false << false << false << "#aaaaaa";
    // Grey has to win when both states hold: this row fails if the hover colour outranks the
    // disabled one.
    QTest::newRow("callBtn disabled hovered") << "callBtn" << "" << false << false << true << "#aaaaaa";
    QTest::newRow("hangupBtn") << "hangupBtn" << "" << true << false << false << "#ef4444";
    QTest::newRow("hangupBtn hovered") << "hangupBtn" << "" << true << false << true << "#dc2626";
    QTest::newRow("acceptBtn") << "acceptBtn" << "" << true << false << false << "#22c55e";
    QTest::newRow("acceptBtn hovered") << "acceptBtn" << "" << true << false << true << "#16a34a";
    QTest::newRow("rejectBtn") << "rejectBtn" << "" << true << false << false << "#ef4444";
    QTest::newRow("rejectBtn hovered") << "rejectBtn" << "" << true << false << true << "#dc2626";
    QTest::newRow("ctrlBtn") << "" << "ctrlBtn" << true << false << false << "#f4f5f8";
    QTest::newRow("ctrlBtn hovered") << "" << "ctrlBtn" << true << false << true << "#e8eaf0";
    QTest::newRow("ctrlBtn checked") << "" << "ctrlBtn" << true << true << false << "#dbeafe";
    QTest::newRow("transferActionPrimary") << "transferActionPrimary" << "" << true << false << false << "#0065ff";
    QTest::newRow("transferActionSecondary") << "transferActionSecondary" << "" << true << false << false << "#f4f5f8";
    QTest::newRow("completeBtn") << "completeBtn" << "" << true << false << false << "#0065ff";
    QTest::newRow("completeBtn disabled") << "completeBtn" << "" << false << false << false << "#aaaaaa";
    QTest::newRow("cancelConsultBtn") << "cancelConsultBtn" << "" << true << false << false << "#f4f5f8";
    // Flat buttons paint nothing: the strip behind them shows, not the sheet's white.
    QTest::newRow("settingsBtn") << "settingsBtn" << "" << true << false << false << "#f8f9fb";
    QTest::newRow("backBtn") << "backBtn" << "" << true << false << false << "#f8f9fb";
    QTest::newRow("removeBtn") << "removeBtn" << "" << true << false << false << "#f8f9fb";
    // Being under the mouse must not give a flat button a fill of its own.
    QTest::newRow("removeBtn hovered") << "removeBtn" << "" << true << false << true << "#f8f9fb";
    // clang-format on
}

void TestStyle::button_background() {
    QFETCH(QString, object_name);
    QFETCH(QString, klass);
    QFETCH(bool, enabled);
    QFETCH(bool, checked);
    QFETCH(bool, hovered);
    QFETCH(QString, color);

    Scene scene;
    // Every button sits on a tinted strip so a button that paints nothing is told apart.
    auto* strip = scene.add<QWidget>(QStringLiteral("statusBar"));
    // The layout installs itself on the strip and is owned by it. It must exist before the next
    // add(), which puts the button into parent->layout().
    new QHBoxLayout(strip);
    auto* button = scene.add<QPushButton>(object_name, klass, strip);
    button->setText(QStringLiteral("X"));
    button->setFixedWidth(120);
    // Checkable comes first, because setChecked() has no effect on a button that is not checkable.
    button->setCheckable(checked);
    button->setChecked(checked);
    button->setEnabled(enabled);
    QVERIFY(scene.show());
    hover(button, hovered);

    // Left of the centred text, clear of the rounded corners.
    const QColor shown = scene.pixel(button, QPoint(4, button->height() / 2));
    QCOMPARE(shown.name(), color);
}

void TestStyle::key_labels_let_the_key_show_through_data() {
    QTest::addColumn<bool>("hovered");
    QTest::addColumn<QString>("color");

    // The same two colours the key rows of button_background expect, here read through the labels
    // lying on the key.
    QTest::newRow("at rest") << false << "#f4f5f8";
    QTest::newRow("under the mouse") << true << "#e8eaf0";
}

void TestStyle::key_labels_let_the_key_show_through() {
    QFETCH(bool, hovered);
    QFETCH(QString, color);

    Scene scene;
    auto* key = scene.add<QPushButton>(QString(), QStringLiteral("key"));
    key->setFixedSize(90, 60);
    // Built on the button itself, so the labels added to it become children of the key and are
    // drawn over it.
    auto* inside = new QVBoxLayout(key);
    QList<QLabel*> labels;
    for (const auto& [klass, text] : {std::pair{"keyDigit", "5"}, std::pair{"keySub", "JKL"}}) {
        auto* label = new QLabel(QString::fromLatin1(text));
        label->setProperty("class", QString::fromLatin1(klass));
        // Centring the text keeps glyphs out of the label's corner, where the ground colour is
        // read below.
        label->setAlignment(Qt::AlignCenter);
        inside->addWidget(label);
        labels << label;
    }
    QVERIFY(scene.show());
    hover(key, hovered);

    // One image serves the whole scan. Calling scene.pixel() instead would render the window for
    // every point, 1200 times for a label of 60 by 20.
    const QImage shot = scene.window.grab().toImage();
    for (QLabel* label : labels) {
        const QRect area(label->mapTo(&scene.window, QPoint(0, 0)), label->size());
        // An empty area would let the loops below finish without looking at a single pixel, and
        // the test would pass for nothing.
        QVERIFY(!area.isEmpty());
        // The label's own ground is the key's colour...
        QCOMPARE(shot.pixelColor(area.topLeft() + QPoint(1, 1)).name(), color);
        // ...and nowhere inside it does the sheet's white come through.
        for (int y = area.top(); y <= area.bottom(); ++y) {
            // QRect's right() and bottom() are the last pixels inside it (left 10 and width 60
            // give right 69), so the bounds are inclusive.
            for (int x = area.left(); x <= area.right(); ++x) {
                // Dark text blended with the key's grey stays darker than white, so a match means
                // that something painted a white ground.
                if (shot.pixelColor(x, y) == QColor(Qt::white))
                    QFAIL(qPrintable(QStringLiteral("white at (%1, %2) inside the %3 label")
                                         .arg(x)
                                         .arg(y)
                                         .arg(label->property("class").toString())));
            }
        }
    }
}

void TestStyle::strips_and_frames_data() {
    QTest::addColumn<QString>("object_name");
    QTest::addColumn<bool>("frame");
    QTest::addColumn<bool>("hovered");
    // Three samples down the middle of the widget: its centre, its first pixel row and its last.
    // Where only the bottom has a line, `top` equals `inside`; for consultParties both edges
    // differ from the centre.
    QTest::addColumn<QString>("inside");
    QTest::addColumn<QString>("top");
    QTest::addColumn<QString>("bottom");

    // clang-format off
    QTest::newRow("header") << "header" << false << false << "#ffffff" << "#ffffff" << "#eeeeee";
    QTest::newRow("statusBar") << "statusBar" << false << false << "#f8f9fb" << "#f8f9fb" << "#eeeeee";
    QTest::newRow("historyItem") << "historyItem" << false << false << "#ffffff" << "#ffffff" << "#f0f1f5";
    // The mouse changes the fill and leaves the bottom line as it was.
    QTest::newRow("historyItem hovered") << "historyItem" << false << true << "#f4f5f8" << "#f4f5f8" << "#f0f1f5";
    QTest::newRow("consultParties") << "consultParties" << true << false << "#f8f9fb" << "#e2e5f0" << "#e2e5f0";
    // clang-format on
}

void TestStyle::strips_and_frames() {
    QFETCH(QString, object_name);
    QFETCH(bool, frame);
    QFETCH(bool, hovered);
    QFETCH(QString, inside);
    QFETCH(QString, top);
    QFETCH(QString, bottom);

    Scene scene;
    QWidget* strip = frame ? static_cast<QWidget*>(scene.add<QFrame>(object_name))
                           : scene.add<QWidget>(object_name);
    // An empty QWidget has no size of its own and the stretch below would squeeze it flat. At 40
    // px the rows read are 20, 0 and 39.
    strip->setFixedHeight(40);
    // The history row asks for this itself so that its rules paint it.
    strip->setAttribute(Qt::WA_StyledBackground);
    // Makes Qt repaint the widget when the mouse enters or leaves, which a plain QWidget does not
    // do by itself.
    strip->setAttribute(Qt::WA_Hover);
    QVERIFY(scene.show());
    hover(strip, hovered);

    const int mid = strip->width() / 2;
    QCOMPARE(scene.pixel(strip, QPoint(mid, strip->height() / 2)).name(), inside);
    QCOMPARE(scene.pixel(strip, QPoint(mid, 0)).name(), top);
    QCOMPARE(scene.pixel(strip, QPoint(mid, strip->height() - 1)).name(), bottom);
}

void TestStyle::line_edit_border_data() {
    QTest::addColumn<QString>("object_name");
    QTest::addColumn<bool>("focused");
    QTest::addColumn<QString>("border");

    QTest::newRow("line edit") << "" << false << "#dde1ea";
    QTest::newRow("line edit focused") << "" << true << "#0065ff";
    // This field has a text look of its own but must keep the common border in both states.
    QTest::newRow("displayField") << "displayField" << false << "#dde1ea";
    QTest::newRow("displayField focused") << "displayField" << true << "#0065ff";
}

void TestStyle::line_edit_border() {
    QFETCH(QString, object_name);
    QFETCH(bool, focused);
    QFETCH(QString, border);

    Scene scene;
    // Left empty, so no text can lie at the points read below.
    auto* edit = scene.add<QLineEdit>(object_name);
    // Something else takes the focus when the edit must not have it.
    auto* other = scene.add<QPushButton>(QString());
    QVERIFY(scene.show());
    // A widget gets the keyboard focus only in the active window, so the window is activated, and
    // waited for, before setFocus().
    scene.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&scene.window));
    // The cast gives both branches a common type, as neither QLineEdit nor QPushButton converts to
    // the other.
    QWidget* target = focused ? static_cast<QWidget*>(edit) : other;
    target->setFocus();
    // Polls with a time limit, as the focus may arrive only after further events have been
    // handled.
    QTRY_VERIFY(target->hasFocus());

    QCOMPARE(scene.pixel(edit, QPoint(edit->width() / 2, 0)).name(), border);
    QCOMPARE(scene.pixel(edit, QPoint(edit->width() / 2, edit->height() - 1)).name(), border);
    // Inside the border the sheet's white.
    QCOMPARE(scene.pixel(edit, QPoint(3, edit->height() / 2)).name(), QStringLiteral("#ffffff"));
}

void TestStyle::display_field_centres_its_text() {
    Scene scene;
    auto* display = scene.add<QLineEdit>(QStringLiteral("displayField"));
    auto* plain = scene.add<QLineEdit>(QString());
    QVERIFY(scene.show());
    // The test sets no alignment itself, so the value must come from the sheet, applied while the
    // window was being shown.
    QCOMPARE(display->alignment(), Qt::AlignCenter);
    // The unnamed edit shows that the centring is tied to the name and does not reach line edits
    // in general.
    QVERIFY(plain->alignment() != Qt::AlignCenter);
}

void TestStyle::list_widget_look() {
    Scene scene;
    auto* list = scene.add<QListWidget>(QString());
    list->addItems({QStringLiteral("PCMU"), QStringLiteral("PCMA"), QStringLiteral("opus")});
    list->setFixedHeight(150);
    // In a list's default selection mode this also selects the row, leaving row 0 as the plain one
    // to compare with.
    list->setCurrentRow(1);
    QVERIFY(scene.show());

    QCOMPARE(scene.pixel(list, QPoint(list->width() / 2, 0)).name(), QStringLiteral("#dde1ea"));
    // Item rectangles are in viewport coordinates. Mapping them from the list instead would shift
    // the points by the width of its frame.
    QWidget* viewport = list->viewport();
    const QRect selected = list->visualItemRect(list->item(1));
    const QRect plain = list->visualItemRect(list->item(0));
    // Near the right end of the row, past the short left-aligned text: a rectangle with right() at
    // 279 is read at x = 277.
    QCOMPARE(scene.pixel(viewport, QPoint(selected.right() - 2, selected.center().y())).name(),
             QStringLiteral("#dbeafe"));
    QCOMPARE(scene.pixel(viewport, QPoint(plain.right() - 2, plain.center().y())).name(),
             QStringLiteral("#ffffff"));
    // Items get their vertical padding: taller than the text alone.
    QVERIFY(selected.height() >= list->fontMetrics().height() + 12);
}

int main(int argc, char** argv) {
    // These tests read pixels back, so they draw offscreen unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform plugin is chosen in this constructor, so the variable has to be set by now. The
    // object must also exist before any test makes a widget.
    QApplication app(argc, argv);
    TestStyle test;
    // Gives the number of failed tests as the exit code, 0 when all pass.
    return QTest::qExec(&test, argc, argv);
}

#include "test_style.moc"
