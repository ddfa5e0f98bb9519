#include "app/desktop/network_watch.h"

#include <QDBusConnection>

#include <atomic>

namespace nivo {

namespace {

const QString NM_SERVICE = QStringLiteral("org.freedesktop.NetworkManager");
const QString NM_PATH = QStringLiteral("/org/freedesktop/NetworkManager");
const QString NM_INTERFACE = QStringLiteral("org.freedesktop.NetworkManager");
const QString LOGIN_SERVICE = QStringLiteral("org.freedesktop.login1");
const QString LOGIN_PATH = QStringLiteral("/org/freedesktop/login1");
const QString LOGIN_INTERFACE = QStringLiteral("org.freedesktop.login1.Manager");
// Where libdbus looks when the environment names no system bus.
const QString DEFAULT_SYSTEM_BUS = QStringLiteral("unix:path=/var/run/dbus/system_bus_socket");

QString next_connection_name() {
    static std::atomic<int> serial{0};
    return QStringLiteral("nivo-network-watch-%1").arg(++serial);
}

} // namespace

NetworkWatch::NetworkWatch(QObject* parent)
    : QObject(parent), _connection_name(next_connection_name()) {
    _gather.setSingleShot(true);
    _gather.setInterval(GATHER_MS);
    connect(&_gather, &QTimer::timeout, this, &NetworkWatch::refresh_needed);
}

NetworkWatch::~NetworkWatch() {
    QDBusConnection::disconnectFromBus(_connection_name);
}

void NetworkWatch::start() {
    if (_listening)
        return;
    QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    if (address.isEmpty())
        address = DEFAULT_SYSTEM_BUS;
    QDBusConnection bus = QDBusConnection::connectToBus(address, _connection_name);
    if (!bus.isConnected()) {
        // No system bus (a container, a minimal session): the phone works as before, with
        // registrations refreshed on their own schedule.
        QDBusConnection::disconnectFromBus(_connection_name);
        return;
    }
    const bool network =
        bus.connect(NM_SERVICE, NM_PATH, NM_INTERFACE, QStringLiteral("StateChanged"), this,
                    SLOT(_on_network_state(uint)));
    const bool sleep =
        bus.connect(LOGIN_SERVICE, LOGIN_PATH, LOGIN_INTERFACE, QStringLiteral("PrepareForSleep"),
                    this, SLOT(_on_prepare_for_sleep(bool)));
    _listening = network && sleep;
}

void NetworkWatch::_on_network_state(uint state) {
    const std::optional<uint> before = _last_state;
    _last_state = state;
    // Losing the network draws nothing: a refresh into no network would only fail, and the
    // engine is never told the network is gone, since NetworkManager may say "disconnected"
    // while an interface it does not manage carries the calls. Gaining it, or moving between
    // kinds of connectivity (a new Wi-Fi, a VPN, a cable), leaves the old sockets and
    // connections on an address that may be gone.
    if (state < FIRST_CONNECTED_STATE || before == state)
        return;
    _request_refresh();
}

void NetworkWatch::_on_prepare_for_sleep(bool going_to_sleep) {
    // Before sleep nothing can be done that would survive it; after it, the registrar may have
    // expired the registration and any connection to it is likely dead.
    if (!going_to_sleep)
        _request_refresh();
}

void NetworkWatch::_request_refresh() {
    if (!_gather.isActive())
        _gather.start();
}

} // namespace nivo
