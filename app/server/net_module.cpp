// The network module's one entry (NET_MODULE_FACTORY in net_module.h): the program loads
// libnivo_net.so, and with it Qt Network and Qt WebSockets, when a provisioning exchange or the
// presence feed first runs.
#include "app/server/net_module.h"

namespace nivo {

// provisioning_exchange.cpp and blf_session.cpp.
void provision_once(const ProvisioningRequest& request, ProvisioningReports& reports);
void follow_feed(const BlfRequest& request, BlfReports& reports);

namespace {

class Net final : public NetModule {
public:
    void provision(const ProvisioningRequest& request,
                   ProvisioningReports& reports) const override {
        provision_once(request, reports);
    }
    void follow_blf(const BlfRequest& request, BlfReports& reports) const override {
        follow_feed(request, reports);
    }
};

} // namespace

} // namespace nivo

extern "C" Q_DECL_EXPORT const nivo::NetModule* nivo_net_module() {
    static const nivo::Net net;
    return &net;
}
