/*
 * Finds the program's companion files by probing fixed folders relative to the running binary, and
 * loads modules from there. Every lookup starts from applicationDirPath(), so the QCoreApplication
 * has to exist first. module_entry() builds on module_path(), while launcher_path() searches on
 * its own.
 */
#include "app/base/modules.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QStringList>

namespace nivo {

QString module_path(const QString& file_name) {
    const QString dir = QCoreApplication::applicationDirPath();
    // The first existing file wins, so a module beside the binary is preferred to one under
    // lib/nivo-zarav.
    for (const QString& folder : {dir, dir + QStringLiteral("/../lib/nivo-zarav"),
                                  dir + QStringLiteral("/lib/nivo-zarav")}) {
        const QString path = folder + QLatin1Char('/') + file_name;
        if (QFileInfo::exists(path))
            return path;
    }
    return QString();
}

QString launcher_path() {
    const QString dir = QCoreApplication::applicationDirPath();
    for (const QString& path :
         {dir + QStringLiteral("/../../bin/nivo_zarav"), dir + QStringLiteral("/../../nivo_zarav"),
          dir + QStringLiteral("/../nivo_zarav")}) {
        const QFileInfo launcher(path);
        // A folder or non-executable file of that name is passed over.
        if (launcher.isFile() && launcher.isExecutable())
            return launcher.canonicalFilePath();
    }
    return QStringLiteral("nivo_zarav");
}

QFunctionPointer module_entry(const QString& file_name, const char* symbol, QString* error) {
    const QString path = module_path(file_name);
    if (!path.isEmpty()) {
        QLibrary module(path);
        // Never unloaded: their threads, callbacks and objects live as long as the process.
        module.setLoadHints(QLibrary::PreventUnloadHint);
        const QFunctionPointer entry = module.resolve(symbol);
        // `error` is written only on failure, and must not be null then.
        if (!entry)
            *error = module.errorString();
        return entry;
    }
    *error =
        file_name + QStringLiteral(" not found under ") + QCoreApplication::applicationDirPath();
    return nullptr;
}

} // namespace nivo
