/*
 * Finds a shared library by file name in three candidate folders and returns the address of one
 * symbol in it, or null with a reason.
 */
#include "app/program/modules.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QStringList>

namespace nivo {

QFunctionPointer module_entry(const QString& file_name, const char* symbol, QString* error) {
    const QString dir = QCoreApplication::applicationDirPath();
    for (const QString& folder : {dir, dir + QStringLiteral("/../lib/nivo-zarav"),
                                  dir + QStringLiteral("/lib/nivo-zarav")}) {
        QLibrary module(folder + QLatin1Char('/') + file_name);
        if (!QFileInfo::exists(module.fileName()))
            continue;
        // Never unloaded: their threads, callbacks and objects live as long as the process.
        module.setLoadHints(QLibrary::PreventUnloadHint);
        // resolve() loads the library if needed, so the load hint must be set before it.
        const QFunctionPointer entry = module.resolve(symbol);
        if (!entry)
            *error = module.errorString();
        // A file that exists but cannot be loaded ends the search, so its own error is kept.
        return entry;
    }
    *error = file_name + QStringLiteral(" not found under ") + dir;
    return nullptr;
}

} // namespace nivo
