/*
 * Checks the widgets and image helpers of the look library by reading back what they set and draw:
 * style sheets, opacity, geometry, layout items and single pixels. A slot whose name ends in _data
 * fills a table, and Qt Test runs the slot of the same name once per row, passing the values
 * through QFETCH. The dot tests reach the pulse through the object tree and move its clock by
 * hand, so they wait for no real time. The failure line tests do run the event loop, because a
 * real timer hides the line. main() settles the drawing platform before the application object
 * exists, then runs the slots in order.
 */
#include "app/look/widgets.h"

#include "app/base/assets.h"

#include <QApplication>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

using nivo::StatusDot;

namespace {

// The dot owns its pulse animation.
QPropertyAnimation* pulse_of(StatusDot& dot) {
    // Searches the children recursively and gives null if there is none, so callers check the
    // pointer before using it.
    return dot.findChild<QPropertyAnimation*>();
}

// The numbers the dot's own style sheet gives for `property`, e.g. "border-radius" -> "4px".
QString style_value(const QWidget& widget, const QString& property) {
    // The name must stand at the start of the sheet or after a semicolon, so asking for "color"
    // does not match inside "background-color". The capture is lazy and stops before trailing
    // blanks: "border-radius: 4px ;" gives "4px". escape() keeps the name literal. Only bare
    // declarations are understood; a first property behind a selector and its brace would not be
    // found.
    const QRegularExpression re(QStringLiteral("(?:^|;)\\s*%1\\s*:\\s*([^;]+?)\\s*(?:;|$)")
                                    .arg(QRegularExpression::escape(property)));
    const auto match = re.match(widget.styleSheet());
    // A property that is absent gives a null string, which fails the comparison with an expected
    // value rather than passing unnoticed.
    return match.hasMatch() ? match.captured(1) : QString();
}

// Opacity of the pulse at `ms` into a cycle: linear 1.0 -> 0.35 over 450 ms and back.
qreal expected_opacity(int ms) {
    // Folds later cycles onto the first: 1125 ms becomes 225 ms, halfway down, so 1.0 - 0.65 * 0.5
    // = 0.675.
    const int t = ms % 900;
    // Both halves give 0.35 at 450 ms, so the curve has no jump. On the way up, 600 ms gives 0.35
    // + 0.65 * 150 / 450, about 0.567.
    return t <= 450 ? 1.0 - 0.65 * t / 450.0 : 0.35 + 0.65 * (t - 450) / 450.0;
}

} // namespace

// Qt Test finds the tests as private slots, so a new test has to be declared here, and its table
// needs exactly the test's name plus _data. Each test builds its own widgets, so no state passes
// from one to the next.
class TestWidgets : public QObject {
    Q_OBJECT

private slots:
    void dot_starts_unregistered();
    void dot_state_colors_data();
    void dot_state_colors();
    void dot_is_a_circle_of_its_size_data();
    void dot_is_a_circle_of_its_size();
    void dot_pulse_is_linear_900ms_loop();
    void dot_pulse_does_not_restart_data();
    void dot_pulse_does_not_restart();
    void dot_steady_state_restores_full_opacity_data();
    void dot_steady_state_restores_full_opacity();
    void grid_icon_pixels_data();
    void grid_icon_pixels();
    void png_reads_as_qt_does_data();
    void png_reads_as_qt_does();
    void png_unreadable_is_null_data();
    void png_unreadable_is_null();
    void labeled_field_layout_data();
    void labeled_field_layout();
    void failure_line_shows_for_its_time();
    void failure_line_newer_message_restarts_the_countdown();
};

void TestWidgets::dot_starts_unregistered() {
    StatusDot dot;
    QCOMPARE(dot.state(), QStringLiteral("unregistered"));
    QCOMPARE(dot.color(), QColor("#94a3b8"));
    QCOMPARE(style_value(dot, QStringLiteral("background")), QStringLiteral("#94a3b8"));
    QVERIFY(!dot.pulsing());
    // The animation has to exist from construction, stopped, even though the first state is a
    // steady one.
    QPropertyAnimation* pulse = pulse_of(dot);
    QVERIFY(pulse);
    QCOMPARE(pulse->state(), QAbstractAnimation::Stopped);
    QCOMPARE(dot.size(), QSize(8, 8));
    QVERIFY(dot.text().isEmpty());

    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(dot.graphicsEffect());
    QVERIFY(effect);
    // Compared with == because QCOMPARE on floating-point values is fuzzy and would accept an
    // opacity just short of 1.
    QVERIFY(effect->opacity() == 1.0);
    QVERIFY(dot.opacity() == 1.0);
}

void TestWidgets::dot_state_colors_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("color");
    QTest::addColumn<bool>("pulses");

    QTest::newRow("registered") << "registered"
                                << "#22c55e" << false;
    QTest::newRow("connecting") << "connecting"
                                << "#f59e0b" << true;
    QTest::newRow("unregistered") << "unregistered"
                                  << "#94a3b8" << false;
    QTest::newRow("disconnected") << "disconnected"
                                  << "#f97316" << true;
    QTest::newRow("error") << "error"
                           << "#ef4444" << false;
    QTest::newRow("in_call") << "in_call"
                             << "#3b82f6" << false;
    // The remaining rows are names the dot does not know. They take the colour of "unregistered"
    // and do not pulse. Matching is case-sensitive, so "Connecting" counts as unknown.
    QTest::newRow("empty name") << ""
                                << "#94a3b8" << false;
    QTest::newRow("unknown name") << "ringing"
                                  << "#94a3b8" << false;
    QTest::newRow("wrong case") << "Connecting"
                                << "#94a3b8" << false;
}

void TestWidgets::dot_state_colors() {
    QFETCH(QString, state);
    QFETCH(QString, color);
    QFETCH(bool, pulses);

    StatusDot dot;
    // Start from a pulsing state so a steady one has something to stop.
    dot.set_state(QStringLiteral("connecting"));
    dot.set_state(state);

    // state() gives back the name as it was set, even an unknown one; only the colour falls back.
    QCOMPARE(dot.state(), state);
    QCOMPARE(dot.color().name(), color);
    QCOMPARE(style_value(dot, QStringLiteral("background")), color);
    QCOMPARE(dot.pulsing(), pulses);
    QPropertyAnimation* pulse = pulse_of(dot);
    QVERIFY(pulse);
    // pulsing() is held against the animation itself, so the flag and the real pulse cannot drift
    // apart.
    QCOMPARE(pulse->state() == QAbstractAnimation::Running, pulses);

    // What is drawn in the middle of the dot is that colour.
    const QImage shot = dot.grab().toImage();
    // No event loop has run since set_state(), so a pulse that has just started has not faded the
    // dot yet and the pulsing states show their plain colour too.
    QCOMPARE(shot.pixelColor(dot.width() / 2, dot.height() / 2).name(), color);
}

void TestWidgets::dot_is_a_circle_of_its_size_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("radius");

    // Size 0 is a marker for the constructor without arguments, not a size handed to the dot.
    QTest::newRow("default 8") << 0 << "4px";
    // The radius is half the side in whole pixels: 9 / 2 gives 4 and 15 / 2 gives 7.
    QTest::newRow("9 rounds down") << 9 << "4px";
    QTest::newRow("12") << 12 << "6px";
    QTest::newRow("15 rounds down") << 15 << "7px";
}

void TestWidgets::dot_is_a_circle_of_its_size() {
    QFETCH(int, size);
    QFETCH(QString, radius);

    std::unique_ptr<StatusDot> dot(size == 0 ? new StatusDot : new StatusDot(size));
    const int side = size == 0 ? 8 : size;
    QCOMPARE(dot->size(), QSize(side, side));
    // Equal minimum and maximum sizes keep a layout from stretching the dot out of its circle.
    QCOMPARE(dot->minimumSize(), QSize(side, side));
    QCOMPARE(dot->maximumSize(), QSize(side, side));
    QCOMPARE(style_value(*dot, QStringLiteral("border-radius")), radius);

    // The radius survives a state change.
    dot->set_state(QStringLiteral("error"));
    QCOMPARE(style_value(*dot, QStringLiteral("border-radius")), radius);

    // Drawn without a window background: the corners stay empty, the middle is filled.
    QImage shot(side, side, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels; without this fill the alpha checks on the corners would
    // mean nothing.
    shot.fill(Qt::transparent);
    dot->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    QCOMPARE(shot.pixelColor(side / 2, side / 2).name(), QStringLiteral("#ef4444"));
    // Full alpha can be expected because "error" is a steady state; a pulsing one could be caught
    // partly faded.
    QCOMPARE(shot.pixelColor(side / 2, side / 2).alpha(), 255);
    // At side 8 the centre of the corner pixel lies about 4.95 px from the middle, well outside
    // the radius of 4, so even a smoothed edge leaves it empty.
    QCOMPARE(shot.pixelColor(0, 0).alpha(), 0);
    QCOMPARE(shot.pixelColor(side - 1, side - 1).alpha(), 0);
}

void TestWidgets::dot_pulse_is_linear_900ms_loop() {
    StatusDot dot;
    dot.set_state(QStringLiteral("connecting"));
    QPropertyAnimation* pulse = pulse_of(dot);
    QVERIFY(pulse);

    // The pulse drives the graphics effect, not the widget, so the effect must stay the same
    // object for as long as the animation targets it.
    QCOMPARE(pulse->targetObject(), dot.graphicsEffect());
    QCOMPARE(pulse->propertyName(), QByteArray("opacity"));
    QCOMPARE(pulse->duration(), 900);
    // A loop count of -1 repeats until stopped.
    QCOMPARE(pulse->loopCount(), -1);
    QCOMPARE(pulse->easingCurve().type(), QEasingCurve::Linear);
    QCOMPARE(pulse->state(), QAbstractAnimation::Running);

    // Drive the pulse by hand through two cycles and read the effect's opacity.
    for (int ms : {0, 100, 225, 450, 600, 899, 900 + 225, 900 + 450}) {
        // Setting the time updates the opacity at once, without the event loop. The time counts
        // across loops, so 900 + 225 lands in the second cycle.
        pulse->setCurrentTime(ms);
        QVERIFY2(qAbs(dot.opacity() - expected_opacity(ms)) < 1e-6,
                 qPrintable(QStringLiteral("at %1 ms: opacity %2, expected %3")
                                .arg(ms)
                                .arg(dot.opacity())
                                .arg(expected_opacity(ms))));
    }
    // The last step was 1350 ms, the low point of the second cycle. The literal 0.35 checks it
    // independently of expected_opacity().
    QVERIFY(qAbs(dot.opacity() - 0.35) < 1e-6);
}

// The pairs cover a change between the two pulsing states in both directions and the same state
// set twice. In each case the colour may change but the pulse must run on.
void TestWidgets::dot_pulse_does_not_restart_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("color");

    QTest::newRow("connecting -> disconnected") << "connecting"
                                                << "disconnected"
                                                << "#f97316";
    QTest::newRow("disconnected -> connecting") << "disconnected"
                                                << "connecting"
                                                << "#f59e0b";
    QTest::newRow("connecting again") << "connecting"
                                      << "connecting"
                                      << "#f59e0b";
    QTest::newRow("disconnected again") << "disconnected"
                                        << "disconnected"
                                        << "#f97316";
}

void TestWidgets::dot_pulse_does_not_restart() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, color);

    StatusDot dot;
    dot.set_state(first);
    QPropertyAnimation* pulse = pulse_of(dot);
    QVERIFY(pulse);
    QCOMPARE(pulse->state(), QAbstractAnimation::Running);

    // 300 ms into the fall the opacity is 1.0 - 0.65 * 300 / 450, about 0.567. The check below 0.9
    // proves that the pulse really moved, since at full opacity a restart would go unseen.
    pulse->setCurrentTime(300);
    const qreal mid_pulse = dot.opacity();
    QVERIFY(mid_pulse < 0.9);

    dot.set_state(second);
    QCOMPARE(dot.color().name(), color);
    QCOMPARE(pulse->state(), QAbstractAnimation::Running);
    // Restarting the animation would put its time back to 0.
    QVERIFY2(pulse->currentTime() >= 300,
             qPrintable(QStringLiteral("pulse went back to %1 ms").arg(pulse->currentTime())));
    // The value can be equal because no events are processed between the two readings; an event
    // loop turn here would let the pulse advance.
    QCOMPARE(dot.opacity(), mid_pulse);
}

void TestWidgets::dot_steady_state_restores_full_opacity_data() {
    QTest::addColumn<QString>("steady");
    QTest::addColumn<int>("at_ms");

    // Each time leaves the dot visibly faded: 450 ms gives 0.35, 200 and 700 ms both give about
    // 0.71, and 1300 ms is 400 ms into the second cycle, about 0.42.
    QTest::newRow("registered at the low point") << "registered" << 450;
    QTest::newRow("error on the way down") << "error" << 200;
    QTest::newRow("in_call on the way up") << "in_call" << 700;
    QTest::newRow("unregistered in the second cycle") << "unregistered" << 1300;
    QTest::newRow("unknown name") << "whatever" << 450;
}

void TestWidgets::dot_steady_state_restores_full_opacity() {
    QFETCH(QString, steady);
    QFETCH(int, at_ms);

    StatusDot dot;
    dot.set_state(QStringLiteral("disconnected"));
    QPropertyAnimation* pulse = pulse_of(dot);
    QVERIFY(pulse);
    pulse->setCurrentTime(at_ms);
    QVERIFY(dot.opacity() < 0.9);

    // Stopping an animation leaves its property at the last value, so set_state() also has to put
    // the opacity back to 1. Otherwise the dot would stay as faded as the moment it was stopped.
    dot.set_state(steady);
    QCOMPARE(pulse->state(), QAbstractAnimation::Stopped);
    QVERIFY(!dot.pulsing());
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(dot.graphicsEffect());
    QVERIFY(effect);
    QVERIFY2(effect->opacity() == 1.0, qPrintable(QString::number(effect->opacity(), 'g', 17)));

    // Nothing left running moves it afterwards.
    QCoreApplication::processEvents();
    // Processing events gives a leftover animation tick the chance to change the opacity before
    // this reading.
    QVERIFY(dot.opacity() == 1.0);
}

void TestWidgets::grid_icon_pixels_data() {
    QTest::addColumn<bool>("defaults");
    QTest::addColumn<QString>("color");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("expected");

    // This row calls grid_icon() without arguments, so 17 and #444444 are the defaults it must
    // have. The empty colour is not used.
    QTest::newRow("defaults") << true << QString() << 17 << "#444444";
    QTest::newRow("white 24") << false << "#ffffff" << 24 << "#ffffff";
    QTest::newRow("named colour") << false << "red" << 20 << "#ff0000";
    QTest::newRow("rgb() colour") << false << "rgb(0, 128, 0)" << 33 << "#008000";
}

void TestWidgets::grid_icon_pixels() {
    QFETCH(bool, defaults);
    QFETCH(QString, color);
    QFETCH(int, size);
    QFETCH(QString, expected);

    const QIcon icon = defaults ? nivo::grid_icon() : nivo::grid_icon(color, size);
    QVERIFY(!icon.isNull());
    // The icon holds one picture, of the requested size. Asking for that same size below returns
    // it unscaled, so the samples are not blurred.
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(size, size)});
    const QImage image = icon.pixmap(QSize(size, size)).toImage();
    QCOMPARE(image.size(), QSize(size, size));

    // Pixel holding the point (u, v) of the 24-unit picture.
    auto at = [&](qreal u, qreal v) {
        // Rounds down to the pixel that contains the point: at size 17, 6.5 falls in pixel 4 and
        // 23 in pixel 16, the last one. Coordinates must stay below 24 to remain inside the image.
        return image.pixelColor(int(u * size / 24.0), int(v * size / 24.0));
    };

    // Middles of the four squares.
    for (const QPointF& p :
         {QPointF(6.5, 6.5), QPointF(17.5, 6.5), QPointF(6.5, 17.5), QPointF(17.5, 17.5)}) {
        const QColor c = at(p.x(), p.y());
        QVERIFY2(c.alpha() == 255 && c.name() == expected,
                 qPrintable(QStringLiteral("square at (%1, %2) is %3 alpha %4")
                                .arg(p.x())
                                .arg(p.y())
                                .arg(c.name())
                                .arg(c.alpha())));
    }
    // Margins, the gaps between the columns and rows, and the crossing in the middle.
    for (const QPointF& p :
         {QPointF(1, 1), QPointF(23, 23), QPointF(1, 6.5), QPointF(23, 17.5), QPointF(6.5, 1),
          QPointF(17.5, 23), QPointF(12, 6.5), QPointF(12, 17.5), QPointF(6.5, 12),
          QPointF(17.5, 12), QPointF(12, 12)}) {
        // The whole sampled pixel has to be free of ink. At size 17 the point 12 falls in pixel 8,
        // which spans about 11.3 to 12.7 units, so the gap must cover at least that range.
        QVERIFY2(at(p.x(), p.y()).alpha() == 0,
                 qPrintable(QStringLiteral("(%1, %2) is not transparent").arg(p.x()).arg(p.y())));
    }
}

// The logo, and pictures of the kinds a PNG file can hold, decode to the same pixels as Qt's
// own reader gives: straight alpha, a palette with transparency, grey levels.
void TestWidgets::png_reads_as_qt_does_data() {
    QTest::addColumn<QImage>("picture");
    // A null picture tells the test to read the logo from the assets instead of saving a picture
    // of its own.
    QTest::newRow("the logo") << QImage();

    // The channel formulas stay within 0 to 255: alpha runs from 0 at (0, 0) to 252 at (6, 4), so
    // no pixel is fully opaque.
    QImage rgba(7, 5, QImage::Format_ARGB32);
    for (int y = 0; y < rgba.height(); ++y)
        for (int x = 0; x < rgba.width(); ++x)
            rgba.setPixel(x, y, qRgba(x * 37, y * 51, 200 - x * 20, x * 40 + y * 3));
    QTest::newRow("colour and partial alpha") << rgba;

    QImage palette(6, 3, QImage::Format_Indexed8);
    // One opaque, one half transparent and one fully transparent entry. The (x + y) % 3 pattern
    // below uses all of them.
    palette.setColorTable({qRgba(255, 0, 0, 255), qRgba(0, 0, 255, 128), qRgba(0, 0, 0, 0)});
    for (int y = 0; y < palette.height(); ++y)
        for (int x = 0; x < palette.width(); ++x)
            palette.setPixel(x, y, uint((x + y) % 3));
    QTest::newRow("palette with transparency") << palette;

    QImage grey(4, 4, QImage::Format_Grayscale8);
    for (int y = 0; y < grey.height(); ++y)
        for (int x = 0; x < grey.width(); ++x)
            grey.setPixel(x, y, qRgb(x * 60 + y, x * 60 + y, x * 60 + y));
    QTest::newRow("grey levels") << grey;
}

void TestWidgets::png_reads_as_qt_does() {
    QFETCH(QImage, picture);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("picture.png"));
    if (picture.isNull())
        path = nivo::asset_path(QStringLiteral("logo_nivo.png"));
    else
        QVERIFY(picture.save(path, "PNG"));

    // Qt may choose another format for palette or grey files; converting to ARGB32 makes the pixel
    // values directly comparable.
    const QImage expected = QImage(path).convertToFormat(QImage::Format_ARGB32);
    QVERIFY(!expected.isNull());
    const QImage got = nivo::read_png(path);
    // The result is not converted first, so read_png() itself must deliver ARGB32, with colours
    // not premultiplied by alpha.
    QCOMPARE(got.format(), QImage::Format_ARGB32);
    // A difference in size ends the test here, before the loop could ask for pixels outside the
    // expected picture.
    QCOMPARE(got.size(), expected.size());
    for (int y = 0; y < got.height(); ++y)
        for (int x = 0; x < got.width(); ++x)
            QVERIFY2(got.pixel(x, y) == expected.pixel(x, y),
                     qPrintable(QStringLiteral("pixel (%1, %2): %3, Qt reads %4")
                                    .arg(x)
                                    .arg(y)
                                    .arg(got.pixel(x, y), 8, 16, QLatin1Char('0'))
                                    .arg(expected.pixel(x, y), 8, 16, QLatin1Char('0'))));
}

void TestWidgets::png_unreadable_is_null_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("exists");
    QTest::newRow("missing") << QByteArray() << false;
    // The content is the same as in the row above; only the exists flag separates an empty file
    // from a missing one.
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("not a PNG") << QByteArray("GIF89a not a png at all") << true;
    // The signature and the header chunk, cut off before the picture data.
    QFile logo(nivo::asset_path(QStringLiteral("logo_nivo.png")));
    // If the logo could not be read, the "cut short" row would turn into a second empty file.
    QVERIFY(logo.open(QIODevice::ReadOnly));
    const QByteArray whole = logo.readAll();
    QTest::newRow("cut short") << whole.left(whole.size() / 2) << true;
}

void TestWidgets::png_unreadable_is_null() {
    QFETCH(QByteArray, content);
    QFETCH(bool, exists);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("broken.png"));
    if (exists) {
        // The file object ends with this block, which flushes and closes it before read_png()
        // opens the same path.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
    }
    QVERIFY(nivo::read_png(path).isNull());
}

void TestWidgets::labeled_field_layout_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("min_before");

    // A min_before of 0 means the field gets no minimum height of its own.
    QTest::newRow("combo box") << "combo" << 0;
    QTest::newRow("combo box with a small minimum") << "combo" << 12;
    QTest::newRow("line edit") << "edit" << 0;
    QTest::newRow("line edit with a larger minimum") << "edit" << 50;
}

void TestWidgets::labeled_field_layout() {
    QFETCH(QString, kind);
    QFETCH(int, min_before);

    QWidget form;
    auto* outer = new QVBoxLayout(&form);
    QWidget* field = kind == QLatin1String("combo") ? static_cast<QWidget*>(new QComboBox)
                                                    : static_cast<QWidget*>(new QLineEdit);
    if (min_before > 0)
        field->setMinimumHeight(min_before);
    if (kind == QLatin1String("combo")) {
        // If the combo box were naturally 32 or taller, its final height would say nothing about
        // the minimum that labeled_field() sets.
        QVERIFY2(field->sizeHint().height() < 32, "fixture: the combo box must be shorter than 32");
    }

    QVBoxLayout* row = nivo::labeled_field(QStringLiteral("Servidor"), field);
    QVERIFY(row);
    QCOMPARE(row->count(), 2);
    auto* caption = qobject_cast<QLabel*>(row->itemAt(0)->widget());
    QVERIFY(caption);
    QCOMPARE(row->itemAt(1)->widget(), field);
    QCOMPARE(caption->text(), QStringLiteral("Servidor"));
    QCOMPARE(caption->styleSheet(),
             QStringLiteral("font-size: 13px; font-weight: 500; color: #666;"));
    // The minimum is replaced, not merely raised: 12 goes up to 32 and 50 comes down to 32.
    QCOMPARE(field->minimumHeight(), 32);

    // Adding the row to a layout installed on the form gives the caption and field the form as
    // their parent, which then deletes them.
    outer->addLayout(row);
    // The stretch takes the spare height of the 300 px form, so the row stays compact.
    outer->addStretch(1);
    form.resize(300, 300);
    form.show();
    // Positions and sizes are settled only once the form is shown and its layout has run, so the
    // geometry checks have to come after this.
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    // The caller's form owns both pieces once the row is in it.
    QCOMPARE(field->parentWidget(), &form);
    QCOMPARE(caption->parentWidget(), &form);

    // Caption above the field, 4 px between them, field at least 32 tall.
    QCOMPARE(field->geometry().top() - caption->geometry().bottom() - 1, 4);
    QVERIFY2(field->height() >= 32, qPrintable(QString::number(field->height())));
    if (kind == QLatin1String("combo"))
        QCOMPARE(field->height(), 32);

    // Qt accepted the caption's own style.
    QCOMPARE(caption->font().pixelSize(), 13);
    // Weight 500 in the style sheet is QFont::Medium, and the short colour #666 stands for
    // #666666.
    QCOMPARE(caption->font().weight(), QFont::Medium);
    QCOMPARE(caption->palette().color(QPalette::WindowText), QColor("#666666"));
}

// A failure shows, as written (never as markup), for its time, then goes and takes its text
// with it; dismissed early, it goes at once.
void TestWidgets::failure_line_shows_for_its_time() {
    // The argument is the display time in milliseconds.
    nivo::FailureLine line(250);
    // isHidden() reads the line's own flag, so the line must begin hidden and show itself only
    // when a message arrives.
    QVERIFY(line.isHidden());
    QCOMPARE(line.message(), QString());
    const QString message = QStringLiteral("Ramal ocupado <b>486</b>");
    line.show_message(message);
    QVERIFY(!line.isHidden());
    QCOMPARE(line.text(), message);
    QCOMPARE(line.textFormat(), Qt::PlainText);
    QCOMPARE(line.message(), message);
    QTRY_VERIFY_WITH_TIMEOUT(line.isHidden(), 2000);
    QVERIFY(line.text().isEmpty());
    QCOMPARE(line.message(), QString());

    line.show_message(QStringLiteral("outra"));
    // No event loop runs between these calls, so it is dismiss() and not the timer that hides the
    // line.
    line.dismiss();
    QVERIFY(line.isHidden());
    QCOMPARE(line.message(), QString());
}

// A newer message gets its full time rather than the rest of the older one's.
void TestWidgets::failure_line_newer_message_restarts_the_countdown() {
    nivo::FailureLine line(4000);
    // The pointer is fetched before any message and used throughout, so the line has to create its
    // timer at construction and restart that same one.
    auto* timer = line.findChild<QTimer*>();
    QVERIFY(timer);
    line.show_message(QStringLiteral("primeira"));
    // Lets at least a second of the 4000 ms pass. If the second message did not restart the timer,
    // the remaining time would still be 3000 or less and the check below would fail.
    QTRY_VERIFY_WITH_TIMEOUT(timer->remainingTime() <= 3000, 5000);
    line.show_message(QStringLiteral("segunda"));
    QVERIFY(timer->isActive());
    QVERIFY2(timer->remainingTime() > 3000, qPrintable(QString::number(timer->remainingTime())));
    QCOMPARE(line.message(), QStringLiteral("segunda"));
}

// Written out instead of using QTEST_MAIN because the platform variable must be set before
// QApplication is constructed, which is when Qt loads its platform plugin. A platform set in the
// environment is kept.
int main(int argc, char** argv) {
    // These tests read pixels back, so they draw offscreen unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Created after the application and destroyed before it, since widgets need a living
    // QApplication.
    TestWidgets test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_widgets.moc"
