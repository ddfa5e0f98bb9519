// The SIP engine in a process of its own (lib/nivo-zarav/nivo_zarav_engine): the window starts
// it with one end of a private socket pair as file descriptor 3, and nothing else to go on.
// Commands, secrets among them, arrive on that socket only; never in the arguments, the
// environment or a file.
#include "app/engine/engine_channel.h"
#include "app/engine/engine_sandbox.h"
#include "app/program/modules.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int CHANNEL_FD = 3;

} // namespace

int main(int argc, char** argv) {
    // Ends with the window, however the window ends: no orphan engine stays registered.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        return 1; // the window was gone before the line above took effect
    // Nothing this process runs may ever gain privileges, nor change a file.
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    const nivo::SandboxOutcome sandbox = nivo::forbid_file_changes();
    if (!sandbox.applied)
        std::fprintf(stderr, "nivo_zarav_engine: no Landlock (%s); running without it\n",
                     sandbox.why_not.c_str());
    if (::fcntl(CHANNEL_FD, F_GETFD) < 0) {
        std::fprintf(stderr, "nivo_zarav_engine: started without its channel\n");
        return 2;
    }
    // Where the engine module is found (beside this program); no event loop runs.
    QCoreApplication app(argc, argv);
    QString error;
    const auto factory = reinterpret_cast<nivo::EngineFactory>(
        nivo::module_entry(QStringLiteral("libnivo_engine.so"), nivo::ENGINE_FACTORY, &error));
    if (!factory) {
        std::fprintf(stderr, "SIP engine: %s\n", qPrintable(error));
        return 3;
    }
    nivo::ChannelHost host(CHANNEL_FD);
    const std::unique_ptr<nivo::EngineCore> engine(factory(&host));
    engine->run();
    return 0;
}
