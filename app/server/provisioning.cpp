#include "app/server/provisioning.h"

#include <cstdio>

namespace nivo {

// web_server is split from host, so host must stay declared before it.
ProvisioningWorker::ProvisioningWorker(const QString& server, const QString& username_,
                                       const QString& password, const QString& tls_fingerprint,
                                       QObject* parent)
    : QThread(parent), host(provisioning::normalise_host(server)), username(username_),
      pin(tls_fingerprint), web_server(provisioning::split_web_server(host)), _password(password) {
    qRegisterMetaType<nivo::ProvisioningResult>("nivo::ProvisioningResult");
}

ProvisioningWorker::~ProvisioningWorker() {
    // The exchange polls this flag and aborts its request early.
    requestInterruption();
    wait();
}

void ProvisioningWorker::run() {
    QString error;
    if (const NetModule* net = load_net_module(&error)) {
        net->provision({host, username, _password, pin, web_server, TIMEOUT_S, _deadline_ms},
                       *this);
        return;
    }
    std::fprintf(stderr, "[rede] %s\n", qPrintable(error));
    emit failed(QStringLiteral("Falha de conexão: ") + error);
}

} // namespace nivo
