/*
 * Turns the engine's reports on a call into a lamp, a block of text and a warning about lasting
 * packet loss. Each report goes through update(), which averages both losses over recent reports,
 * derives lamp and figures from the result, then feeds one loss tracker per direction. warning()
 * reads only those trackers, so it can outlast the loss that raised it. State belongs to one call,
 * so reset() has to come before another call's reports.
 */
#include "app/shell/call_quality.h"

#include <QStringList>

#include <algorithm>

namespace nivo {

namespace {

const QString OUR_LOSS = QStringLiteral("Perda de pacotes na sua conexão");
const QString FAR_LOSS = QStringLiteral("Perda de pacotes na conexão do outro lado");

// Where a call stops sounding clean and where it breaks up, for each figure: a few percent of
// loss is heard as clicks, beyond fifteen words go missing; a round trip past 400 ms makes
// people talk over each other (ITU-T G.114).
constexpr double FAIR_LOSS = 3.0;
constexpr double POOR_LOSS = 15.0;
constexpr double FAIR_LATE = 5.0;
constexpr double FAIR_ROUND_TRIP_MS = 400.0;
constexpr double POOR_ROUND_TRIP_MS = 800.0;
constexpr double FAIR_JITTER_MS = 50.0;
constexpr double POOR_JITTER_MS = 100.0;
// The library's rating, 0 to 5, weighs what the figures above do not.
constexpr double FAIR_RATING = 3.5;
constexpr double POOR_RATING = 2.0;

// QString::number writes a point whatever the locale, so it is swapped for a comma: 12.5 becomes
// "12,5 %".
QString percent(double value) {
    return QString::number(value, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(',')) +
           QStringLiteral(" %");
}
QString ms(double value) {
    return QString::number(qRound(value)) + QStringLiteral(" ms");
}

} // namespace

const QString& CallQualityWatch::OUR_LOSS_TEXT = OUR_LOSS;
const QString& CallQualityWatch::FAR_LOSS_TEXT = FAR_LOSS;

QualityLamp CallQualityWatch::lamp_for(const CallQuality& q) {
    // An unknown figure is negative, so the larger side is the known one: sent -1 and received 4
    // give 4, which is fair.
    const double loss = std::max(q.received_loss, q.sent_loss);
    const double jitter = std::max(q.jitter_ms, q.far_jitter_ms);
    // A negative rating means none was given; without this check it would pass as below
    // POOR_RATING.
    const bool rated = q.rating >= 0;
    if (loss >= POOR_LOSS || (rated && q.rating < POOR_RATING) ||
        q.round_trip_ms >= POOR_ROUND_TRIP_MS || jitter >= POOR_JITTER_MS)
        return QualityLamp::POOR;
    // Late packets count only here: alone they never turn the lamp poor.
    if (loss >= FAIR_LOSS || q.late >= FAIR_LATE || (rated && q.rating < FAIR_RATING) ||
        q.round_trip_ms >= FAIR_ROUND_TRIP_MS || jitter >= FAIR_JITTER_MS)
        return QualityLamp::FAIR;
    return QualityLamp::GOOD;
}

QString CallQualityWatch::figures_of(const CallQuality& q) {
    QStringList lines;
    lines << QStringLiteral("Perda recebida: %1").arg(percent(q.received_loss));
    lines << QStringLiteral("Perda no outro lado: %1")
                 .arg(q.sent_loss < 0 ? QStringLiteral("—") : percent(q.sent_loss));
    lines << QStringLiteral("Pacotes atrasados: %1").arg(percent(q.late));
    lines << QStringLiteral("Jitter: %1 (outro lado: %2)")
                 .arg(ms(q.jitter_ms),
                      q.far_jitter_ms < 0 ? QStringLiteral("—") : ms(q.far_jitter_ms));
    lines << QStringLiteral("Atraso de ida e volta: %1")
                 .arg(q.round_trip_ms < 0 ? QStringLiteral("—") : ms(q.round_trip_ms));
    lines << QStringLiteral("Buffer de jitter: %1").arg(ms(q.jitter_buffer_ms));
    if (!q.codec.isEmpty())
        lines << QStringLiteral("Codec: %1").arg(q.codec);
    if (q.rating >= 0)
        lines << QStringLiteral("Nota: %1 de 5")
                     .arg(QString::number(q.rating, 'f', 1)
                              .replace(QLatin1Char('.'), QLatin1Char(',')));
    return lines.join(QLatin1Char('\n'));
}

void CallQualityWatch::Direction::update(double loss_percent, qint64 now_ms) {
    // Loss exactly at the limit counts as good, and so does an unknown, negative one.
    if (loss_percent > LOSS_WARNING_PERCENT) {
        good_since.reset();
        if (!bad_since)
            bad_since = now_ms;
        // One good report clears bad_since, so only unbroken loss lasting LASTING_MS raises the
        // warning.
        if (now_ms - *bad_since >= LASTING_MS)
            warned = true;
        return;
    }
    bad_since.reset();
    if (!good_since)
        good_since = now_ms;
    // A bad report in between restarts this wait, which keeps the warning from flickering.
    if (warned && now_ms - *good_since >= RECOVERED_MS)
        warned = false;
}

void CallQualityWatch::update(const CallQuality& quality, qint64 now_ms) {
    const auto mean = [](std::deque<double>& losses, double latest) {
        // Not known yet (the far end has not reported): nothing to average.
        if (latest < 0) {
            losses.clear();
            return latest;
        }
        losses.push_back(latest);
        // Averaging softens a single burst: 0, 30 and 0 held together give 10, fair instead of
        // poor.
        while (losses.size() > LOSS_REPORTS)
            losses.pop_front();
        double sum = 0;
        for (double loss : losses)
            sum += loss;
        return sum / static_cast<double>(losses.size());
    };
    CallQuality judged = quality;
    judged.sent_loss = mean(_sent_losses, quality.sent_loss);
    judged.received_loss = mean(_received_losses, quality.received_loss);
    _lamp = lamp_for(judged);
    _figures = figures_of(judged);
    // What we send is lost on our side, what we receive on the far side.
    _ours.update(judged.sent_loss, now_ms);
    _far.update(judged.received_loss, now_ms);
}

void CallQualityWatch::reset() {
    *this = CallQualityWatch();
}

QString CallQualityWatch::warning() const {
    // With both directions bad, only our own is named.
    if (_ours.warned)
        return OUR_LOSS;
    if (_far.warned)
        return FAR_LOSS;
    return QString();
}

} // namespace nivo
