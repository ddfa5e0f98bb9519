#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace nivo::test {

// Another program (nivo_hold_database) holding the SQLite file `path` in the transaction
// `begin` ("BEGIN EXCLUSIVE" keeps even readers out) until release() or the end of this object.
class DatabaseHolder {
public:
    DatabaseHolder(const QString& path, const QString& begin) {
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QStringLiteral(NIVO_HOLD_DATABASE), {path, begin});
        QByteArray out;
        while (!out.contains("holding\n") && _process.waitForReadyRead(10000))
            out += _process.readAllStandardOutput();
        _holding = out.contains("holding\n");
    }
    ~DatabaseHolder() { release(); }
    DatabaseHolder(const DatabaseHolder&) = delete;
    DatabaseHolder& operator=(const DatabaseHolder&) = delete;

    bool holding() const { return _holding; }
    void release() {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.write("\n");
        _process.closeWriteChannel();
        if (!_process.waitForFinished(10000))
            _process.kill();
        _process.waitForFinished(10000);
    }

private:
    QProcess _process;
    bool _holding = false;
};

} // namespace nivo::test
