#pragma once

#include <QString>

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

} // namespace nivo
