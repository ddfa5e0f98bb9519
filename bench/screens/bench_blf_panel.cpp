// Redraw cost of the extension panel under a large PBX's live feed, which resends every
// extension on every change. The panel sits, as in the window, under the application's style
// sheet, shown at 620 x 800. Each case runs twice: with the panel as it is (buttons for the rows
// in view only, reused and touched only where something changed) and with every redraw
// rebuilding the buttons in view. The resident memory is the whole process's.
//
//   build/bench/bench_blf_panel [extensions] [stall_seconds]
//
// "call" is the time inside set_ramais; "drawn" adds the layout and painting that follow
// before the window is idle again. Prints figures; judges nothing.
#include "app/look/style.h"
#include "app/screens/blf_panel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QRandomGenerator>

#include <QTimer>
#include <QWindow>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using nivo::BlfPanel;

namespace {

constexpr int WIDTH = 620;
constexpr int HEIGHT = 800;
constexpr int STEADY_SNAPSHOTS = 200;
constexpr int CHANGES_PER_SNAPSHOT = 5;
constexpr int FEED_INTERVAL_MS = 100;
constexpr int HEARTBEAT_MS = 5;
const char* const FILTER = "silva";

double ms_since(const QElapsedTimer& t) {
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// Runs everything the last change queued: layout, deferred shows, painting.
void settle() {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The PBX: extensions with names, most of them idle, a few changing state at every snapshot.
class Pbx {
public:
    explicit Pbx(int extensions) : _rng(1000) {
        static const char* const FIRST[] = {"Ana",   "Bruno", "Carla", "Diego", "Elisa",
                                            "Fábio", "Gabi",  "Hugo",  "Iara",  "João"};
        static const char* const LAST[] = {"Silva", "Souza", "Oliveira", "Santos",  "Pereira",
                                           "Lima",  "Costa", "Ferreira", "Almeida", "Rocha"};
        for (int i = 0; i < extensions; ++i) {
            const QString name = QString::fromUtf8(FIRST[_rng.bounded(10)]) + QLatin1Char(' ') +
                                 QString::fromUtf8(LAST[_rng.bounded(10)]);
            _items.push_back({QString::number(2000 + i), name, status()});
        }
    }

    void change(int count) {
        for (int i = 0; i < count; ++i)
            _items[_rng.bounded(static_cast<quint32>(_items.size()))].status = status();
    }

    QJsonArray items() const {
        QJsonArray out;
        for (const Item& item : _items)
            out.append(QJsonObject{
                {"extensao", item.extension}, {"nome", item.name}, {"status", item.status}});
        return out;
    }

    QJsonObject totals() const {
        int free = 0;
        int busy = 0;
        int ringing = 0;
        for (const Item& item : _items) {
            const QString group = nivo::blf::lamp_group(item.status);
            free += group == QLatin1String("livre");
            busy += group == QLatin1String("ocupado");
            ringing += group == QLatin1String("tocando");
        }
        return {{"livres", free}, {"ocupados", busy}, {"tocando", ringing}};
    }

private:
    struct Item {
        QString extension;
        QString name;
        QString status;
    };

    QString status() {
        static const char* const STATES[] = {"NOT_INUSE", "NOT_INUSE", "NOT_INUSE",
                                             "NOT_INUSE", "INUSE",     "BUSY",
                                             "RINGING",   "ONHOLD",    "UNAVAILABLE"};
        return QString::fromLatin1(STATES[_rng.bounded(9)]);
    }

    QRandomGenerator _rng;
    std::vector<Item> _items;
};

// Read as the feed's thread reads them, before they reach the panel.
using Snapshot = nivo::blf::Snapshot;

Snapshot read(const Pbx& pbx) {
    return nivo::blf::read_snapshot(pbx.items(), pbx.totals());
}

std::vector<Snapshot> snapshots(Pbx& pbx, int count) {
    std::vector<Snapshot> out;
    for (int i = 0; i < count; ++i) {
        pbx.change(CHANGES_PER_SNAPSHOT);
        out.push_back(read(pbx));
    }
    return out;
}

struct Figures {
    double median = 0;
    double p99 = 0;
    double max = 0;
};

Figures figures(std::vector<double> v) {
    Figures f;
    if (v.empty())
        return f;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    f.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    f.p99 = v[std::min(n - 1, (n * 99 + 99) / 100 - 1)];
    f.max = v.back();
    return f;
}

// The panel as the window holds it.
struct Window {
    QWidget host;
    BlfPanel* panel;

    explicit Window(bool full_redraw) {
        host.setStyleSheet(nivo::app_stylesheet());
        auto* row = new QHBoxLayout(&host);
        row->setContentsMargins(0, 0, 0, 0);
        panel = new BlfPanel;
        panel->set_full_redraw(full_redraw);
        panel->set_own_exten(QStringLiteral("2001"));
        panel->set_connected(true);
        row->addWidget(panel);
        host.resize(WIDTH, HEIGHT);
        show();
    }

    void show() {
        host.show();
        QElapsedTimer t;
        t.start();
        while (!(host.windowHandle() && host.windowHandle()->isExposed()) && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        settle();
    }
};

// Applies the snapshots one by one: the time of the call and the time until drawn, each.
void apply_all(BlfPanel& panel, const std::vector<Snapshot>& feed, std::vector<double>& call,
               std::vector<double>& drawn) {
    for (const Snapshot& s : feed) {
        QElapsedTimer t;
        t.start();
        panel.set_ramais(s);
        call.push_back(ms_since(t));
        settle();
        drawn.push_back(ms_since(t));
    }
}

// One figure per line of the final table, for each way of redrawing.
class Report {
public:
    void add(const QString& what, const QString& value) {
        for (Line& line : _lines) {
            if (line.what == what) {
                line.values << value;
                return;
            }
        }
        _lines.push_back({what, {value}});
    }

    void print(const QStringList& columns) const {
        std::printf("\n%-44s", "");
        for (const QString& column : columns)
            std::printf(" %-24s", qPrintable(column));
        std::printf("\n");
        for (const Line& line : _lines) {
            std::printf("%-44s", qPrintable(line.what));
            for (const QString& value : line.values)
                std::printf(" %-24s", qPrintable(value));
            std::printf("\n");
        }
    }

private:
    struct Line {
        QString what;
        QStringList values;
    };
    std::vector<Line> _lines;
};

QString ms(double value) {
    return QString::number(value, 'f', 2);
}

QString pair(double a, double b) {
    return ms(a) + QStringLiteral(" / ") + ms(b);
}

// The snapshots one after the other, each left to draw before the next.
void steady(Report& report, const QString& what, BlfPanel& panel,
            const std::vector<Snapshot>& feed) {
    std::vector<double> call, drawn;
    apply_all(panel, feed, call, drawn);
    const Figures c = figures(call);
    const Figures d = figures(drawn);
    report.add(what + QStringLiteral(", median call / drawn"), pair(c.median, d.median));
    report.add(what + QStringLiteral(", max call / drawn"), pair(c.max, d.max));
}

// The process's resident memory now, from /proc, in MiB.
QString rss_mib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return QString::number(line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0,
                                   'f', 1);
    return QStringLiteral("?");
}

void run(Report& report, bool full_redraw, int extensions, int stall_seconds) {
    Pbx pbx(extensions);
    // Rebuilding is slow enough that fewer snapshots tell the same story.
    const int count = full_redraw ? STEADY_SNAPSHOTS / 4 : STEADY_SNAPSHOTS;
    report.add(QStringLiteral("snapshots per steady case"), QString::number(count));

    {
        malloc_trim(0);
        const QString before = rss_mib();
        Window window(full_redraw);
        BlfPanel& panel = *window.panel;
        const Snapshot first = read(pbx);
        QElapsedTimer t;
        t.start();
        panel.set_ramais(first);
        const double call = ms_since(t);
        settle();
        report.add(QStringLiteral("first snapshot, call / drawn"), pair(call, ms_since(t)));
        report.add(QStringLiteral("VmRSS before the panel / with it, MiB"),
                   QStringLiteral("%1 / %2").arg(before, rss_mib()));

        steady(report, QStringLiteral("5 changes"), panel, snapshots(pbx, count));

        // Typed one key at a time; clearing it brings every extension back.
        const QString filter = QString::fromLatin1(FILTER);
        std::vector<double> keys;
        for (int i = 1; i <= filter.size(); ++i) {
            t.start();
            panel.filter_edit()->setText(filter.left(i));
            settle();
            keys.push_back(ms_since(t));
        }
        report.add(QStringLiteral("typing \"silva\", slowest key drawn"), ms(figures(keys).max));
        steady(report, QStringLiteral("5 changes, filtered"), panel, snapshots(pbx, count));
        t.start();
        panel.filter_edit()->clear();
        settle();
        report.add(QStringLiteral("clearing the filter, drawn"), ms(ms_since(t)));

        window.host.hide();
        settle();
        steady(report, QStringLiteral("5 changes, hidden"), panel, snapshots(pbx, count));
        t.start();
        window.show();
        report.add(QStringLiteral("showing it again, drawn"), ms(ms_since(t)));

        // The feed at 10 snapshots a second against a 5 ms heartbeat: the longest the UI
        // thread went without serving a timer is the longest the window froze.
        std::vector<Snapshot> feed = snapshots(pbx, stall_seconds * 1000 / FEED_INTERVAL_MS + 1);
        size_t next = 0;
        QTimer feeder;
        feeder.setTimerType(Qt::PreciseTimer);
        QObject::connect(&feeder, &QTimer::timeout, [&] {
            if (next < feed.size()) {
                panel.set_ramais(feed[next]);
                ++next;
            }
        });
        std::vector<double> gaps;
        QElapsedTimer since_tick;
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            if (since_tick.isValid())
                gaps.push_back(ms_since(since_tick));
            since_tick.start();
        });
        QEventLoop loop;
        QTimer::singleShot(stall_seconds * 1000, &loop, &QEventLoop::quit);
        heartbeat.start(HEARTBEAT_MS);
        feeder.start(FEED_INTERVAL_MS);
        loop.exec();
        const Figures g = figures(gaps);
        report.add(QStringLiteral("10 snapshots/s: heartbeat gap max / p99"), pair(g.max, g.p99));
        report.add(QStringLiteral("10 snapshots/s: snapshots applied"), QString::number(next));
        // What the panel holds after the feed, without the snapshots this benchmark made.
        std::vector<Snapshot>().swap(feed);
        malloc_trim(0);
        report.add(QStringLiteral("VmRSS after the feed, MiB"), rss_mib());
    }
    {
        // At start-up the panel is closed while the feed already runs.
        Window window(full_redraw);
        window.host.hide();
        settle();
        const Snapshot first = read(pbx);
        QElapsedTimer t;
        t.start();
        window.panel->set_ramais(first);
        const double call = ms_since(t);
        settle();
        t.start();
        window.show();
        report.add(QStringLiteral("first snapshot hidden, call / on opening"),
                   pair(call, ms_since(t)));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int extensions = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 1000;
    const int stall_seconds = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 10;
    std::printf("%d extensions, %d state changes per snapshot, panel %dx%d, times in ms\n",
                extensions, CHANGES_PER_SNAPSHOT, WIDTH, HEIGHT);

    {
        // The very first buttons of the process pay for what Qt sets up once; in the program
        // the other screens have paid for it before the panel opens. Measured apart, so that
        // neither way below gets it.
        Pbx pbx(extensions);
        Window window(false);
        const Snapshot first = read(pbx);
        QElapsedTimer t;
        t.start();
        window.panel->set_ramais(first);
        const double call = ms_since(t);
        settle();
        std::printf("first buttons of the process, call / drawn: %s\n",
                    qPrintable(pair(call, ms_since(t))));
    }

    Report report;
    run(report, false, extensions, stall_seconds);
    run(report, true, extensions, stall_seconds);
    report.print({QStringLiteral("reused (as shipped)"), QStringLiteral("rebuilt every time")});
    return 0;
}
