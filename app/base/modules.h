#pragma once

#include <QFunctionPointer>
#include <QString>

namespace nivo {

// The entry `symbol` of the program's module `file_name` (libnivo_engine.so, say), loaded for
// good, or null with the reason in `error`. The modules are in lib/nivo-zarav, with the program
// itself (its launcher is in bin/, or at the top of the build tree); the tests and benchmarks
// find them one level up.
QFunctionPointer module_entry(const QString& file_name, const char* symbol, QString* error);

// Where the file `file_name` of lib/nivo-zarav (a module, the engine's program) is, looked for
// as module_entry() does; empty when it is nowhere.
QString module_path(const QString& file_name);

// The launcher people start (bin/nivo_zarav, or nivo_zarav at the top of the build tree), for
// entries that start the program again (the desktop's autostart); "nivo_zarav", found on the
// PATH, when it is in neither place.
QString launcher_path();

} // namespace nivo
