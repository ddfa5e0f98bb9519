// The start, from exec to the window on screen, and what each of its steps that is not plain
// Qt gains. Figures: bench_startup, 60 rounds, each start divided by a bare Qt window's in the
// same round (paired median), a build without the step against one with it in the same rounds;
// a saved account's start, then a new user's.
//
//  1. The launcher (nivo_zarav_launcher.cpp) sets glibc's malloc tunables and execs
//     lib/nivo-zarav/nivo_zarav. A memory measure (malloc_tuning.h), not a start-up one.
//  2. The program links Qt Core, Gui, Widgets and D-Bus only. liblinphone runs in the engine's
//     own process, started after the first frame; Qt Network with Qt WebSockets, and Qt
//     Multimedia are modules loaded after it (the presence feed and provisioning, the sounds):
//     linked at exec, Qt Network and WebSockets
//     alone cost 4.5 % and 5.5 %, Qt Multimedia 9.6 % and 12 %, the SIP stack far more. Qt Sql
//     is linked, the call history's store with it: loaded at exec it costs 0.6 % and 1.4 %,
//     under what a module of its own is worth.
//  3. A helper thread starts fontconfig (its configuration and font caches, most of what the
//     window's first text costs; thread-safe) and decodes the header's logo while Qt connects
//     to the display: 5.1 % and 7.5 %.
//  4. The helper starts away from the window's thread's processor, and moves back once its work
//     is done: 3.2 % and 3.4 %.
//  5. The engine's process starts, and the window icon is set, once the first frame is shown.
//
// Tried and left out, each under 3 % on its own: a heap warmed up on the helper (2.7 %), the
// session bus and Qt's font database made on the helper (2 %), Qt's libraries first in the
// link order (none).
#include "app/program/main.h"

#include "app/base/assets.h"
#include "app/base/logging.h"
#include "app/base/version.h"
#include "app/desktop/command_line.h"
#include "app/desktop/desktop_control.h"
#include "app/desktop/single_instance.h"
#include "app/engine/host/sip_worker.h"
#include "app/look/widgets.h"
#include "app/shell/main_window.h"
#include "app/store/config_store.h"
#include "app/store/history.h"

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

namespace nivo {

namespace {
constexpr unsigned long QUIT_WAIT_MS = 2000;

// The write end of the pipe a quit signal is passed on through (a handler may do no more).
int quit_signal_fd = -1;

void pass_on_quit_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(quit_signal_fd, &byte, 1);
}

// A session that ends (logging out, shutting down) sends SIGTERM, a terminal SIGINT or SIGHUP:
// the program then quits as "Sair" quits it, and the engine unregisters on the way out.
void quit_on_signals(QObject* owner) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    quit_signal_fd = pipe_fds[1];
    auto* notifier = new QSocketNotifier(pipe_fds[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [fd = pipe_fds[0]] {
        char bytes[16];
        while (::read(fd, bytes, sizeof(bytes)) > 0) {
        }
        // As "Sair" does: quit() would first ask the windows to close, which only hides the
        // window in the tray.
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = pass_on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

// Joins the thread it holds on every way out of main(), the early returns included.
struct JoinedThread {
    std::thread thread;
    ~JoinedThread() {
        if (thread.joinable())
            thread.join();
    }
};

// Moves the calling thread off processor `busy`, where the process may use another, and gives
// back the processors it had, to restore later; nothing if it left the thread as it was. The
// kernel tends to start a new thread on its creator's processor and to leave it there: the two
// then take turns on one processor while others idle, and the window's thread lost 3 to 4 ms of
// its start to the helper that way.
std::optional<cpu_set_t> move_off_processor(int busy) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (busy < 0 || sched_getaffinity(0, sizeof(allowed), &allowed) != 0 ||
        CPU_COUNT(&allowed) < 2 || !CPU_ISSET(busy, &allowed))
        return std::nullopt;
    cpu_set_t others = allowed;
    CPU_CLR(busy, &others);
    if (sched_setaffinity(0, sizeof(others), &others) != 0)
        return std::nullopt;
    return allowed;
}

} // namespace

int main(int argc, char** argv) {
    // A desktop starts the program with the link clicked (sip:, tel:, ...) as its argument, the
    // session's autostart entry with --bandeja; shortcuts and headset daemons ask the running
    // one to answer, refuse, hang up and so on (app/desktop/command_line.h). A command line
    // that asks for nothing the program does is answered before any window or display.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    arguments = without_qt_options(arguments);
    if (arguments.size() == 1 && (arguments.first() == QLatin1String("--ajuda") ||
                                  arguments.first() == QLatin1String("--help"))) {
        std::fputs(qPrintable(usage_text()), stdout);
        return 0;
    }
    QString error;
    const std::optional<Request> request = read_command_line(arguments, &error);
    if (!request) {
        std::fprintf(stderr, "nivo_zarav: %s\n\n%s", qPrintable(error), qPrintable(usage_text()));
        return 2;
    }

    // Steps 3 and 4 above: fontconfig is thread-safe, so it starts while Qt connects to the
    // display, and Qt finds it done; the logo is decoded in the same wait.
    const int window_cpu = sched_getcpu();
    std::thread helper([window_cpu] {
        const std::optional<cpu_set_t> all = move_off_processor(window_cpu);
        FcInit();
        header_logo();
        if (all)
            sched_setaffinity(0, sizeof(*all), &*all);
    });

    QApplication app(argc, argv);
    const JoinedThread helper_joined{std::move(helper)};
    QApplication::setApplicationName(QStringLiteral("NIVO DEZUD"));
    QApplication::setApplicationVersion(QString::fromLatin1(APP_VERSION));

    SingleInstance instance;
    switch (instance.claim(request->line())) {
    case SingleInstance::Outcome::HANDED_OVER:
        return 0;
    case SingleInstance::Outcome::FAILED:
        return 1;
    case SingleInstance::Outcome::FIRST:
        break;
    }
    if (request->needs_running_instance()) {
        std::fprintf(stderr, "nivo_zarav: o NIVO DEZUD não está aberto\n");
        return 1;
    }

    // The configuration first (the file at once, the secrets a moment later), then the engine
    // (commands the window queues before its process runs wait in its queue), then the window
    // that joins them.
    ConfigStore store;
    store.load();
    auto worker = std::make_unique<SipWorker>();
    auto window = std::make_unique<MainWindow>(worker.get(), &store);
    if (request->action == Request::Action::IN_TRAY)
        window->start_in_tray();
    else
        window->show();
    QObject::connect(window.get(), &MainWindow::first_frame_shown, worker.get(),
                     [&worker] { worker->start(); });
    // Loading the icon scans Qt's image and icon-engine plugins; the window manager takes it a
    // moment after the window is up.
    QObject::connect(window.get(), &MainWindow::first_frame_shown, &app, [] {
        QApplication::setWindowIcon(QIcon(asset_path(QStringLiteral("icon.png"))));
    });
    if (request->action == Request::Action::LINK || request->action == Request::Action::DIAL)
        window->handle_request(*request);
    QObject::connect(&instance, &SingleInstance::activation_requested, window.get(),
                     &MainWindow::handle_remote_line);
    // On the session bus once the window is on screen: taking a name is a round trip.
    DesktopControl control;
    QObject::connect(&control, &DesktopControl::requested, window.get(),
                     &MainWindow::handle_request);
    QObject::connect(window.get(), &MainWindow::first_frame_shown, &control,
                     [&control] { control.start(); });

    // The engine process hangs up and unregisters; one that has not within the wait is killed.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&] {
        window->_stop_blf();
        window->_stop_engine(QDeadlineTimer(QUIT_WAIT_MS));
        // Calls the history's database refused so far get one more try; after it they are gone.
        if (!flush_history())
            qCWarning(log_history, "%lld chamadas não gravadas se perdem ao sair",
                      static_cast<long long>(unsaved_history().size()));
    });

    quit_on_signals(&app);
    const int code = QApplication::exec();
    window.reset();
    // The sounds' outputs, which Qt Multimedia deletes later, go now, while the sound server's
    // connection is still up: released from its exit handlers instead, PulseAudio's main loop
    // could abort the process on the way out ('!e->dead' in mainloop.c).
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return code;
}

} // namespace nivo
