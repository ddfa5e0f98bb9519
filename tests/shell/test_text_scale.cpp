// The window under a desktop whose text is larger than usual: the application font grows, and
// every screen must show its words whole, inside the window, and as large as the desktop's own
// text. Measured on the widgets' real geometry with the fonts' real metrics.

#include "app/screens/about_screen.h"
#include "app/screens/blf_panel.h"
#include "app/screens/call_screen.h"
#include "app/screens/consult_screen.h"
#include "app/screens/dial_screen.h"
#include "app/screens/dtmf_screen.h"
#include "app/screens/history_screen.h"
#include "app/screens/incoming_screen.h"
#include "app/screens/provision_screen.h"
#include "app/screens/settings_screen.h"
#include "app/screens/transfer_screen.h"
#include "app/shell/main_window.h"
#include "app/store/history.h"
#include "support/app_fixture.h"
#include "support/test_env.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFontInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest>

#include <climits>
#include <functional>
#include <memory>

using namespace nivo;

namespace {

using test::App;

// The window's sizes at the desktop's usual text size, as users have always had them.
constexpr QSize NORMAL_SIZE(300, 500);
// The scaled rows use these only as a base. At scale 1.0 the settings scene must match the width
// exactly, while the minimum height is a lower bound. An open panel keeps the normal height and
// changes the width alone, so it is checked as 620x500.
constexpr int SETTINGS_WIDTH = 560;
constexpr int SETTINGS_MIN_HEIGHT = 640;
constexpr int PANEL_OPEN_WIDTH = 620;

// The application font as the platform gave it, before any row changed it.
QFont default_font;

// Builds one row in the shape that read_snapshot is fed in the panel scene. The keys are data, so
// they must stay spelled as they are here.
QJsonObject ramal(const QString& extension, const QString& name, const QString& status) {
    return {{"extensao", extension}, {"nome", name}, {"status", status}};
}

// Brings the window to one of its screens, with the kind of content a user sees there.
void show_scene(MainWindow& w, const QString& scene) {
    // The scene names are matched literally against SCENES. Each branch fills its screen with
    // content first or goes through the window's own button, and callers run settle() afterwards
    // before measuring anything.
    if (scene == QLatin1String("dial")) {
        w.stack()->setCurrentWidget(w.dial_screen());
        w.dial_screen()->set_number(QStringLiteral("1002"));
    } else if (scene == QLatin1String("call")) {
        w.call_screen()->set_call_info(QStringLiteral("1002"), QStringLiteral("Maria Aparecida"));
        w.call_screen()->set_timer_text(QStringLiteral("01:23"));
        w.call_screen()->set_encrypted(true);
        w.call_screen()->set_other_calls({{7, QStringLiteral("1003")}});
        w.stack()->setCurrentWidget(w.call_screen());
    } else if (scene == QLatin1String("incoming")) {
        w.incoming_screen()->set_call_info(QStringLiteral("1002"), QStringLiteral("Ana"));
        w.stack()->setCurrentWidget(w.incoming_screen());
    } else if (scene == QLatin1String("dtmf")) {
        w.stack()->setCurrentWidget(w.dtmf_screen());
    } else if (scene == QLatin1String("transfer")) {
        w.transfer_screen()->set_target(QStringLiteral("1003"));
        w.stack()->setCurrentWidget(w.transfer_screen());
    } else if (scene == QLatin1String("consult")) {
        w.consult_screen()->set_parties(QStringLiteral("1002"), QStringLiteral("1003"));
        w.stack()->setCurrentWidget(w.consult_screen());
    } else if (scene == QLatin1String("history")) {
        // The records are dated relative to the present, so the list looks the same whenever the
        // test runs: one from now, one from 25 hours ago (90000 s) and one from a little over ten
        // days ago (900000 s).
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        w.history_screen()->set_records({
            {QStringLiteral("1002"),
             QStringLiteral("Ana"),
             QStringLiteral("incoming"),
             65,
             now,
             {}},
            {QStringLiteral("1003"), QString(), QStringLiteral("missed"), 0, now - 90000,
             QStringLiteral("Não perturbe")},
            {QStringLiteral("1004"),
             QStringLiteral("Bia"),
             QStringLiteral("outgoing"),
             3725,
             now - 900000,
             {}},
        });
        w.stack()->setCurrentWidget(w.history_screen());
    } else if (scene == QLatin1String("about")) {
        // Clicking the button, instead of switching the stack directly, runs whatever the window
        // has connected to it. The settings scene and the panel scene do the same, and their
        // expected sizes differ from NORMAL_SIZE.
        w.about_button()->click();
    } else if (scene == QLatin1String("settings")) {
        w.settings_button()->click();
    } else if (scene == QLatin1String("provision")) {
        w.stack()->setCurrentWidget(w.provision_screen());
    } else if (scene == QLatin1String("panel")) {
        w.stack()->setCurrentWidget(w.dial_screen());
        // The extensions are set before the click, so the panel already has rows in three
        // different states when it opens.
        w.blf_panel()->set_ramais(nivo::blf::read_snapshot(
            {ramal("201", "Ana", "NOT_INUSE"), ramal("202", "Bia", "INUSE"),
             ramal("203", "Caio", "RINGING")},
            {{"livres", 1}, {"ocupados", 1}, {"tocando", 1}}));
        w.blf_button()->click();
    } else {
        // A name added to SCENES without a branch here aborts the whole run, so it cannot pass by
        // measuring whichever screen happened to be showing.
        qFatal("unknown scene");
    }
}

// Lets queued layout passes and the window's own deferred sizing run.
void settle() {
    // One layout pass can post another, for instance when a child's new size hint invalidates its
    // parent, so a single round is not enough. The count is fixed and nothing waits on the clock:
    // work put on a timer that is not yet due will not have run when this returns.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

// Names a widget by its chain of ancestors for failure messages. Walking up from the widget and
// prepending each step puts the outermost parent first, so a label in a stack ends in
// "/QStackedWidget(...)/QLabel(...)".
QString describe(const QWidget* w) {
    QString path;
    for (const QObject* o = w; o; o = o->parent())
        path.prepend(QStringLiteral("/%1(%2)").arg(
            QString::fromLatin1(o->metaObject()->className()), o->objectName()));
    return path;
}

// The text a widget currently draws, as far as it is a label, a button or a line edit. Anything
// else, such as a list or a combo box, gives an empty string, and text_pixel_sizes() therefore
// leaves it out.
QString text_of(const QWidget* w) {
    if (const auto* label = qobject_cast<const QLabel*>(w))
        return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(w))
        return button->text();
    // An empty field draws its hint, so that counts as its text. Otherwise displayText() is used
    // because it is what appears on screen, for example the mask characters of a password field.
    if (const auto* edit = qobject_cast<const QLineEdit*>(w))
        return edit->text().isEmpty() ? edit->placeholderText() : edit->displayText();
    return {};
}

// The size `text` needs in `w`'s font, wrapped to `wrap_width` when that is positive.
QSize text_size(const QWidget* w, const QString& text, int wrap_width, bool rich) {
    // Rich text has to be laid out as a document, since font metrics would count the tags as
    // words. The document margin is zeroed because QTextDocument adds one by default, which would
    // make every label seem to need more room than it does.
    if (rich) {
        QTextDocument doc;
        doc.setDefaultFont(w->font());
        doc.setDocumentMargin(0);
        doc.setHtml(text);
        if (wrap_width > 0)
            doc.setTextWidth(wrap_width);
        // idealWidth() is the width the laid-out text really uses. It can exceed the wrap width
        // when a single word is too long to break, and that is how such a word gets reported.
        // Rounding up keeps a fraction of a pixel from being lost.
        return QSize(qCeil(doc.idealWidth()), qCeil(doc.size().height()));
    }
    // The height is left unbounded so that only the width forces line breaks. Wrapping happens
    // between words, so a word wider than wrap_width yields a rectangle wider than wrap_width, and
    // the caller's width comparison catches it.
    const QFontMetrics fm = w->fontMetrics();
    if (wrap_width > 0)
        return fm.boundingRect(QRect(0, 0, wrap_width, INT_MAX), Qt::TextWordWrap, text).size();
    // With the mnemonic flag the ampersand of a shortcut takes no width, so "&Ok" is measured as
    // "Ok". Line breaks already in the text still count towards the height.
    return fm.size(Qt::TextShowMnemonic, text);
}

// Why the words of `w` do not show whole, or empty when they do.
QString clipped_text(QWidget* w) {
    // Each kind of widget is compared with the area its text is drawn in, not with its outer size.
    // The returned reason carries needed and available pixels, and problems() puts the widget's
    // path in front of it.
    const QString text = text_of(w);
    if (auto* label = qobject_cast<QLabel*>(w)) {
        if (text.isEmpty() || !label->pixmap().isNull())
            return {};
        // A label's margin is separate from its contents margins, and contentsRect() takes off
        // only the latter, so it is removed here on all four sides.
        const int m = label->margin();
        const QRect area = label->contentsRect().adjusted(m, m, -m, -m);
        const bool rich = label->textFormat() == Qt::RichText ||
                          (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
        // Zero means no wrapping. A wrapping label squeezed to no width also passes zero, is then
        // measured on one line, and is reported because that line is wider than its area.
        const QSize need = text_size(w, text, label->wordWrap() ? area.width() : 0, rich);
        if (need.width() > area.width() || need.height() > area.height())
            return QStringLiteral("needs %1x%2, has %3x%4")
                .arg(need.width())
                .arg(need.height())
                .arg(area.width())
                .arg(area.height());
        return {};
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        if (text.isEmpty() && button->icon().isNull())
            return {};
        // The option is filled by hand because the button's own initStyleOption() is protected.
        // The style needs it to work out how much of the button is left for contents after its
        // frame and padding.
        QStyleOptionButton opt;
        opt.initFrom(button);
        opt.text = text;
        opt.icon = button->icon();
        opt.iconSize = button->iconSize();
        const QRect area =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, button);
        QSize need = text.isEmpty() ? QSize(0, 0) : text_size(w, text, 0, false);
        // Icon and text sit side by side, so widths add up while the taller one sets the height. A
        // 40x16 text with a 20x20 icon needs 60x20.
        if (!button->icon().isNull()) {
            need.rwidth() += button->iconSize().width();
            need.setHeight(std::max(need.height(), button->iconSize().height()));
        }
        if (need.width() > area.width() || need.height() > area.height())
            return QStringLiteral("'%1' needs %2x%3, has %4x%5")
                .arg(text)
                .arg(need.width())
                .arg(need.height())
                .arg(area.width())
                .arg(area.height());
        return {};
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        QStyleOptionFrame opt;
        opt.initFrom(edit);
        opt.rect = edit->rect();
        opt.lineWidth = edit->hasFrame()
                            ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit)
                            : 0;
        // The style knows nothing of margins set on the line edit itself, so they come off the
        // rectangle it returns.
        const QMargins margins = edit->textMargins();
        const QRect area = edit->style()
                               ->subElementRect(QStyle::SE_LineEditContents, &opt, edit)
                               .marginsRemoved(margins);
        // Qt elides a hint that is too long on its own; what the user typed must show whole.
        const int need_width = edit->text().isEmpty() ? 0 : text_size(w, text, 0, false).width();
        // The height is checked even for an empty field, since its hint or the next typed
        // character needs a full line of the font.
        if (need_width > area.width() || edit->fontMetrics().height() > area.height())
            return QStringLiteral("'%1' needs %2x%3, has %4x%5")
                .arg(text)
                .arg(need_width)
                .arg(edit->fontMetrics().height())
                .arg(area.width())
                .arg(area.height());
        return {};
    }
    if (auto* list = qobject_cast<QListWidget*>(w)) {
        for (int i = 0; i < list->count(); ++i) {
            // Each row must be at least one line of text high and lie wholly inside the viewport.
            // A list that has to scroll to show its rows is therefore reported, so scenes should
            // put in only as many rows as are meant to fit.
            const QRect cell = list->visualItemRect(list->item(i));
            if (cell.height() < list->fontMetrics().height() ||
                !list->viewport()->rect().contains(cell))
                return QStringLiteral("row '%1' at %2,%3 %4x%5 of a %6x%7 list")
                    .arg(list->item(i)->text())
                    .arg(cell.x())
                    .arg(cell.y())
                    .arg(cell.width())
                    .arg(cell.height())
                    .arg(list->viewport()->width())
                    .arg(list->viewport()->height());
        }
        return {};
    }
    // Check boxes and lists to pick from: the style knows what their text and box take.
    if (qobject_cast<QCheckBox*>(w) || qobject_cast<QComboBox*>(w)) {
        const QSize need = w->minimumSizeHint();
        if (need.width() > w->width() || need.height() > w->height())
            return QStringLiteral("needs %1x%2, has %3x%4")
                .arg(need.width())
                .arg(need.height())
                .arg(w->width())
                .arg(w->height());
    }
    return {};
}

// The area `w` can be seen in: the window, or the content of the scroll area it sits in.
QWidget* frame_of(QWidget* w) {
    // Climbs until it finds a scroll area's viewport, so the nearest enclosing scroll area wins.
    // Content that is merely scrolled out of sight is then not a problem, because it is judged
    // against the full scrolled widget and not the visible part. For that scrolled widget itself
    // the answer is the widget itself.
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (auto* scroll = qobject_cast<QScrollArea*>(p->parentWidget()))
            if (p == scroll->viewport())
                return scroll->widget() ? scroll->widget() : p;
    return w->window();
}

// Every problem a user would see on the window as it shows now.
QStringList problems(MainWindow& w) {
    QStringList out;
    for (QWidget* child : w.findChildren<QWidget*>()) {
        // isVisibleTo() leaves out the stack's pages that are not current, and the window() test
        // leaves out children that are windows of their own, such as popups.
        if (child->window() != &w || !child->isVisibleTo(&w))
            continue;
        QWidget* frame = frame_of(child);
        // A scroll area's content is its own frame, so there is nothing to compare it with here.
        // Its width is checked against the viewport below.
        if (frame != child) {
            const QRect where(child->mapTo(frame, QPoint(0, 0)), child->size());
            if (!frame->rect().contains(where))
                out << QStringLiteral("outside: %1 at %2,%3 %4x%5 in %6x%7")
                           .arg(describe(child))
                           .arg(where.x())
                           .arg(where.y())
                           .arg(where.width())
                           .arg(where.height())
                           .arg(frame->width())
                           .arg(frame->height());
        }
        // A form that does not scroll sideways must fit the width of its view.
        if (auto* scroll = qobject_cast<QScrollArea*>(child);
            scroll && scroll->widget() &&
            scroll->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff &&
            scroll->widget()->width() > scroll->viewport()->width())
            out << QStringLiteral("too wide: %1 holds %2px in %3px")
                       .arg(describe(child))
                       .arg(scroll->widget()->width())
                       .arg(scroll->viewport()->width());
        const QString why = clipped_text(child);
        if (!why.isEmpty())
            out << QStringLiteral("clipped: %1 %2").arg(describe(child), why);
    }
    return out;
}

// The search starts at the widget itself, so the panel counts as being inside itself.
bool in_panel(const QWidget* w) {
    for (; w; w = w->parentWidget())
        if (qobject_cast<const BlfPanel*>(w))
            return true;
    return false;
}

// The pixel sizes of every text the window holds, in the order the window made them.
QList<int> text_pixel_sizes(MainWindow& w) {
    QList<int> sizes;
    for (QWidget* child : w.findChildren<QWidget*>()) {
        // Visibility is deliberately not asked about, so texts on pages that are not showing are
        // included too. That makes the list cover the whole window, and two windows brought to the
        // same scene can be compared index by index.
        if (child->window() != &w || text_of(child).isEmpty())
            continue;
        // The extension panel keeps its own look; its texts are checked for fit only.
        if (in_panel(child))
            continue;
        // QFontInfo reports the size of the font actually in use. QFont::pixelSize() would give -1
        // for a font whose size was set in points.
        sizes << QFontInfo(child->font()).pixelSize();
    }
    return sizes;
}

// The status strip's text, which speaks in the window's ordinary body size.
QLabel* body_label(MainWindow& w) {
    // The label is found by its content: the first one whose text equals the window's status text.
    // A scene that shows the same words in an earlier label would change which one is measured.
    for (QLabel* label : w.findChildren<QLabel*>())
        if (label->text() == w.status_text())
            return label;
    return nullptr;
}

// Scales from the saved default and not from the current font, so repeated calls do not multiply:
// 1.25 followed by 1.5 gives 1.5. With a 10 point default, 1.5 sets 15 points.
void set_desktop_scale(qreal scale) {
    QFont font = default_font;
    font.setPointSizeF(default_font.pointSizeF() * scale);
    QApplication::setFont(font);
}

// Reads the application font as it is now, so call it after set_desktop_scale() to get the
// enlarged size.
int desktop_text_px() {
    return QFontInfo(QApplication::font()).pixelSize();
}

// Each name must have a branch in show_scene(). These 11 scenes at four scales make 44 rows.
const QStringList SCENES = {"dial",    "call",  "incoming", "dtmf",      "transfer", "consult",
                            "history", "about", "settings", "provision", "panel"};

} // namespace

// The test runs against real windows built by App, first starting under a given text size and then
// living through a change of it. The application font is global to the process, so init() and
// cleanup() both put it back around each row.
class TestTextScale : public QObject {
    Q_OBJECT
private:
    // Held as a member so that it outlives the App objects, which are local to the test functions.
    // The next init() replaces it.
    std::unique_ptr<QTemporaryDir> _home;

private slots:
    // Has to run before anything calls setFont(), as every scale is computed from this copy. A
    // font sized in pixels reports -1 points, which cannot be scaled, and a failure here makes Qt
    // Test skip the test functions.
    void initTestCase() {
        default_font = QApplication::font();
        QVERIFY(default_font.pointSizeF() > 0);
    }

    // Qt Test calls this before every data row, not just once per function, so each scale and
    // scene pair starts afresh.
    void init() {
        _home = nivo::test::private_home();
        QApplication::setFont(default_font);
    }

    // Runs even when a failed check has returned early from the test, so an enlarged font does not
    // leak into the next one.
    void cleanup() { QApplication::setFont(default_font); }

    void every_screen_shows_its_words_whole_data() {
        QTest::addColumn<qreal>("scale");
        QTest::addColumn<QString>("scene");
        for (const qreal scale : {1.0, 1.25, 1.5, 2.0})
            for (const QString& scene : SCENES)
                QTest::addRow("%s x%.2f", qPrintable(scene), scale) << scale << scene;
    }
    // Each row builds the scene twice, once at the usual size as a reference and once at the row's
    // scale. The inner block destroys the first window before the font changes, so only its
    // numbers are carried over.
    void every_screen_shows_its_words_whole() {
        QFETCH(qreal, scale);
        QFETCH(QString, scene);

        // The same screen at the usual text size, for how much each text has grown.
        QList<int> usual_sizes;
        int usual_body = 0;
        {
            App app(false);
            show_scene(*app.window, scene);
            app.window->show();
            QVERIFY(QTest::qWaitForWindowExposed(app.window.get()));
            settle();
            usual_sizes = text_pixel_sizes(*app.window);
            usual_body = QFontInfo(body_label(*app.window)->font()).pixelSize();
        }

        // The font is set before the window is constructed, so this covers a program started on a
        // desktop with large text. A change while running has its own test below.
        set_desktop_scale(scale);
        App app(false);
        MainWindow& w = *app.window;
        show_scene(w, scene);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        settle();

        // All problems are collected before failing, so one run lists every clipped or misplaced
        // widget of the scene.
        const QStringList found = problems(w);
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));

        // The exact comparison works because 1.0 comes unchanged from the data table. These rows
        // check the fixed sizes and stop, as there is no growth to measure.
        if (scale == 1.0) {
            if (scene == QLatin1String("settings")) {
                QCOMPARE(w.width(), SETTINGS_WIDTH);
                QVERIFY(w.height() >= SETTINGS_MIN_HEIGHT);
            } else if (scene == QLatin1String("panel")) {
                QCOMPARE(w.size(), QSize(PANEL_OPEN_WIDTH, NORMAL_SIZE.height()));
            } else {
                QCOMPARE(w.size(), NORMAL_SIZE);
            }
            return;
        }

        // The window's ordinary text is at least as large as the desktop's.
        QLabel* body = body_label(w);
        QVERIFY(body);
        const int body_px = QFontInfo(body->font()).pixelSize();
        QVERIFY2(
            body_px >= desktop_text_px(),
            qPrintable(
                QStringLiteral("body %1px, desktop %2px").arg(body_px).arg(desktop_text_px())));
        // And every other text grew with it, none left at its old size; a pixel of rounding
        // either way.
        const QList<int> sizes = text_pixel_sizes(w);
        // The loop below pairs texts by position, which means something only if both windows hold
        // the same number of them.
        QCOMPARE(sizes.size(), usual_sizes.size());
        // Growth is taken from the body text and not from the scale, because rounding to whole
        // pixels makes the two differ. If the body goes from 13 to 20 px, growth is about 1.54: an
        // 11 px text should reach 17 and passes from 16 up, and the window must be at least 461
        // wide. Both are lower bounds, so growing more is accepted.
        const qreal growth = qreal(body_px) / usual_body;
        for (int i = 0; i < sizes.size(); ++i)
            QVERIFY2(sizes[i] + 1 >= qRound(usual_sizes[i] * growth),
                     qPrintable(QStringLiteral("text %1: %2px at the usual size, %3px now, body "
                                               "grew %4x")
                                    .arg(i)
                                    .arg(usual_sizes[i])
                                    .arg(sizes[i])
                                    .arg(growth)));
        // The window grew with its text rather than squeezing it.
        QVERIFY2(w.width() >= qRound(NORMAL_SIZE.width() * growth) - 1,
                 qPrintable(QStringLiteral("%1 wide").arg(w.width())));
    }

    // A desktop whose text size changes while the program runs.
    void the_window_follows_a_change_of_text_size() {
        App app(false);
        MainWindow& w = *app.window;
        show_scene(w, QStringLiteral("dial"));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        settle();
        QCOMPARE(w.size(), NORMAL_SIZE);

        // The window already exists here, so it has to react to the font change itself. settle()
        // must follow, since the new layout and size arrive through the event loop.
        set_desktop_scale(1.5);
        settle();
        QVERIFY(QFontInfo(body_label(w)->font()).pixelSize() >= desktop_text_px());
        QVERIFY(w.width() > NORMAL_SIZE.width());
        QStringList found = problems(w);
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));

        // Other screens made before the change follow it too.
        show_scene(w, QStringLiteral("call"));
        settle();
        found = problems(w);
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));

        // Going back must give exactly the starting size, though another screen is now showing.
        // Sizes that only ever grow, or that are scaled from the current size and pick up
        // rounding, would fail here.
        QApplication::setFont(default_font);
        settle();
        QCOMPARE(w.size(), NORMAL_SIZE);
    }
};

// The QApplication must exist before the test runs, since fonts and widgets depend on it. It is
// declared first and so is destroyed last, after the test object and the directory that object
// holds.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TestTextScale test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_text_scale.moc"
