#pragma once

#include <QFile>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace nivo::test {

// A "<name>: <n> kB" field of a /proc file such as /proc/self/smaps_rollup, in KiB; -1 when the
// file or the field is missing. Resident figures belong in smaps_rollup, which the kernel counts
// page by page: those in status are kept per CPU and can lag by megabytes.
inline long proc_kib(const QString& path, const char* name) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression re(QStringLiteral("^%1:\\s+(\\d+) kB").arg(QLatin1String(name)),
                                QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(file.readAll()));
    return m.hasMatch() ? m.captured(1).toLong() : -1;
}

// The process's resident memory now, in KiB.
inline long resident_kib() {
    return proc_kib(QStringLiteral("/proc/self/smaps_rollup"), "Rss");
}

// The highest resident memory of the process while this object lives, sampled every 10 ms on
// a thread of its own, so that a window's thread that is busy or stuck does not stop the count.
class PeakResident {
public:
    PeakResident()
        : _sampler([this] {
              while (!_stop.load()) {
                  const long now = resident_kib();
                  long peak = _peak.load();
                  while (now > peak && !_peak.compare_exchange_weak(peak, now)) {
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~PeakResident() { stop(); }
    PeakResident(const PeakResident&) = delete;
    PeakResident& operator=(const PeakResident&) = delete;
    void stop() {
        _stop.store(true);
        if (_sampler.joinable())
            _sampler.join();
    }
    long peak_kib() const { return _peak.load(); }

private:
    std::atomic<bool> _stop{false};
    std::atomic<long> _peak{0};
    std::thread _sampler;
};

} // namespace nivo::test
