/*
 * Holds the process-wide lock of the INI files, made on first use.
 */
#include "common/ini_file.h"

#include "common/mutex.h"

namespace tavro {

tavro::RecursiveMutex &IniFileMutex() {
    static tavro::RecursiveMutex mutex;
    return mutex;
}

}  // namespace tavro
