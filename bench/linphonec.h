#pragma once
// Linphone's console client as a peer of the benchmarks: the reference each figure is set
// beside. Registered on the harness's kamailio, with everything kept in memory as the engine
// keeps it.
#include "support/test_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <optional>

namespace nivo::bench {

constexpr int WAIT_MS = 20000;

// Runs the event loop until `done` or the deadline; returns whether `done` became true. The
// loop sleeps until an event arrives, so a signal or process output is seen without delay.
// processEvents() outside exec() never deletes what deleteLater() handed it; the program's
// exec() does, so the wait does too, or every object Qt retires that way would pile up here
// and show as memory the program keeps.
template <typename F> bool wait_for(F done, int ms) {
    QElapsedTimer t;
    t.start();
    QTimer wake;
    wake.start(10);
    while (!done()) {
        if (t.hasExpired(ms))
            return done();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

inline double ms_since(const QElapsedTimer& t) {
    return t.nsecsElapsed() / 1e6;
}

class Linphonec {
public:
    Linphonec(const QString& user, const QString& password) {
        const test::SipRegistrar reg = test::registrar();
        _rc = _dir.filePath(QStringLiteral("linphonerc"));
        QFile rc(_rc);
        if (rc.open(QIODevice::WriteOnly)) {
            rc.write(rc_text(user, password, reg).toUtf8());
            rc.close();
        }
        _process.start(QStringLiteral("linphonec"), {QStringLiteral("-c"), _rc});
    }

    ~Linphonec() {
        if (_process.state() == QProcess::NotRunning)
            return;
        send(QStringLiteral("quit"));
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(3000);
        }
    }
    Linphonec(const Linphonec&) = delete;
    Linphonec& operator=(const Linphonec&) = delete;

    // Without a database folder it can open, the client never leaves its start-up state and
    // never registers; "null" keeps everything in memory, as the engine does.
    static QString rc_text(const QString& user, const QString& password,
                           const test::SipRegistrar& reg) {
        return QStringLiteral("[sip]\n"
                              "sip_port=-1\n"
                              "sip_tcp_port=0\n"
                              "sip_tls_port=0\n"
                              "default_proxy=0\n"
                              "\n"
                              "[proxy_0]\n"
                              "reg_proxy=<sip:%1:%2;transport=udp>\n"
                              "reg_identity=sip:%3@%1\n"
                              "reg_expires=3600\n"
                              "reg_sendregister=1\n"
                              "\n"
                              "[auth_info_0]\n"
                              "username=%3\n"
                              "passwd=%4\n"
                              "\n"
                              "[storage]\n"
                              "uri=null\n"
                              "call_logs_db_uri=null\n"
                              "zrtp_secrets_db_uri=null\n"
                              "friends_db_uri=null\n")
            .arg(reg.host)
            .arg(reg.udp_port)
            .arg(user, password);
    }

    qint64 pid() const { return _process.processId(); }

    // Written at once, not when the event loop next runs: a caller may be timing what follows.
    void send(const QString& line) {
        _process.write((line + QLatin1Char('\n')).toUtf8());
        _process.waitForBytesWritten(1000);
    }

    // Everything it printed on standard output so far.
    const QString& out() {
        _out += QString::fromUtf8(_process.readAllStandardOutput());
        _process.readAllStandardError(); // the library's own error lines; not needed
        return _out;
    }

    bool wait_output(const QRegularExpression& re, qsizetype from, int ms) {
        return wait_for([&] { return re.match(out(), from).hasMatch(); }, ms);
    }

    // The client prints nothing by itself when it registers, so it is asked.
    bool wait_registered(int ms) {
        QElapsedTimer t;
        t.start();
        const QRegularExpression ok(QStringLiteral("registered, identity="));
        while (!t.hasExpired(ms)) {
            const qsizetype from = out().size();
            send(QStringLiteral("status register"));
            if (wait_output(QRegularExpression(QStringLiteral("registered[=,]")), from, 2000) &&
                ok.match(out(), from).hasMatch())
                return true;
            wait_for([] { return false; }, 100);
        }
        return false;
    }

    struct Timing {
        double connected = 0; // the 200 OK arrived ("... connected.")
        double streams = 0;   // the media runs ("Media streams established ...")
    };

    std::optional<Timing> call_once(const QString& uri) {
        static const QRegularExpression connected(
            QStringLiteral("Call \\d+ with \\S+ connected\\."));
        static const QRegularExpression streams(QStringLiteral("Media streams established with"));
        static const QRegularExpression failed(QStringLiteral("Call \\d+ with \\S+ error\\.|"
                                                              "Call \\d+ with \\S+ ended"));
        const qsizetype from = out().size();
        QElapsedTimer t;
        t.start();
        send(QStringLiteral("call ") + uri);
        std::optional<double> connected_ms;
        const bool ok = wait_for(
            [&] {
                const QString& text = out();
                if (!connected_ms && connected.match(text, from).hasMatch())
                    connected_ms = ms_since(t);
                return streams.match(text, from).hasMatch() || failed.match(text, from).hasMatch();
            },
            WAIT_MS);
        if (!ok || !streams.match(out(), from).hasMatch()) {
            std::fprintf(stderr, "linphonec call failed:\n%s\n", qPrintable(out().mid(from)));
            return std::nullopt;
        }
        Timing timing{connected_ms.value_or(-1), ms_since(t)};
        if (!terminate(from))
            return std::nullopt;
        return timing;
    }

    // Ends the current call and waits for the client to say so.
    bool terminate(qsizetype context_from) {
        static const QRegularExpression ended(QStringLiteral("Call \\d+ with \\S+ ended"));
        const qsizetype end_from = out().size();
        send(QStringLiteral("terminate"));
        if (!wait_output(ended, end_from, WAIT_MS)) {
            std::fprintf(stderr, "linphonec call did not end:\n%s\n",
                         qPrintable(out().mid(context_from)));
            return false;
        }
        return true;
    }

private:
    QTemporaryDir _dir;
    QString _rc;
    QProcess _process;
    QString _out;
};

} // namespace nivo::bench
