#pragma once

#include "app/store/config.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

// What the harness (tests/support/with_peers) tells the tests about the real peers it started.
// Outside the harness these are empty and the tests that need a peer skip, saying why; under
// the harness (NIVO_TEST_HARNESS=1) a missing peer is a failure, never a skip.
namespace nivo::test {

struct SipRegistrar {
    QString host;     // loopback address kamailio listens on
    int udp_port = 0; // kamailio's UDP, TCP and TLS listeners
    int tcp_port = 0;
    int tls_port = 0;
    QString tls_cert; // PEM of kamailio's self-signed certificate
};

// Test users of the registrar: right password registers; a wrong one draws a fresh 401
// challenge for everyone but FORBIDDEN_USER, who gets 403.
inline const char* USER_A = "1001";
inline const char* PASSWORD_A = "senha1001";
inline const char* USER_B = "1002";
inline const char* PASSWORD_B = "senha1002";
inline const char* FORBIDDEN_USER = "1003";
inline const char* FORBIDDEN_PASSWORD = "senha1003";

bool under_harness();
SipRegistrar registrar();
// USER_A's account on the harness's registrar over `transport`; over TLS pinned to the
// registrar's certificate.
PabxConfig user_a_account(const QString& transport = QStringLiteral("udp"));
// True when a Secret Service answers on the session bus.
bool keyring_available();
// What the harness's registrar has logged so far (NIVO_TEST_SIP_LOG).
QByteArray registrar_log();
// Where the harness's X server with a tray host runs (":N"), or empty.
QString tray_display();
// The engine's process built with the tests' hooks (nivo_zarav_engine_test, beside the
// program's own engine), for SipWorker::set_engine_program.
QString engine_with_hooks();
// Called before the application exists: puts it on the harness's X server with its tray, or,
// without one, on the offscreen platform, where the tests that need a tray skip. True on the
// X server.
bool use_tray_display();
// A folder of the test's own that the program takes for its configuration (config/) and its
// data (data/), so no test reads what another wrote; gone with the returned object.
std::unique_ptr<QTemporaryDir> private_home();

} // namespace nivo::test

// Skips the current test outside the harness and fails it inside, when `ok` is false.
#define NIVO_REQUIRE_PEER(ok, what)                                                                \
    do {                                                                                           \
        if (!(ok)) {                                                                               \
            if (nivo::test::under_harness())                                                       \
                QFAIL(qPrintable(QStringLiteral("peer missing under the harness: ") + (what)));    \
            QSKIP(qPrintable(QStringLiteral("needs ") + (what) + " (run through scripts/test)"));  \
        }                                                                                          \
    } while (0)
