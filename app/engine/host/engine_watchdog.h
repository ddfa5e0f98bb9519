#pragma once

#include <QObject>
#include <QPointer>

class QTimer;

namespace nivo {

class SipWorker;

// Tells when the SIP engine has stopped turning. A hostile or broken peer can send the library
// into a call that never returns; the window would then go on saying "Conectado" while every
// incoming call is lost. The check runs on the window's thread and reads the engine's
// heartbeat without a lock, so a wedged engine can never block it.
class EngineWatchdog : public QObject {
    Q_OBJECT
public:
    // A turn of the engine takes milliseconds; this leaves room for the slowest things it
    // does inside one (opening sound devices, starting a call's media). The one long wait it
    // knows of, fetching a pinned certificate (up to 3 s a step), stops the check meanwhile.
    // With the engine's heartbeat every 0.5 s and a check as often, a wedge is noticed
    // within 4.5 s.
    static constexpr int DEFAULT_THRESHOLD_MS = 3500;
    static constexpr int CHECK_PERIOD_MS = 500;

    explicit EngineWatchdog(QObject* parent = nullptr);

    // The engine to watch from now on; nullptr stops watching.
    void watch(SipWorker* worker);

    // How long the engine may go without turning before it counts as wedged. The checks come
    // often enough to notice it within a fraction of that.
    void set_threshold_ms(int ms);
    int threshold_ms() const { return _threshold_ms; }

    // The watched engine has not turned for the threshold.
    bool stalled() const;

signals:
    // Once per watched engine, the first time it is found stalled.
    void engine_stalled();

private:
    void _check();

    QTimer* _timer;
    QPointer<SipWorker> _worker;
    int _threshold_ms = DEFAULT_THRESHOLD_MS;
    bool _reported = false;
};

} // namespace nivo
