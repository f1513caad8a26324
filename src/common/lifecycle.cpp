/*
 * Keeps the process-wide gate for creating singletons, closed until Open is called, and a
 * per-thread mark for library threads.
 */
#include "common/lifecycle.h"

namespace tavro {
namespace {
std::atomic<bool> g_open{false};
thread_local bool t_libraryThread = false;
}  // namespace

bool Lifecycle::CanCreate() { return g_open.load(std::memory_order_acquire); }
void Lifecycle::Open() { g_open.store(true, std::memory_order_release); }
void Lifecycle::Close() { g_open.store(false, std::memory_order_release); }

void MarkLibraryThread() { t_libraryThread = true; }
bool IsLibraryThread() { return t_libraryThread; }

// Keeps the old value, so that a nested mark does not clear the outer one.
LibraryThreadMark::LibraryThreadMark() : m_previous(t_libraryThread) { t_libraryThread = true; }
LibraryThreadMark::~LibraryThreadMark() { t_libraryThread = m_previous; }

}  // namespace tavro
