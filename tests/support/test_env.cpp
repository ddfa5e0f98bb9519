#include "support/test_env.h"

#include <QProcessEnvironment>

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

bool keyring_available() {
    return !env("NIVO_TEST_KEYRING").isEmpty();
}

QString tray_display() {
    return env("NIVO_TEST_TRAY_DISPLAY");
}

} // namespace nivo::test
