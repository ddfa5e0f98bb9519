#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

namespace nivo {

// Hears from the desktop when a registration made earlier may no longer reach the registrar:
// the network came back or changed (NetworkManager), or the machine woke up (logind). Both
// speak on the system bus; without one, or without either service, the watch just never
// fires and says nothing about it.
class NetworkWatch : public QObject {
    Q_OBJECT
public:
    // NetworkManager's NM_STATE_CONNECTED_LOCAL: from here up some network is usable, and a
    // PBX on the office LAN may well be reachable without any way out to the internet.
    static constexpr uint FIRST_CONNECTED_STATE = 50;
    // Connecting walks through several states within a moment, and a resume usually brings a
    // network change along: the events of this window make one refresh.
    static constexpr int GATHER_MS = 250;

    explicit NetworkWatch(QObject* parent = nullptr);
    ~NetworkWatch() override;

    // Subscribes on the system bus (DBUS_SYSTEM_BUS_ADDRESS, or the standard socket). A
    // connection of its own, so that the address is read now and not once for the process.
    void start();
    // Whether the subscriptions are in place.
    bool listening() const { return _listening; }

signals:
    // The registration should be made again now, over fresh connections.
    void refresh_needed();

private slots:
    void _on_network_state(uint state);
    void _on_prepare_for_sleep(bool going_to_sleep);

private:
    void _request_refresh();

    QString _connection_name;
    bool _listening = false;
    std::optional<uint> _last_state;
    QTimer _gather;
};

} // namespace nivo
