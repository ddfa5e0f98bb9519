#pragma once

#include "app/store/config.h"
#include "support/sip_probe.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace nivo::test {

// The built program (build/nivo_zarav), beside the test programs' folder.
inline QString program_path() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                           QStringLiteral("/../nivo_zarav"));
}

// A registrar user no test registers but the real program under test: whatever the registrar
// knows of it comes from that program.
inline const QString PROGRAM_USER = QStringLiteral("1005");
inline const QString PROGRAM_PASSWORD = QStringLiteral("senha1005");

// The real program's account on the harness's registrar, over UDP.
inline PabxConfig program_account() {
    PabxConfig cfg;
    cfg.server = registrar().host;
    cfg.port = registrar().udp_port;
    cfg.transport = QStringLiteral("udp");
    cfg.username = PROGRAM_USER;
    cfg.password = PROGRAM_PASSWORD;
    cfg.sip_exten = PROGRAM_USER;
    return cfg;
}

// Whether `user` is registered on the harness's registrar: an OPTIONS to it reaches a phone
// that answers (the registrar itself answers 404 for nobody there).
inline bool reachable(const QString& user) {
    return request_status(QStringLiteral("OPTIONS"), QHostAddress(registrar().host),
                          registrar().udp_port, 8000, user) == 200;
}

// The real program as a process of its own, on the harness's X display (where the tray is)
// with its own configuration and data folders; stopped, and killed if it must be, when the
// object goes. Tests add what they look for on the screen.
class ProgramProcess {
public:
    // `display`: another X server than the harness's (one with a window manager, say); empty,
    // none at all (Qt's offscreen platform: no window, no tray, nothing of the X server).
    ProgramProcess(const QString& config_home, const QString& data_home,
                   const QStringList& arguments = {}, const QString& display = tray_display()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (display.isEmpty()) {
            env.remove(QStringLiteral("DISPLAY"));
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        } else {
            env.insert(QStringLiteral("DISPLAY"), display);
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        }
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config_home);
        env.insert(QStringLiteral("XDG_DATA_HOME"), data_home);
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(program_path(), arguments);
    }
    ~ProgramProcess() {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.terminate();
        if (!_process.waitForFinished(5000))
            _process.kill();
        _process.waitForFinished(5000);
    }
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    QProcess& process() { return _process; }
    bool running() const { return _process.state() == QProcess::Running; }
    qint64 pid() const { return _process.processId(); }
    // Everything it printed so far.
    QString output() {
        _output += QString::fromLocal8Bit(_process.readAll());
        return _output;
    }

private:
    QProcess _process;
    QString _output;
};

} // namespace nivo::test
