// The SIP engine in a process of its own (lib/nivo-zarav/nivo_zarav_engine): the window starts
// it with one end of a private socket pair as file descriptor 3, and nothing else to go on but
// its own process ID (--parent=) and the SIP instance to register as (--instance=). Commands,
// secrets among them, arrive on that socket only; never in the arguments, the environment or
// a file.
#include "app/base/modules.h"
#include "app/engine/process/engine_channel.h"
#include "app/engine/process/engine_sandbox.h"

#include <QCoreApplication>

#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int CHANNEL_FD = 3;

// The value of the option `name` (such as "--parent="), or null.
const char* option(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], name, std::strlen(name)) == 0)
            return argv[i] + std::strlen(name);
    return nullptr;
}

// Test hook: tries to create the file NIVO_ENGINE_TEST_WRITE_PROBE names, as a fault in the
// engine might, and tells the window through its channel what the system answered.
void probe_write(nivo::ChannelHost& host) {
    const QByteArray path = qgetenv("NIVO_ENGINE_TEST_WRITE_PROBE");
    if (path.isEmpty())
        return;
    const int fd = ::open(path.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    host.report(nivo::report::Error{
        QStringLiteral("write probe: %1")
            .arg(QString::fromLatin1(fd >= 0 ? "created" : ::strerrorname_np(error)))});
}

} // namespace

int main(int argc, char** argv) {
    // Ends with the window, however the window ends: no orphan engine stays registered. (The
    // window's session may have a reaper of its own, so the parent is checked by its ID.)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* parent = option(argc, argv, "--parent=");
    if (!parent || ::getppid() != static_cast<pid_t>(std::atoll(parent)))
        return 1; // no window, or it was gone before the line above took effect
    // Nothing this process runs may ever gain privileges, nor change a file.
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    const nivo::SandboxOutcome sandbox = nivo::forbid_file_changes();
    if (!sandbox.applied)
        std::fprintf(stderr, "nivo_zarav_engine: no Landlock (%s); running without it\n",
                     sandbox.why_not.c_str());
    // Asked to end (the session is closing, say), the engine unregisters first, so that the
    // PBX forks no call to a dead contact: the signals wait for the thread below, which every
    // thread started from here on leaves them to.
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ending, signal);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    if (::fcntl(CHANNEL_FD, F_GETFD) < 0) {
        std::fprintf(stderr, "nivo_zarav_engine: started without its channel\n");
        return 2;
    }
    // Where the engine module is found (beside this program); no event loop runs.
    QCoreApplication app(argc, argv);
    // A UUID or nothing: it goes into every Contact the engine sends.
    QString instance = QString::fromLatin1(option(argc, argv, "--instance="));
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    if (!uuid.match(instance).hasMatch())
        instance.clear();
    QString error;
    const auto factory = reinterpret_cast<nivo::EngineFactory>(
        nivo::module_entry(QStringLiteral("libnivo_engine.so"), nivo::ENGINE_FACTORY, &error));
    if (!factory) {
        std::fprintf(stderr, "SIP engine: %s\n", qPrintable(error));
        return 3;
    }
    nivo::ChannelHost host(CHANNEL_FD, instance);
    host.abort_on_caller(qEnvironmentVariable("NIVO_ENGINE_TEST_ABORT_ON_CALLER"));
    probe_write(host);
    std::thread ending_watch([&host, ending] {
        int signal = 0;
        while (::sigwait(&ending, &signal) != 0) {
        }
        host.shut_down();
    });
    const std::unique_ptr<nivo::EngineCore> engine(factory(&host));
    engine->run();
    // Its wait ends with a signal of its own; the host outlives it.
    ::pthread_kill(ending_watch.native_handle(), SIGTERM);
    ending_watch.join();
    return 0;
}
