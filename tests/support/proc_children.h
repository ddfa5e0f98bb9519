#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

namespace nivo::test {

// The processes `pid` has started that still exist, zombies included, as the kernel lists them
// (/proc/PID/task/TID/children, every thread's).
inline QList<qint64> child_processes(qint64 pid) {
    QList<qint64> found;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task) + QStringLiteral("/children"));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& child : children.readAll().split(' '))
            if (!child.trimmed().isEmpty())
                found << child.trimmed().toLongLong();
    }
    return found;
}

// A process's state letter from /proc/PID/stat ('R', 'S', 'T', 'Z'...), or 0 when it is gone.
inline char process_state(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The command name may hold spaces and parentheses; the state follows its last ')'.
    const qsizetype end = line.lastIndexOf(')');
    return end > 0 && end + 2 < line.size() ? line.at(end + 2) : 0;
}

// The engine process the program `pid` has started, or 0.
inline qint64 engine_process_of(qint64 pid) {
    for (qint64 child : child_processes(pid)) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(child));
        // The kernel keeps 15 characters of a program's name.
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "nivo_zarav_engi")
            return child;
    }
    return 0;
}

} // namespace nivo::test
