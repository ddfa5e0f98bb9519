#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

class QAction;
class QSystemTrayIcon;
class QWidget;

namespace nivo {

// The program's icon in the system tray: its menu ("Abrir", "Sair"), the missed calls painted
// onto it as a badge, its tool tip (the status strip, the extension and the missed calls) and
// its notifications. Made only when first needed, after the window's first frame: asking the
// tray host costs a round trip. Without a tray host there is no icon, and everything here does
// nothing.
class Tray : public QObject {
    Q_OBJECT
public:
    // `window` is the one the menu and the notifications belong to.
    Tray(const QString& title, QWidget* window);

    // The icon, made on the first call; none where the desktop has no tray.
    QSystemTrayIcon* icon();

    // What the tool tip says besides the title; kept until the icon exists.
    void set_state(const QString& status, const QString& extension);
    void set_missed_calls(int count);
    int missed_calls() const { return _missed_calls; }
    // Shows a notification; false where there is no tray to show it.
    bool notify(const QString& title, const QString& text, int timeout_ms);
    // The menu's "Não perturbe" shows this, without telling it back.
    void set_do_not_disturb(bool on);

signals:
    // The user asked for the window: a click on the icon or its notification, or "Abrir".
    void open_requested();
    // The user switched "Não perturbe" in the menu.
    void do_not_disturb_toggled(bool on);

private:
    void _make();
    void _show_tool_tip();

    QString _title;
    QWidget* _window;
    QSystemTrayIcon* _icon = nullptr;
    QIcon _plain;
    bool _made = false;
    bool _state_known = false;
    QString _status;
    QString _extension;
    int _missed_calls = 0;
    bool _do_not_disturb = false;
    QAction* _dnd_action = nullptr;
};

} // namespace nivo
