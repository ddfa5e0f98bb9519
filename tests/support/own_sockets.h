#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QString>

namespace nivo::test {

// An IP socket of a process as the kernel lists it: what a port scanner or a stranger on
// the network can reach, whatever the program believes it opened.
struct OwnSocket {
    QString protocol; // "tcp" or "udp"
    int local_port = 0;
    int remote_port = 0; // 0: not connected to anyone
    int state = 0;       // the kernel's TCP state; 0x0A is LISTEN
    bool listening() const { return protocol == QLatin1String("tcp") && state == 0x0A; }
};

// The IP sockets process `pid` has open (0: this one).
inline QList<OwnSocket> own_sockets(qint64 pid = 0) {
    const QString proc =
        pid > 0 ? QStringLiteral("/proc/%1").arg(pid) : QStringLiteral("/proc/self");
    QSet<QString> inodes;
    const QDir fds(proc + QStringLiteral("/fd"));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::System)) {
        const QString target = QFileInfo(fds.filePath(fd)).symLinkTarget();
        static const QRegularExpression socket_link(QStringLiteral("socket:\\[(\\d+)\\]"));
        const QRegularExpressionMatch m = socket_link.match(target);
        if (m.hasMatch())
            inodes.insert(m.captured(1));
    }
    QList<OwnSocket> found;
    for (const QString table : {"tcp", "tcp6", "udp", "udp6"}) {
        QFile f(proc + QStringLiteral("/net/") + table);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        f.readLine(); // column titles
        while (!f.atEnd()) {
            const QStringList cols =
                QString::fromLatin1(f.readLine()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (cols.size() < 10 || !inodes.contains(cols[9]))
                continue;
            OwnSocket s;
            s.protocol = table.startsWith(QLatin1String("tcp")) ? QStringLiteral("tcp")
                                                                : QStringLiteral("udp");
            s.local_port = cols[1].section(QLatin1Char(':'), -1).toInt(nullptr, 16);
            s.remote_port = cols[2].section(QLatin1Char(':'), -1).toInt(nullptr, 16);
            s.state = cols[3].toInt(nullptr, 16);
            found.append(s);
        }
    }
    return found;
}

} // namespace nivo::test
