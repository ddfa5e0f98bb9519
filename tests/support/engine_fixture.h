#pragma once

#include "app/engine/host/sip_worker.h"
#include "support/sip_recorder.h"

#include <QDeadlineTimer>
#include <QtTest>

namespace nivo::test {

// An engine on its own thread for the length of one test, its signals recorded; shut down and
// waited for at the end, also when a check failed half-way.
struct RunningEngine {
    SipWorker worker;
    SipRecorder rec{&worker};
    RunningEngine() { worker.start(); }
    explicit RunningEngine(const PabxConfig& cfg) : RunningEngine() { worker.connect_account(cfg); }
    ~RunningEngine() {
        worker.shutdown();
        if (!worker.wait(QDeadlineTimer(10000)))
            qFatal("engine thread did not stop");
        // Its process ended by itself, cleanly: no crash, no sanitizer's report at exit.
        QCOMPARE(worker.last_ending(), QStringLiteral("terminou com o código 0"));
    }
    RunningEngine(const RunningEngine&) = delete;
    RunningEngine& operator=(const RunningEngine&) = delete;
    bool registered() const { return worker.last_registration().is_active(); }
};

} // namespace nivo::test
