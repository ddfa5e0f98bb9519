#include "app/server/net_module.h"

#include "app/base/modules.h"

#include <mutex>

namespace nivo {

const NetModule* load_net_module(QString* error) {
    static std::mutex lock;
    static const NetModule* net = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    // A failure is not kept, so the next call tries again.
    if (!net) {
        if (const auto factory = reinterpret_cast<NetModuleFactory>(
                module_entry(QStringLiteral("libnivo_net.so"), NET_MODULE_FACTORY, error)))
            net = factory();
    }
    return net;
}

} // namespace nivo
