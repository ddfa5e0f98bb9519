#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace nivo {

// A ringing call as a desktop notification (org.freedesktop.Notifications on the session bus)
// with the actions "Atender" and "Recusar", so that a user typing in another program can take
// or refuse the call where the desktop shows it, without the window taking the keyboard. Every
// call to the bus is asynchronous: a slow or absent notification server never holds up the
// window. Where no server offers actions, show() reports unavailable() and the caller falls
// back on the tray's plain notification.
class CallNotification : public QObject {
    Q_OBJECT
public:
    explicit CallNotification(QObject* parent = nullptr);
    ~CallNotification() override;

    // Starts listening for the server's answers (an action chosen, a notification closed);
    // show() does it too, where it has not been done.
    void listen();
    // Shows the notification for a new ringing call, replacing the one shown before.
    void show(const QString& title, const QString& caller);
    // Takes it away (the call was answered, refused or ended elsewhere); nothing if none shows.
    void close();
    // The id the server gave the notification on screen, if one is.
    std::optional<uint> id() const { return _shown_id; }

    // The action keys, as the server reports them.
    static constexpr char ANSWER_ACTION[] = "atender";
    static constexpr char REJECT_ACTION[] = "recusar";

signals:
    void answer_requested();
    void reject_requested();
    // The body of the notification was clicked.
    void open_requested();
    // The server put the notification on screen.
    void shown(uint id);
    // No notification server with actions answered this show().
    void unavailable();

private slots:
    void _on_action_invoked(uint id, const QString& action_key);
    void _on_closed(uint id, uint reason);

private:
    void _send(const QString& title, const QString& caller);

    bool _listening = false;

    // What the server can do, once it has told (GetCapabilities); empty until then.
    std::optional<QStringList> _capabilities;
    bool _asking_capabilities = false;
    // The notification on screen, and whether it is to go as soon as its id is known.
    std::optional<uint> _shown_id;
    bool _pending_show = false;
    bool _close_when_shown = false;
    // Tells the answer to an older Notify from the newest.
    quint64 _generation = 0;
    QString _title;
    QString _caller;
};

} // namespace nivo
