#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

// The program's folders and files on disk are the user's alone, as a mail or messaging client
// keeps its own: the configuration names the PBX and the account, and the history who called
// whom. Another user of a shared machine reads neither.
namespace nivo::store {

inline constexpr mode_t PRIVATE_DIR_MODE = 0700;
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;

// Makes `dir` when it is missing (its parents as usual, `dir` itself 0700 from the start).
// With `close_up`, a folder an earlier version left open to others is closed up too. Failures
// are left to the file operation that follows, which reports them.
inline void make_private_dir(const QString& dir, bool close_up) {
    const QByteArray path = QFile::encodeName(dir);
    struct stat st = {};
    if (::stat(path.constData(), &st) != 0) {
        QDir().mkpath(QFileInfo(dir).absolutePath());
        ::mkdir(path.constData(), PRIVATE_DIR_MODE);
        return;
    }
    if (close_up && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
        ::chmod(path.constData(), (st.st_mode & 0700) | PRIVATE_DIR_MODE);
}

// Takes group and others' access off an existing file of ours.
inline void close_up_file(const QString& file) {
    const QByteArray path = QFile::encodeName(file);
    struct stat st = {};
    if (::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::chmod(path.constData(), st.st_mode & 0700);
}

} // namespace nivo::store
