/*
 * Reads what the harness passed through environment variables and hands it to the tests as
 * addresses, an account, paths and flags. The readers cache nothing, and an unset variable comes
 * back as an empty string or port 0, not as an error. use_tray_display and private_home instead
 * set variables, so they must run before the code that reads them.
 */
#include "support/test_env.h"

#include "app/base/tls.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcessEnvironment>
#include <QSslCertificate>

namespace nivo::test {

namespace {
QString env(const char* name) {
    return qEnvironmentVariable(name);
}
} // namespace

bool under_harness() {
    return env("NIVO_TEST_HARNESS") == QLatin1String("1");
}

SipRegistrar registrar() {
    SipRegistrar r;
    r.host = env("NIVO_TEST_SIP_HOST");
    r.udp_port = env("NIVO_TEST_SIP_UDP_PORT").toInt();
    r.tcp_port = env("NIVO_TEST_SIP_TCP_PORT").toInt();
    r.tls_port = env("NIVO_TEST_SIP_TLS_PORT").toInt();
    r.tls_cert = env("NIVO_TEST_SIP_TLS_CERT");
    return r;
}

PabxConfig user_a_account(const QString& transport) {
    const SipRegistrar reg = registrar();
    PabxConfig cfg;
    cfg.server = reg.host;
    cfg.transport = transport;
    // A transport other than "tls" or "tcp" gets the UDP port.
    cfg.port = transport == QLatin1String("tls")   ? reg.tls_port
               : transport == QLatin1String("tcp") ? reg.tcp_port
                                                   : reg.udp_port;
    cfg.username = QString::fromLatin1(USER_A);
    cfg.password = QString::fromLatin1(PASSWORD_A);
    // The pin is taken from the first certificate in the PEM file; when the file cannot be opened,
    // tls_fingerprint keeps its default.
    if (transport == QLatin1String("tls")) {
        QFile f(reg.tls_cert);
        if (f.open(QIODevice::ReadOnly))
            cfg.tls_fingerprint = tls::fingerprint_of(
                QSslCertificate::fromData(f.readAll(), QSsl::Pem).value(0).toDer());
    }
    return cfg;
}

bool keyring_available() {
    return !env("NIVO_TEST_KEYRING").isEmpty();
}

// The path starts from the test executable's folder, so the application object must already exist.
QString engine_with_hooks() {
    return QCoreApplication::applicationDirPath() +
           QStringLiteral("/../lib/nivo-zarav/nivo_zarav_engine_test");
}

QString tray_display() {
    return env("NIVO_TEST_TRAY_DISPLAY");
}

bool use_tray_display() {
    const QString display = tray_display();
    if (display.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return false;
    }
    qputenv("DISPLAY", display.toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}

QByteArray registrar_log() {
    QFile log(qEnvironmentVariable("NIVO_TEST_SIP_LOG"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

// The caller must hold the returned object while the program uses these folders: destroying it
// deletes them, but the variables stay set.
std::unique_ptr<QTemporaryDir> private_home() {
    auto home = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", (home->path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home->path() + QStringLiteral("/data")).toUtf8());
    return home;
}

} // namespace nivo::test
