#pragma once

#include "app/engine/wire/engine_core.h"
#include "app/look/quality_lamp.h"

#include <QString>

#include <deque>
#include <optional>

namespace nivo {

// What the call screen and the status strip make of the engine's quality reports for the call
// in view: the lamp's colour with the figures behind it, and the warning of a lossy direction,
// said once when the loss has lasted and taken back when it is over. No widgets, no clock of
// its own: the reports carry the time.
class CallQualityWatch {
public:
    // Loss above this, in percent, for LASTING_MS is a bad connection.
    static constexpr double LOSS_WARNING_PERCENT = 5.0;
    static constexpr qint64 LASTING_MS = 5000;
    // The warning goes once the loss has stayed below the mark this long.
    static constexpr qint64 RECOVERED_MS = 3000;
    // Loss is judged over this many reports (about a second apart): one second's count swings
    // by several points either way at a steady 10 %.
    static constexpr std::size_t LOSS_REPORTS = 3;

    static const QString& OUR_LOSS_TEXT;
    static const QString& FAR_LOSS_TEXT;

    // One report, `now_ms` on a monotonic clock.
    void update(const CallQuality& quality, qint64 now_ms);
    // A new call in view: nothing measured yet.
    void reset();

    QualityLamp lamp() const { return _lamp; }
    QString figures() const { return _figures; }
    // The warning to show in the status strip now; empty when there is none.
    QString warning() const;

    static QualityLamp lamp_for(const CallQuality& quality);
    // The figures as the lamp's tool tip lists them, in the user's words and units.
    static QString figures_of(const CallQuality& quality);

private:
    // One direction of the call: whether its loss has been bad long enough to say so.
    struct Direction {
        std::optional<qint64> bad_since;
        std::optional<qint64> good_since;
        bool warned = false;
        void update(double loss_percent, qint64 now_ms);
    };
    Direction _ours; // what we send, as the far end reports it: the user's own connection
    Direction _far;  // what we receive: the far end's
    std::deque<double> _sent_losses;
    std::deque<double> _received_losses;
    QualityLamp _lamp = QualityLamp::UNKNOWN;
    QString _figures;
};

} // namespace nivo
