// The SIP engine in a process of its own (lib/nivo-zarav/nivo_zarav_engine): the window starts
// it with one end of a private socket pair as file descriptor 3, and nothing else to go on but
// its own process ID (--parent=) and the SIP instance to register as (--instance=). Commands,
// secrets among them, arrive on that socket only; never in the arguments, the environment or
// a file.
#include "app/base/logging.h"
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

#ifdef NIVO_ENGINE_TEST_HOOKS
// The test build's hooks (nivo_zarav_engine_test; the program's own engine has none), asked
// for on its command line after the usual options:
//  --write-probe=PATH      tries to create PATH, as a fault in the engine might, and tells the
//                          window through its channel what the system answered;
//  --abort-on-caller=TEXT  aborts when a call comes in from an address containing TEXT, as the
//                          process would on a fault of the SIP stack in parsing that call.
void probe_write(nivo::ReportSink& sink, const char* path) {
    if (!path)
        return;
    const int fd = ::open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    sink.report(nivo::report::Error{
        QStringLiteral("write probe: %1")
            .arg(QString::fromLatin1(fd >= 0 ? "created" : ::strerrorname_np(error)))});
}

// The channel's host, with a caller whose call ends the process.
class ProbingHost final : public nivo::EngineHost {
public:
    ProbingHost(nivo::ChannelHost& host, QString fatal_caller)
        : _host(host), _fatal_caller(std::move(fatal_caller)) {}
    std::optional<nivo::EngineCommand> next_command(int wait_ms) override {
        return _host.next_command(wait_ms);
    }
    bool wake_on_command(std::function<void()> wake) override {
        return _host.wake_on_command(std::move(wake));
    }
    void stop_waking() override { _host.stop_waking(); }
    QString instance_id() const override { return _host.instance_id(); }
    void report(const nivo::EngineReport& report) override {
        const QString* caller = nullptr;
        if (const auto* incoming = std::get_if<nivo::report::Incoming>(&report))
            caller = &incoming->remote_uri;
        else if (const auto* refused = std::get_if<nivo::report::Refused>(&report))
            caller = &refused->remote_uri;
        if (caller && !_fatal_caller.isEmpty() && caller->contains(_fatal_caller))
            std::abort();
        _host.report(report);
    }

private:
    nivo::ChannelHost& _host;
    const QString _fatal_caller;
};
#endif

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
        qCWarning(log_engine, "no Landlock (%s); running without it", sandbox.why_not.c_str());
    // Asked to end (the session is closing, say), the engine unregisters first, so that the
    // PBX forks no call to a dead contact: the signals wait for the thread below, which every
    // thread started from here on leaves them to.
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ending, signal);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    if (::fcntl(CHANNEL_FD, F_GETFD) < 0) {
        qCWarning(log_engine, "started without its channel");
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
        qCWarning(log_engine, "SIP engine: %s", qUtf8Printable(error));
        return 3;
    }
    nivo::ChannelHost host(CHANNEL_FD, instance);
#ifdef NIVO_ENGINE_TEST_HOOKS
    probe_write(host, option(argc, argv, "--write-probe="));
    const char* fatal = option(argc, argv, "--abort-on-caller=");
    ProbingHost served(host, QString::fromUtf8(fatal ? fatal : ""));
#else
    nivo::ChannelHost& served = host;
#endif
    std::thread ending_watch([&host, ending] {
        int signal = 0;
        while (::sigwait(&ending, &signal) != 0) {
        }
        host.shut_down();
    });
    const std::unique_ptr<nivo::EngineCore> engine(factory(&served));
    engine->run();
    // Its wait ends with a signal of its own; the host outlives it.
    ::pthread_kill(ending_watch.native_handle(), SIGTERM);
    ending_watch.join();
    return 0;
}
