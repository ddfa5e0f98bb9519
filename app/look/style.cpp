/*
 * Holds the program's look as one style sheet written in unscaled pixels, and enlarges it, along
 * with widget sizes, to follow the desktop's text size. The factor comes from the application font
 * and never drops below 1. Each set_scaled_ function stores the unscaled value in a dynamic
 * property of the widget before applying the scaled one. When the desktop's text size changes,
 * rescale_widgets() walks a widget tree and works everything out again from those stored values,
 * so repeated changes never compound.
 */
#include "app/look/style.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QWidget>

#include <algorithm>

// The sheet is one literal so that it needs no start-up code; these macros let the literal
// name the palette, and the checks below keep them equal to the public constants.
#define NIVO_PRIMARY "#0065ff"
// The compiler joins string literals that stand side by side, which it can't do with a named
// constant, so each colour spliced into the sheet has to be a macro.
#define NIVO_GREEN "#22c55e"
#define NIVO_GREEN_DARK "#16a34a"
#define NIVO_RED "#ef4444"
#define NIVO_RED_DARK "#dc2626"
#define NIVO_AMBER "#f59e0b"
#define NIVO_TEXT "#1a1a2e"
#define NIVO_TEXT_MUTED "#666"
#define NIVO_BORDER "#dde1ea"
#define NIVO_KEY_BG "#f4f5f8"
#define NIVO_KEY_HOVER "#e8eaf0"

namespace nivo {

namespace {

// Compares spelling, not colour: "#666" and "#666666" differ here, and so do upper and lower case
// digits. The loop stops at the first difference or at the end of `a`, and the last comparison
// then succeeds only if both strings ended together, so a mere prefix doesn't pass.
constexpr bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Checked while compiling: changing a colour in just one of the two places stops the build. A new
// palette macro needs its own line here.
static_assert(same_text(NIVO_PRIMARY, COLOR_PRIMARY));
static_assert(same_text(NIVO_GREEN, COLOR_GREEN));
static_assert(same_text(NIVO_GREEN_DARK, COLOR_GREEN_DARK));
static_assert(same_text(NIVO_RED, COLOR_RED));
static_assert(same_text(NIVO_RED_DARK, COLOR_RED_DARK));
static_assert(same_text(NIVO_AMBER, COLOR_AMBER));
static_assert(same_text(NIVO_TEXT, COLOR_TEXT));
static_assert(same_text(NIVO_TEXT_MUTED, COLOR_TEXT_MUTED));
static_assert(same_text(NIVO_BORDER, COLOR_BORDER));
static_assert(same_text(NIVO_KEY_BG, COLOR_KEY_BG));
static_assert(same_text(NIVO_KEY_HOVER, COLOR_KEY_HOVER));

} // namespace

// Order matters: of two rules that match equally well Qt applies the later, so every state rule
// (:hover, :checked, :disabled) comes after the rule it refines, and :disabled after :hover so a
// disabled button keeps its grey under the mouse.
const char* const APP_STYLESHEET =
    // Every widget paints white by default; the labels inside a dial-pad key undo that below.
    "QMainWindow, QWidget { background: #ffffff; color: " NIVO_TEXT "; font-size: 13px; }\n"
    // The native Windows style draws a dotted focus rectangle around a clicked button.
    "QPushButton { outline: none; }\n"
    "#header { border-bottom: 1px solid #eee; }\n"
    "#statusBar { background: #f8f9fb; border-bottom: 1px solid #eee; }\n"
    "QPushButton#settingsBtn { background: none; border: none; padding: 2px 6px; "
    "font-size: 16px; }\n"
    "QLineEdit { border: 1px solid " NIVO_BORDER "; border-radius: 5px; padding: 6px 10px; }\n"
    "QLineEdit:focus { border-color: " NIVO_PRIMARY "; }\n"
    "QLineEdit#displayField { border: 1px solid " NIVO_BORDER "; border-radius: 6px; "
    "padding: 10px 12px; font-size: 20px; font-weight: 300; qproperty-alignment: AlignCenter; }\n"
    "QLineEdit#displayField:focus { border-color: " NIVO_PRIMARY "; }\n"
    "QPushButton[class=\"key\"] { background: " NIVO_KEY_BG "; border: none; border-radius: 6px; "
    "padding: 12px 0px; }\n"
    "QPushButton[class=\"key\"]:hover { background: " NIVO_KEY_HOVER "; }\n"
    "QLabel[class=\"keyDigit\"] { background: transparent; color: " NIVO_TEXT "; "
    "font-size: 16px; font-weight: 500; }\n"
    "QLabel[class=\"keySub\"] { background: transparent; color: " NIVO_TEXT_MUTED "; "
    "font-size: 9px; font-weight: 400; }\n"
    "QPushButton#callBtn { background: " NIVO_GREEN "; color: white; border: none; "
    "border-radius: 6px; padding: 13px 0px; font-size: 15px; font-weight: 600; }\n"
    "QPushButton#callBtn:hover { background: " NIVO_GREEN_DARK "; }\n"
    "QPushButton#callBtn:disabled { background: #aaa; }\n"
    "QPushButton#hangupBtn { background: " NIVO_RED "; color: white; border: none; "
    "border-radius: 6px; padding: 13px 0px; font-size: 15px; font-weight: 600; }\n"
    "QPushButton#hangupBtn:hover { background: " NIVO_RED_DARK "; }\n"
    "QPushButton#acceptBtn { background: " NIVO_GREEN "; color: white; border: none; "
    "border-radius: 6px; padding: 13px 0px; font-size: 22px; }\n"
    "QPushButton#acceptBtn:hover { background: " NIVO_GREEN_DARK "; }\n"
    "QPushButton#rejectBtn { background: " NIVO_RED "; color: white; border: none; "
    "border-radius: 6px; padding: 13px 0px; font-size: 22px; }\n"
    "QPushButton#rejectBtn:hover { background: " NIVO_RED_DARK "; }\n"
    "QPushButton[class=\"ctrlBtn\"] { background: " NIVO_KEY_BG "; color: #444; border: none; "
    "border-radius: 8px; padding: 12px 6px; font-size: 11px; }\n"
    "QPushButton[class=\"ctrlBtn\"]:hover { background: " NIVO_KEY_HOVER "; }\n"
    "QPushButton[class=\"ctrlBtn\"]:checked { background: #dbeafe; color: #1d4ed8; }\n"
    "QPushButton#backBtn { background: none; color: " NIVO_PRIMARY "; border: none; "
    "padding: 2px 4px; font-size: 18px; }\n"
    "QLabel#callNumber, QLabel#incomingNumber { font-size: 22px; font-weight: 300; }\n"
    "QLabel#callName, QLabel#incomingName { color: #555; font-size: 13px; }\n"
    "QLabel#callTimer { color: #888; font-size: 13px; }\n"
    "QLabel#keypadTitle { color: #444; font-size: 13px; font-weight: 600; }\n"
    "QLabel#incomingLabel { color: #888; font-size: 12px; }\n"
    "QPushButton#transferActionPrimary { background: " NIVO_PRIMARY "; color: white; "
    "border: none; border-radius: 6px; padding: 12px 0px; }\n"
    "QPushButton#transferActionSecondary { background: " NIVO_KEY_BG "; color: #333; "
    "border: none; border-radius: 6px; padding: 12px 0px; }\n"
    "QFrame#consultParties { background: #f8f9fb; border: 1px solid #e2e5f0; "
    "border-radius: 8px; }\n"
    "QLabel#consultPartyLabel { color: #888; font-size: 11px; }\n"
    "QLabel#consultPartyNumber { font-size: 13px; font-weight: 500; }\n"
    "QLabel#consultState { color: " NIVO_AMBER "; font-size: 11px; font-weight: 500; }\n"
    "QLabel#consultStateConnected { color: " NIVO_GREEN "; font-size: 11px; font-weight: 500; }\n"
    "QPushButton#completeBtn { background: " NIVO_PRIMARY "; color: white; border: none; "
    "border-radius: 6px; padding: 11px 0px; font-size: 14px; font-weight: 600; }\n"
    "QPushButton#completeBtn:disabled { background: #aaa; }\n"
    "QPushButton#cancelConsultBtn { background: " NIVO_KEY_BG "; color: #333; border: none; "
    "border-radius: 6px; padding: 9px 0px; font-size: 13px; }\n"
    "QWidget#historyItem { background: #ffffff; border-bottom: 1px solid #f0f1f5; }\n"
    "QWidget#historyItem:hover { background: " NIVO_KEY_BG "; }\n"
    "QPushButton#removeBtn { background: none; color: " NIVO_RED "; border: none; padding: 6px; "
    "font-size: 12px; }\n"
    "QPushButton#removeBtn:hover { color: " NIVO_RED_DARK "; }\n"
    "QListWidget { border: 1px solid " NIVO_BORDER "; border-radius: 5px; }\n"
    "QListWidget::item { padding: 6px 4px; }\n"
    "QListWidget::item:selected { background: #dbeafe; color: " NIVO_TEXT "; }\n"
    "QLabel#aboutName { font-size: 17px; font-weight: 600; }\n"
    "QLabel#aboutMuted { color: #888; font-size: 12px; }\n";

#undef NIVO_PRIMARY
#undef NIVO_GREEN
#undef NIVO_GREEN_DARK
#undef NIVO_RED
#undef NIVO_RED_DARK
#undef NIVO_AMBER
#undef NIVO_TEXT
#undef NIVO_TEXT_MUTED
#undef NIVO_BORDER
#undef NIVO_KEY_BG
#undef NIVO_KEY_HOVER

// Converted on the first call and kept until the program ends, so the reference stays valid. The
// text is still unscaled and has to go through scaled_sheet() to match the desktop's text size.
const QString& app_stylesheet() {
    static const QString text = QString::fromUtf8(APP_STYLESHEET);
    return text;
}

namespace {

constexpr qreal POINTS_PER_INCH = 72;
// Used when there is no primary screen: a 12 pt font then counts as 12 * 96 / 72 = 16 px.
constexpr qreal FALLBACK_DPI = 96;

// Where a widget keeps what it was given as drawn.
constexpr const char* SHEET_PROPERTY = "nivo_drawn_sheet";
// Each setter and apply_drawn() must use the same name. A widget that never went through a setter
// has no such property, and reading it gives an invalid QVariant.
constexpr const char* FIXED_SIZE_PROPERTY = "nivo_drawn_fixed_size";
constexpr const char* FIXED_WIDTH_PROPERTY = "nivo_drawn_fixed_width";
constexpr const char* MIN_HEIGHT_PROPERTY = "nivo_drawn_min_height";

// The desktop's text height in pixels, a point size taken through the screen's logical DPI.
qreal desktop_text_px() {
    const QFont font = QGuiApplication::font();
    // A font is sized either in pixels or in points, and Qt answers -1 for the unit not in use. A
    // pixel size needs no DPI.
    if (font.pixelSize() > 0)
        return font.pixelSize();
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? screen->logicalDotsPerInchY() : FALLBACK_DPI;
    return font.pointSizeF() * dpi / POINTS_PER_INCH;
}

// Rounds to the nearest whole pixel: at 1.25, 6 becomes 7.5 and then 8. Zero and negative values
// come back unchanged, so "0px" stays zero and the -1 of an unset QSize keeps its meaning.
int scaled_by(int px, qreal scale) {
    // A hairline stays visible however the sizes round.
    return px > 0 ? std::max(1, qRound(px * scale)) : px;
}

void apply_drawn(QWidget* widget) {
    const QVariant sheet = widget->property(SHEET_PROPERTY);
    if (sheet.isValid())
        widget->setStyleSheet(scaled_sheet(sheet.toString()));
    const QVariant size = widget->property(FIXED_SIZE_PROPERTY);
    if (size.isValid())
        widget->setFixedSize(scaled(size.toSize()));
    // Applied after the fixed size, so on a widget that has both, this width wins whichever was
    // set first.
    const QVariant width = widget->property(FIXED_WIDTH_PROPERTY);
    if (width.isValid())
        widget->setFixedWidth(scaled(width.toInt()));
    const QVariant height = widget->property(MIN_HEIGHT_PROPERTY);
    if (height.isValid())
        widget->setMinimumHeight(scaled(height.toInt()));
}

} // namespace

// Read afresh on each call, so a changed desktop font counts at once, but widgets already sized
// keep their old sizes until rescale_widgets() runs. Text smaller than BODY_TEXT_PX gives 1, so
// nothing shrinks below its drawn size.
qreal ui_scale() {
    return std::max(1.0, desktop_text_px() / BODY_TEXT_PX);
}

int scaled(int px) {
    return scaled_by(px, ui_scale());
}

QSize scaled(QSize px) {
    // Read once so that both sides use the same factor.
    const qreal scale = ui_scale();
    return {scaled_by(px.width(), scale), scaled_by(px.height(), scale)};
}

QString scaled_sheet(const QString& sheet) {
    const qreal scale = ui_scale();
    // The exact comparison works because std::max() returns precisely 1.0 for any smaller ratio.
    if (scale == 1.0)
        return sheet;
    // Matches whole numbers directly followed by px, so colours and font weights are left alone.
    // Write lengths without decimals: in "1.5px" only the 5 would be matched.
    static const QRegularExpression LENGTH(QStringLiteral("\\b(\\d+)px\\b"));
    QString out;
    out.reserve(sheet.size());
    // End of the part of the sheet already copied. Each turn adds the untouched text up to the
    // match, then the new length: at 1.5, "padding: 6px 10px;" becomes "padding: 9px 15px;".
    qsizetype done = 0;
    for (auto it = LENGTH.globalMatch(sheet); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(sheet).mid(done, match.capturedStart() - done);
        out += QString::number(scaled_by(match.captured(1).toInt(), scale)) + QLatin1String("px");
        done = match.capturedEnd();
    }
    // The text after the last length, or the whole sheet when it holds none.
    out += QStringView(sheet).mid(done);
    return out;
}

// Takes the unscaled sheet. A later plain setStyleSheet() on the widget lasts only until the next
// rescale_widgets(), which puts the stored sheet back.
void set_scaled_style(QWidget* widget, const QString& sheet) {
    widget->setProperty(SHEET_PROPERTY, sheet);
    widget->setStyleSheet(scaled_sheet(sheet));
}

// Pass the drawn size, not one already scaled: at 1.5, 40 would become 60 and then 90.
void set_scaled_fixed_size(QWidget* widget, QSize px) {
    widget->setProperty(FIXED_SIZE_PROPERTY, px);
    widget->setFixedSize(scaled(px));
}

void set_scaled_fixed_width(QWidget* widget, int px) {
    widget->setProperty(FIXED_WIDTH_PROPERTY, px);
    widget->setFixedWidth(scaled(px));
}

void set_scaled_minimum_height(QWidget* widget, int px) {
    widget->setProperty(MIN_HEIGHT_PROPERTY, px);
    widget->setMinimumHeight(scaled(px));
}

// findChildren() searches every level below `root` but leaves out `root` itself, hence the
// separate first call. Sizes and sheets set without the functions above are not touched.
void rescale_widgets(QWidget* root) {
    apply_drawn(root);
    for (QWidget* child : root->findChildren<QWidget*>())
        apply_drawn(child);
}

} // namespace nivo
