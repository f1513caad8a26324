#include "common/ini_file.h"

namespace tavro {

std::recursive_mutex &IniFileMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

}  // namespace tavro
