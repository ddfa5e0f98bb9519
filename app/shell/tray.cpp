/*
 * Keeps the status, extension, missed calls and do-not-disturb state in plain members and copies
 * them to a QSystemTrayIcon once one exists. set_state and set_do_not_disturb only store their
 * values until then, whereas a changed missed-call count or a notification asks icon() for it,
 * which has _make build it. _make therefore applies whatever was stored before it ran.
 */
#include "app/shell/tray.h"

#include "app/base/assets.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace nivo {

namespace {

constexpr int BADGE_ICON_SIZE = 64;
constexpr int BADGE_MAX_SHOWN = 9;

// The tray shows no text of its own: the count of missed calls is painted onto the icon, in the
// corner where desktops put such counts.
QIcon badge_icon(const QIcon& plain, int count) {
    QPixmap pix = plain.pixmap(BADGE_ICON_SIZE, BADGE_ICON_SIZE);
    // An icon whose image could not be loaded gives a null pixmap, which cannot be painted on; a
    // transparent canvas still lets the badge show.
    if (pix.isNull()) {
        pix = QPixmap(BADGE_ICON_SIZE, BADGE_ICON_SIZE);
        pix.fill(Qt::transparent);
    }
    // Painting uses device-independent units: 128 pixels at ratio 2 give a side of 64, a circle
    // 38.4 wide starting at x = 25.6, and digits 23 high.
    const qreal side = pix.width() / pix.devicePixelRatio();
    const qreal diameter = side * 0.6;
    const QRectF circle(side - diameter, 0, diameter, diameter);
    QPainter painter(&pix);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xef, 0x44, 0x44));
    painter.drawEllipse(circle);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(static_cast<int>(diameter * 0.6));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(circle, Qt::AlignCenter,
                     count > BADGE_MAX_SHOWN ? QStringLiteral("9+") : QString::number(count));
    painter.end();
    return QIcon(pix);
}

} // namespace

Tray::Tray(const QString& title, QWidget* window)
    : QObject(window), _title(title), _window(window) {}

QSystemTrayIcon* Tray::icon() {
    // _made is set before the attempt, whatever its result, so a desktop without a tray is asked
    // once and later calls return the null _icon.
    if (!_made) {
        _made = true;
        _make();
    }
    return _icon;
}

void Tray::_make() {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    _plain = QIcon(asset_path(QStringLiteral("icon.png")));
    _icon = new QSystemTrayIcon(_plain, this);
    _icon->setToolTip(_title);
    // setContextMenu takes no ownership, so the menu gets the window as its parent.
    auto* menu = new QMenu(_window);
    menu->addAction(QStringLiteral("Abrir"), this, &Tray::open_requested);
    _dnd_action = menu->addAction(QStringLiteral("Não perturbe"));
    _dnd_action->setCheckable(true);
    // Set before the connect below, so restoring the stored state is not reported as the user's
    // switch.
    _dnd_action->setChecked(_do_not_disturb);
    connect(_dnd_action, &QAction::toggled, this, &Tray::do_not_disturb_toggled);
    menu->addSeparator();
    // quit() would first ask the windows to close, which only hides the window to the tray and
    // cancels the quit; leaving the event loop still runs the shutdown steps (aboutToQuit).
    menu->addAction(QStringLiteral("Sair"), qApp, [] { QCoreApplication::exit(0); });
    _icon->setContextMenu(menu);
    connect(_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    emit open_requested();
            });
    connect(_icon, &QSystemTrayIcon::messageClicked, this, &Tray::open_requested);
    if (_missed_calls > 0)
        _icon->setIcon(badge_icon(_plain, _missed_calls));
    // The icon comes after the first frame; it starts with the latest state.
    if (_state_known)
        _show_tool_tip();
    _icon->show();
    // Reached only with an icon in place; without one, Qt's default stands and closing the last
    // window ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
}

void Tray::set_state(const QString& status, const QString& extension) {
    _status = status;
    _extension = extension;
    _state_known = true;
    _show_tool_tip();
}

void Tray::set_missed_calls(int count) {
    if (count == _missed_calls)
        return;
    // Stored before icon() is called: if that call builds the icon, _make already finds the new
    // count.
    _missed_calls = count;
    if (!icon())
        return;
    _icon->setIcon(count > 0 ? badge_icon(_plain, count) : _plain);
    _show_tool_tip();
}

bool Tray::notify(const QString& title, const QString& text, int timeout_ms) {
    if (!icon())
        return false;
    _icon->showMessage(title, text, QSystemTrayIcon::Information, timeout_ms);
    return true;
}

void Tray::set_do_not_disturb(bool on) {
    _do_not_disturb = on;
    if (_dnd_action) {
        // setChecked emits toggled on a change, which would go out as do_not_disturb_toggled.
        const QSignalBlocker blocker(_dnd_action);
        _dnd_action->setChecked(on);
    }
}

void Tray::_show_tool_tip() {
    if (!_icon)
        return;
    QString tip = _title + QStringLiteral(" — ") + _status;
    if (!_extension.isEmpty())
        tip += QStringLiteral(" · ") + _extension;
    if (_missed_calls == 1)
        tip += QStringLiteral("\n1 chamada perdida");
    else if (_missed_calls > 1)
        tip += QStringLiteral("\n%1 chamadas perdidas").arg(_missed_calls);
    _icon->setToolTip(tip);
}

} // namespace nivo
