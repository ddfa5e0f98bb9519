#include "app/desktop/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace nivo::autostart {

namespace {

// An Exec argument as the Desktop Entry specification quotes it: in double quotes, with the
// characters that would end or expand it escaped, so that a path with blanks or a '%' stays
// one argument.
QString quoted(const QString& argument) {
    QString out = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    out += QLatin1Char('"');
    // The file's own escape layer doubles each backslash, and a '%' is written twice.
    return out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('%'), QStringLiteral("%%"));
}

} // namespace

QString entry_path() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/nivo-zarav.desktop");
}

QByteArray entry_text(const QString& launcher) {
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Version=1.4\n"
                                        "Name=NIVO DEZUD\n"
                                        "Comment=Telefone SIP do PABX NIVO, na bandeja\n"
                                        "Exec=%1 %2\n"
                                        "Icon=nivo-zarav\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(quoted(launcher), QString::fromLatin1(IN_TRAY_OPTION));
    return text.toUtf8();
}

bool enabled() {
    QFile file(entry_path());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // A desktop that switches an entry off without removing it writes Hidden=true.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.trimmed() == "Hidden=true" || line.trimmed() == "X-GNOME-Autostart-enabled=false")
            return false;
    return true;
}

bool set_enabled(bool on, const QString& launcher, QString* error) {
    const QString path = entry_path();
    if (!on) {
        if (!QFile::exists(path) || QFile::remove(path))
            return true;
        if (error)
            *error = QStringLiteral("Não foi possível remover %1").arg(path);
        return false;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(entry_text(launcher)) >= 0 && file.commit())
        return true;
    if (error)
        *error = QStringLiteral("Não foi possível gravar %1: %2").arg(path, file.errorString());
    return false;
}

} // namespace nivo::autostart
