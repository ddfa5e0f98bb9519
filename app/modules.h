#pragma once

#include <QFunctionPointer>
#include <QString>

namespace nivo {

// The entry `symbol` of the program's module `file_name` (libnivo_engine.so, say), loaded for
// good, or null with the reason in `error`. Installed, the modules are in lib/nivo-zarav beside
// bin/; in the build tree, beside the program, and one level up from the tests and benchmarks.
QFunctionPointer module_entry(const QString& file_name, const char* symbol, QString* error);

} // namespace nivo
