/*
 * Builds the prefixed names and applies them, through the QThread object's name or straight to the
 * calling pthread.
 */
#include "common/thread_name.h"

#include <pthread.h>

#include <QString>
#include <QThread>

namespace tavro {

std::string LibraryThreadName(const std::string &role) {
    std::string name = kThreadNamePrefix + role;
    // The prefix takes 6 of the 15 bytes, leaving 9 for the role.
    if (name.size() > kThreadNameMax) name.resize(kThreadNameMax);
    return name;
}

void NameThread(QThread *thread, const std::string &role) {
    if (thread == nullptr) return;
    thread->setObjectName(QString::fromStdString(LibraryThreadName(role)));
}

void NameThisThread(const std::string &role) { pthread_setname_np(pthread_self(), LibraryThreadName(role).c_str()); }

}  // namespace tavro
