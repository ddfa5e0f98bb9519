/*
 * Runs a private kamailio as a child process on loopback ports picked once, in the constructor, so
 * that a restart reuses them. start() passes the temporary folder and the ports to
 * kamailio_instance, then reads its standard output until "ready" appears. That folder is the
 * second channel: log() reads kamailio.log from it, and the REGISTER counters are pattern matches
 * over that text. The destructor, a restart and a failed start all go through stop().
 */
#include "support/private_registrar.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QUdpSocket>

namespace nivo::test {

namespace {

// A port free for both TCP and UDP now, below the kernel's ephemeral range so that the
// softphone's own outgoing connections cannot take it while the registrar is down.
int free_port(const QList<int>& taken) {
    // Candidates run from 20000 to 31999, since bounded(12000) yields 0 to 11999. 0 means that 200
    // attempts found nothing.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = 20000 + static_cast<int>(QRandomGenerator::global()->bounded(12000));
        if (taken.contains(port))
            continue;
        // Both sockets are locals, so leaving the scope closes them and kamailio can bind the
        // port; it is tested here, not reserved.
        QTcpServer tcp;
        QUdpSocket udp;
        if (tcp.listen(QHostAddress::LocalHost, static_cast<quint16>(port)) &&
            udp.bind(QHostAddress::LocalHost, static_cast<quint16>(port)))
            return port;
    }
    return 0;
}

} // namespace

PrivateRegistrar::PrivateRegistrar() {
    QList<int> taken;
    for (int& p : _ports) {
        p = free_port(taken);
        taken << p;
    }
    // Standard output is left unforwarded because start() has to read "ready" from it.
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

PrivateRegistrar::~PrivateRegistrar() {
    stop();
}

bool PrivateRegistrar::start() {
    stop();
    _error.clear();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!_password_prefix.isEmpty())
        env.insert(QStringLiteral("NIVO_KAMAILIO_PASSWORD_PREFIX"), _password_prefix);
    _process.setProcessEnvironment(env);
    _process.start(QStringLiteral(NIVO_SOURCE_DIR "/tests/support/kamailio_instance"),
                   {_dir.path(), QString::number(_ports[0]), QString::number(_ports[1]),
                    QString::number(_ports[2])});
    if (!_process.waitForStarted(5000)) {
        _error = _process.errorString();
        return false;
    }
    QByteArray out;
    const QDeadlineTimer deadline(20000);
    // Output accumulates, so a "ready" split over two reads, say "rea" and "dy", is still found.
    // The 200 ms waits let the loop notice an early exit long before the 20 s are up.
    while (!out.contains("ready") && !deadline.hasExpired()) {
        if (_process.state() != QProcess::Running)
            break;
        _process.waitForReadyRead(200);
        out += _process.readAllStandardOutput();
    }
    if (!out.contains("ready")) {
        _error = QStringLiteral("kamailio did not come up: ") + QString::fromUtf8(out) + log();
        stop();
        return false;
    }
    return true;
}

void PrivateRegistrar::stop() {
    if (_process.state() == QProcess::NotRunning)
        return;
    // start() relies on this wait: QProcess refuses to start while its previous process is still
    // running.
    _process.terminate();
    if (!_process.waitForFinished(10000)) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

bool PrivateRegistrar::running() const {
    return _process.state() == QProcess::Running;
}

// Anything but the exact lower-case "tcp" or "tls" gets the UDP port.
int PrivateRegistrar::port(const QString& transport) const {
    if (transport == QLatin1String("tcp"))
        return tcp_port();
    if (transport == QLatin1String("tls"))
        return tls_port();
    return udp_port();
}

QString PrivateRegistrar::cert_path() const {
    return _dir.path() + QStringLiteral("/sip-cert.pem");
}

QString PrivateRegistrar::log() const {
    QFile f(_dir.path() + QStringLiteral("/kamailio.log"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// Escaping makes a user such as "a.b" match literally, and the text after the name keeps 100 from
// counting the lines of 1001. An unreadable log is empty text and counts as 0.
int PrivateRegistrar::registers_from(const QString& user) const {
    const QRegularExpression line(
        QStringLiteral("REGISTER %1 arrived via ").arg(QRegularExpression::escape(user)));
    return static_cast<int>(log().count(line));
}

int PrivateRegistrar::accepted_from(const QString& user) const {
    // The line kamailio writes once it saved the binding, just before its 200.
    const QRegularExpression line(
        QStringLiteral("REGISTER %1 via \\w+ from [^ ]+: <").arg(QRegularExpression::escape(user)));
    return static_cast<int>(log().count(line));
}

int PrivateRegistrar::refused_from(const QString& user) const {
    const QRegularExpression line(QStringLiteral("REGISTER %1 via \\w+ from [^ ]+ refused")
                                      .arg(QRegularExpression::escape(user)));
    return static_cast<int>(log().count(line));
}

} // namespace nivo::test
