// The network module's entries: the program loads libnivo_net.so, and with it Qt Network and
// Qt WebSockets, when a provisioning exchange or the presence feed first runs.
#include "app/server/blf_worker.h"
#include "app/server/provisioning.h"

namespace nivo {

struct NetModule {
    static void provisioning(ProvisioningWorker* worker) { worker->_exchange(); }
    static void blf(BlfWorker* worker) { worker->_session(); }
};

} // namespace nivo

extern "C" Q_DECL_EXPORT void nivo_provisioning_run(nivo::ProvisioningWorker* worker) {
    nivo::NetModule::provisioning(worker);
}

extern "C" Q_DECL_EXPORT void nivo_blf_run(nivo::BlfWorker* worker) {
    nivo::NetModule::blf(worker);
}
