#include "app/server/provisioning.h"

#include "app/program/modules.h"

#include <cstdio>

namespace nivo {

ProvisioningWorker::ProvisioningWorker(const QString& server, const QString& username_,
                                       const QString& password, const QString& tls_fingerprint,
                                       QObject* parent)
    : QThread(parent), host(provisioning::normalise_host(server)), username(username_),
      pin(tls_fingerprint), web_server(provisioning::split_web_server(host)), _password(password) {
    qRegisterMetaType<nivo::ProvisioningResult>("nivo::ProvisioningResult");
}

ProvisioningWorker::~ProvisioningWorker() {
    requestInterruption();
    wait();
}

void ProvisioningWorker::run() {
    using Entry = void (*)(ProvisioningWorker*);
    QString error;
    if (const auto entry = reinterpret_cast<Entry>(
            module_entry(QStringLiteral("libnivo_net.so"), "nivo_provisioning_run", &error))) {
        entry(this);
        return;
    }
    std::fprintf(stderr, "[rede] %s\n", qPrintable(error));
    emit failed(QStringLiteral("Falha de conexão: ") + error);
}

} // namespace nivo
