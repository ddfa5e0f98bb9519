#pragma once

#include <QFile>
#include <QRegularExpression>
#include <QString>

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

} // namespace nivo::test
