#pragma once

#include "app/server/net_module.h"
#include "app/server/provisioning_reply.h"

#include <QString>
#include <QThread>

namespace nivo {

// One provisioning attempt on a thread of its own: the user's web login is exchanged over
// HTTPS for the SIP account. Each run emits exactly one of its three signals; a worker is used
// once, and the next attempt gets a new one.
class ProvisioningWorker : public QThread, private ProvisioningReports {
    Q_OBJECT
public:
    // `server` as typed: blanks, a scheme and trailing slashes are taken off, and a port after
    // the host is the web side's port. `tls_fingerprint` is the stored pin, empty for none.
    ProvisioningWorker(const QString& server, const QString& username, const QString& password,
                       const QString& tls_fingerprint = QString(), QObject* parent = nullptr);
    // Stops a run still under way (its signal is then never emitted) and waits for the thread.
    ~ProvisioningWorker() override;

    const QString host;
    const QString username;
    const QString pin;
    const provisioning::WebServer web_server;

    // Seconds allowed for connecting and for every later read and write.
    static constexpr int TIMEOUT_S = 10;
    // Seconds for the whole exchange: connecting, the handshake and the answer can each take
    // nearly their TIMEOUT_S on a slow link and still succeed, and no more. Without it, a
    // server that sends a byte every few seconds never runs out the time-out, and the form
    // says "Provisionando..." for good.
    static constexpr int DEADLINE_S = 3 * TIMEOUT_S;

    // Tests shorten the whole exchange's deadline; set before start().
    void set_deadline_ms(int ms) { _deadline_ms = ms; }

signals:
    void succeeded(const nivo::ProvisioningResult& result);
    void failed(const QString& message);
    void cert_untrusted(const QString& fingerprint);

protected:
    void run() override;

private:
    // What the exchange in the network module reports (net_module.h).
    void provisioning_succeeded(const ProvisioningResult& result) override {
        emit succeeded(result);
    }
    void provisioning_failed(const QString& message) override { emit failed(message); }
    void provisioning_cert_untrusted(const QString& fingerprint) override {
        emit cert_untrusted(fingerprint);
    }

    const QString _password;
    int _deadline_ms = DEADLINE_S * 1000;
};

} // namespace nivo
