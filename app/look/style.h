#pragma once

#include <QSize>
#include <QString>

class QWidget;

// The window's whole look: a small named palette and the one style sheet written against it.
// Widgets opt into a rule by object name or by the dynamic property "class".
namespace nivo {

inline constexpr const char* COLOR_PRIMARY = "#0065ff";
inline constexpr const char* COLOR_GREEN = "#22c55e";
inline constexpr const char* COLOR_GREEN_DARK = "#16a34a";
inline constexpr const char* COLOR_RED = "#ef4444";
inline constexpr const char* COLOR_RED_DARK = "#dc2626";
inline constexpr const char* COLOR_AMBER = "#f59e0b";
inline constexpr const char* COLOR_TEXT = "#1a1a2e";
inline constexpr const char* COLOR_TEXT_MUTED = "#666";
inline constexpr const char* COLOR_BORDER = "#dde1ea";
inline constexpr const char* COLOR_KEY_BG = "#f4f5f8";
inline constexpr const char* COLOR_KEY_HOVER = "#e8eaf0";

// The style sheet the main window installs on itself. A plain constant (no start-up code), so
// it is safe to read from anywhere, even while other globals are being built.
extern const char* const APP_STYLESHEET;

// The same text as a QString, made once on first use.
const QString& app_stylesheet();

// The sheet's pixel sizes were drawn for body text of this height. A desktop whose text is
// larger (a bigger application font) gets every size grown in the same ratio, so the words keep
// their room; smaller text leaves the window as drawn.
inline constexpr qreal BODY_TEXT_PX = 13;

// How much larger than BODY_TEXT_PX the desktop's text is now; never below 1.
qreal ui_scale();
// A length in pixels, as drawn, at the current scale.
int scaled(int px);
QSize scaled(QSize px);
// `sheet` with every pixel length in it at the current scale.
QString scaled_sheet(const QString& sheet);

// These set a look or a size given as drawn, at the current scale, and remember it so that
// rescale_widgets can apply it again when the desktop's text size changes.
void set_scaled_style(QWidget* widget, const QString& sheet);
void set_scaled_fixed_size(QWidget* widget, QSize px);
void set_scaled_fixed_width(QWidget* widget, int px);
void set_scaled_minimum_height(QWidget* widget, int px);
// `root` and every widget under it again at the current scale.
void rescale_widgets(QWidget* root);

} // namespace nivo
