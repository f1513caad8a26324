// Where the library keeps its files: the application folder is TAVRO_HOME when set, else the folder
// of the host executable.
#pragma once

#include <QString>

namespace tavro {

// The application folder, without a trailing '/'.
QString AppDir();

}  // namespace tavro
