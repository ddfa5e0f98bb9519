#include "app/main.h"

#include "app/assets.h"
#include "app/sip_worker.h"
#include "app/ui/main_window.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace nivo {

namespace {
constexpr unsigned long QUIT_WAIT_MS = 2000;
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("NIVO DEZUD"));
    QApplication::setApplicationVersion(QStringLiteral("1.2.0"));
    QApplication::setWindowIcon(QIcon(asset_path(QStringLiteral("icon.png"))));

    auto worker = std::make_unique<SipWorker>();
    worker->start();

    auto window = std::make_unique<MainWindow>(worker.get());
    window->show();

    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&] {
        window->_stop_blf();
        worker->shutdown();
        worker->wait(QDeadlineTimer(QUIT_WAIT_MS));
    });

    const int code = QApplication::exec();
    window.reset();
    if (!worker->isFinished()) {
        // The engine did not stop in time (a library call hung). Destroying a running thread
        // would abort the process, so leave without running its destructor.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}

} // namespace nivo
