#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace nivo::test {

// A kamailio of the test's own (tests/support/kamailio_instance), the same registrar and proxy
// as the harness's, on loopback ports picked for it. Unlike the shared one it may be stopped
// and started again on the same ports under a running softphone. Stopped when destroyed.
class PrivateRegistrar {
public:
    PrivateRegistrar();
    ~PrivateRegistrar();
    PrivateRegistrar(const PrivateRegistrar&) = delete;
    PrivateRegistrar& operator=(const PrivateRegistrar&) = delete;

    // Its accounts' passwords become PREFIX + user from the next start on ("senha" by
    // default, as the harness's registrar): a second PBX that knows the same extensions by
    // other passwords.
    void set_password_prefix(const QString& prefix) { _password_prefix = prefix; }

    // Starts it and waits until it answers on all three ports; false (with the reason in
    // error()) when it did not come up.
    bool start();
    void stop();
    bool running() const;
    QString error() const { return _error; }

    int udp_port() const { return _ports[0]; }
    int tcp_port() const { return _ports[1]; }
    int tls_port() const { return _ports[2]; }
    int port(const QString& transport) const;
    QString cert_path() const;
    // Everything it logged since it was last started.
    QString log() const;
    // How many REGISTERs for `user` reached it since it was last started.
    int registers_from(const QString& user) const;
    // How many of those it accepted (the binding saved, answered 200), and refused for their
    // credentials (answered with a challenge or 403).
    int accepted_from(const QString& user) const;
    int refused_from(const QString& user) const;

private:
    QTemporaryDir _dir;
    QProcess _process;
    int _ports[3] = {0, 0, 0};
    QString _error;
    QString _password_prefix;
};

} // namespace nivo::test
