// The application object that Qt's event loops, sockets and HTTP client need.
#pragma once

namespace tavro {

// Makes sure the process has a QCoreApplication. A host that made its own (a QApplication of a GUI
// host, say) keeps it; otherwise the library makes one on the calling thread the first time it is
// needed and keeps it for the rest of the process: Qt allows only one per process, and the library
// may be started again after a stop. Call it from the host's thread before a library thread that
// runs an event loop is started.
void EnsureCoreApplication();

}  // namespace tavro
