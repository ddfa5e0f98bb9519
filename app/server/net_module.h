#pragma once

#include "app/server/blf_message.h"
#include "app/server/provisioning_reply.h"

#include <QString>

class QObject;

namespace nivo {

// The boundary of the network module (libnivo_net.so), which holds the program's only use of
// Qt Network and Qt WebSockets: they are loaded with the first provisioning exchange or the
// first connection of the presence feed, not at exec. The module exports one factory,
// NET_MODULE_FACTORY; the workers (provisioning.h, blf_worker.h) hand it what to do and an
// object of theirs to report to, and it needs nothing else of the program.

// One provisioning exchange: the user's web login for the SIP account.
struct ProvisioningRequest {
    QString host; // as normalised, for messages
    QString username;
    QString password;
    QString pin; // the stored certificate fingerprint, empty for none
    provisioning::WebServer web_server;
    int timeout_s = 10;      // for connecting, and for every later read and write
    int deadline_ms = 30000; // for the whole exchange, from the first connect to the last byte
};

// Exactly one of these is called per exchange, unless the calling thread was asked to stop
// (QThread::requestInterruption): then none is.
class ProvisioningReports {
public:
    virtual void provisioning_succeeded(const ProvisioningResult& result) = 0;
    virtual void provisioning_failed(const QString& message) = 0;
    virtual void provisioning_cert_untrusted(const QString& fingerprint) = 0;

protected:
    ~ProvisioningReports() = default;
};

// The presence feed's connection.
struct BlfRequest {
    QString host; // the configured server, an IPv6 literal in brackets or not
    QString token;
    QString pin; // the stored certificate fingerprint, empty for none
    int web_port = 443;
    int open_timeout_s = 10;
};

class BlfReports {
public:
    // False once the feed was asked to stop: the session then ends at its next step.
    virtual bool blf_running() const = 0;
    // Milliseconds per second of waiting between attempts.
    virtual int blf_backoff_unit_ms() const = 0;
    // True the first time only: an unverified certificate is reported once per worker.
    virtual bool blf_claim_cert_report() = 0;
    virtual void blf_connected(bool connected) = 0;
    virtual void blf_snapshot(const blf::Snapshot& snapshot) = 0;
    virtual void blf_cert_untrusted(const QString& fingerprint) = 0;
    virtual void blf_retry(int seconds) = 0;
    // The object the session lives in on the calling thread while it runs, null once it has
    // ended: the thread's exit(), queued to it, ends the session.
    virtual void blf_session_context(QObject* context) = 0;

protected:
    ~BlfReports() = default;
};

class NetModule {
public:
    // On the calling thread, to the end of the exchange.
    virtual void provision(const ProvisioningRequest& request,
                           ProvisioningReports& reports) const = 0;
    // On the calling thread, attempt after attempt, until the thread's event loop is told to
    // exit (QThread::exit).
    virtual void follow_blf(const BlfRequest& request, BlfReports& reports) const = 0;

protected:
    ~NetModule() = default;
};

// The module's one entry: its functions, which live as long as the module.
using NetModuleFactory = const NetModule* (*)();
inline constexpr char NET_MODULE_FACTORY[] = "nivo_net_module";

// The module, loaded on first use from any thread (net_loader.cpp, in the program), or null
// with the reason in `error`.
const NetModule* load_net_module(QString* error);

} // namespace nivo
