#include "app/desktop/call_notification.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace nivo {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");
// A call rings until it is answered or refused: the notification stays until then.
constexpr int NEVER_EXPIRES = 0;
// Critical: the desktop shows it over full-screen programs and keeps it on screen.
constexpr uchar URGENCY_CRITICAL = 2;

QDBusMessage method(const QString& name) {
    return QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, name);
}

} // namespace

CallNotification::CallNotification(QObject* parent) : QObject(parent) {}

// Not in the constructor: the first use of the session bus connects to it, about 2 ms of the
// window's thread (5 % of a start) before the first frame. Asked before the first Notify on the
// same connection, the server's answers are heard for every notification.
void CallNotification::listen() {
    if (_listening)
        return;
    _listening = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(SERVICE, PATH, INTERFACE, QStringLiteral("ActionInvoked"), this,
                SLOT(_on_action_invoked(uint, QString)));
    bus.connect(SERVICE, PATH, INTERFACE, QStringLiteral("NotificationClosed"), this,
                SLOT(_on_closed(uint, uint)));
}

CallNotification::~CallNotification() {
    close();
}

void CallNotification::show(const QString& title, const QString& caller) {
    listen();
    _title = title;
    _caller = caller;
    _close_when_shown = false;
    if (_capabilities) {
        if (_capabilities->contains(QLatin1String("actions")))
            _send(title, caller);
        else
            emit unavailable();
        return;
    }
    // Asked once, when the first call rings: the server may be started by the bus just then.
    _pending_show = true;
    if (_asking_capabilities)
        return;
    _asking_capabilities = true;
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(method(QStringLiteral("GetCapabilities"))), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        _asking_capabilities = false;
        const QDBusPendingReply<QStringList> reply = *w;
        const bool shown_now = _pending_show;
        _pending_show = false;
        if (reply.isError()) {
            // No server now; one may come later, so the next call asks again.
            if (shown_now)
                emit unavailable();
            return;
        }
        _capabilities = reply.value();
        if (shown_now && !_close_when_shown)
            show(_title, _caller);
    });
}

void CallNotification::_send(const QString& title, const QString& caller) {
    // The caller's name comes from the network: where the server reads markup, it is escaped.
    const QString body =
        _capabilities->contains(QLatin1String("body-markup")) ? caller.toHtmlEscaped() : caller;
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(URGENCY_CRITICAL));
    hints.insert(QStringLiteral("category"), QStringLiteral("call.incoming"));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("nivo-zarav"));
    const QStringList actions{QStringLiteral("default"),    QStringLiteral("Abrir"),
                              QLatin1String(ANSWER_ACTION), QStringLiteral("Atender"),
                              QLatin1String(REJECT_ACTION), QStringLiteral("Recusar")};
    QDBusMessage notify = method(QStringLiteral("Notify"));
    notify << QStringLiteral("NIVO DEZUD") << _shown_id.value_or(0u) << QStringLiteral("nivo-zarav")
           << title << body << actions << hints << NEVER_EXPIRES;
    const quint64 generation = ++_generation;
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, generation](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusPendingReply<uint> reply = *w;
                if (generation != _generation)
                    return;
                if (reply.isError()) {
                    emit unavailable();
                    return;
                }
                _shown_id = reply.value();
                if (_close_when_shown) {
                    close();
                    return;
                }
                emit shown(*_shown_id);
            });
}

void CallNotification::close() {
    _pending_show = false;
    if (!_shown_id) {
        // A Notify still on its way: its notification goes as soon as it is there.
        _close_when_shown = true;
        return;
    }
    QDBusMessage message = method(QStringLiteral("CloseNotification"));
    message << *_shown_id;
    _shown_id.reset();
    _close_when_shown = false;
    QDBusConnection::sessionBus().asyncCall(message);
}

void CallNotification::_on_action_invoked(uint id, const QString& action_key) {
    if (!_shown_id || id != *_shown_id)
        return;
    if (action_key == QLatin1String(ANSWER_ACTION))
        emit answer_requested();
    else if (action_key == QLatin1String(REJECT_ACTION))
        emit reject_requested();
    else if (action_key == QLatin1String("default"))
        emit open_requested();
}

void CallNotification::_on_closed(uint id, uint) {
    if (_shown_id && id == *_shown_id)
        _shown_id.reset();
}

} // namespace nivo
