#include "common/qt_application.h"

#include <QCoreApplication>

#include "common/mutex.h"

namespace tavro {

namespace {

// The arguments the library's own application object is made with; they must outlive it.
int g_argc = 1;
char g_name[] = "TavroClient";
char *g_argv[] = {g_name, nullptr};

tavro::Mutex g_appMutex;

}  // namespace

void EnsureCoreApplication() {
    tavro::MutexLock lock(&g_appMutex);
    if (QCoreApplication::instance() != nullptr) return;
    // Kept on purpose: the object lives as long as the process.
    new QCoreApplication(g_argc, g_argv);
}

}  // namespace tavro
