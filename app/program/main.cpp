#include "app/program/main.h"

#include "app/desktop/single_instance.h"
#include "app/engine/sip_worker.h"
#include "app/look/widgets.h"
#include "app/program/assets.h"
#include "app/program/heap_warmup.h"
#include "app/shell/main_window.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>

#include <fontconfig/fontconfig.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace nivo {

namespace {
constexpr unsigned long QUIT_WAIT_MS = 2000;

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
    // One helper thread does, in turn, four things the window's thread would otherwise wait for:
    // - the first pages of the heap the window's thread allocates from (heap_warmup.h).
    // - fontconfig's first start (its configuration and font caches), most of what the first
    //   text the window lays out costs. It is thread-safe, so it runs while Qt connects to the
    //   display, and Qt finds it done. The header's logo is decoded next, in the same wait.
    // - the session bus connection. Qt's screen-reader bridge connects to the session bus the
    //   first time a widget reports a change, which the window's construction does within a
    //   millisecond or two, and the window would wait for that connection's round trips. Qt
    //   shares the connection between threads, so the bridge finds it made. It needs the
    //   application; a thread started only once the application exists began about a
    //   millisecond later, too late for the bridge.
    // - Qt's font database and the list of fallback fonts of the desktop's font family, which
    //   Qt keeps for all threads (unlike font engines, made per thread). The window's first
    //   text needs both, about 4 M instructions; made here, they are ready a millisecond or two
    //   before that.
    // The helper starts away from the window's thread's processor; once fontconfig is up it may
    // run anywhere again.
    // Grown here, before the helper starts: its first step fills the heap's new top.
    const HeapWarmup heap_warmup;
    const int window_cpu = sched_getcpu();
    std::promise<void> app_made;
    std::thread helper([app_made = app_made.get_future(), window_cpu, &heap_warmup] {
        // The helper moves itself, so it has every processor back before it starts a thread of
        // its own (the bus connection's), however the two threads' first steps interleave.
        const std::optional<cpu_set_t> all = move_off_processor(window_cpu);
        heap_warmup.populate();
        FcInit();
        header_logo();
        if (all)
            sched_setaffinity(0, sizeof(*all), &*all);
        app_made.wait();
        QDBusConnection::sessionBus();
        QFontMetrics(QGuiApplication::font()).height();
    });

    QApplication app(argc, argv);
    // Joined on every way out of main(), before the application it uses is gone.
    const JoinedThread helper_joined{std::move(helper)};
    app_made.set_value();
    QApplication::setApplicationName(QStringLiteral("NIVO DEZUD"));
    QApplication::setApplicationVersion(QStringLiteral("1.2.0"));

    // A desktop starts the program with the link clicked (sip:, tel:, ...) as its argument.
    const QStringList arguments = QApplication::arguments();
    const QString link = arguments.size() > 1 ? arguments.at(1) : QString();
    SingleInstance instance;
    switch (instance.claim(link)) {
    case SingleInstance::Outcome::HANDED_OVER:
        return 0;
    case SingleInstance::Outcome::FAILED:
        return 1;
    case SingleInstance::Outcome::FIRST:
        break;
    }

    // Commands the window queues before the engine runs wait in its queue.
    auto worker = std::make_unique<SipWorker>();
    auto window = std::make_unique<MainWindow>(worker.get());
    window->show();
    QObject::connect(window.get(), &MainWindow::first_frame_shown, worker.get(),
                     [&worker] { worker->start(); });
    QObject::connect(window.get(), &MainWindow::first_frame_shown, &app, &HeapWarmup::settle);
    // Loading the icon scans Qt's image and icon-engine plugins; the window manager takes it a
    // moment after the window is up.
    QObject::connect(window.get(), &MainWindow::first_frame_shown, &app, [] {
        QApplication::setWindowIcon(QIcon(asset_path(QStringLiteral("icon.png"))));
    });
    if (!link.isEmpty())
        window->open_link(link);
    QObject::connect(&instance, &SingleInstance::activation_requested, window.get(),
                     &MainWindow::open_link);

    // The window may have replaced this engine by one of its own (a wedged engine is given up
    // on): the quit sequence stops whichever engine it drives now.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&] {
        window->_stop_blf();
        window->_stop_engine(QDeadlineTimer(QUIT_WAIT_MS));
    });

    const int code = QApplication::exec();
    const bool stopped = window->_engines_stopped() && !worker->isRunning();
    window.reset();
    if (!stopped) {
        // An engine did not stop in time (a library call hung), or one given up on as wedged
        // is still stuck. Destroying a running thread would abort the process, and the
        // library's own teardown would run under it: leave without running destructors.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}

} // namespace nivo
