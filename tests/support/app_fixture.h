#pragma once

#include "app/engine/host/sip_worker.h"
#include "app/shell/main_window.h"

#include <QDeadlineTimer>
#include <QStackedWidget>

#include <memory>

namespace nivo::test {

// An engine and a window on it, torn down in the order the program uses. Without a started
// engine the window's commands only queue, and the test plays the engine by emitting its signals.
struct App {
    SipWorker worker;
    std::unique_ptr<MainWindow> window;
    explicit App(bool start_engine) {
        if (start_engine)
            worker.start();
        window = std::make_unique<MainWindow>(&worker);
    }
    ~App() {
        window.reset();
        worker.shutdown();
        if (worker.isRunning() && !worker.wait(QDeadlineTimer(10000)))
            qFatal("engine thread did not stop");
    }
    QWidget* current() const { return window->stack()->currentWidget(); }
};

} // namespace nivo::test
