/*
 * Keeps one process-wide anti-freeze pointer. Each constructor sets it, so the newest object wins,
 * and only that same object's destructor clears it. DoProcess serves the window only when that
 * object is active, the call suits OnlyWhenIdle, and it runs on the main thread.
 */
#include "net/IdAntiFreezeBase.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace corvaline {

TIdAntiFreezeBase* GAntiFreeze = nullptr;

namespace {
// On Linux the main thread is the one whose thread id equals the process id.
bool OnMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }
}  // namespace

TIdAntiFreezeBase::TIdAntiFreezeBase(TComponent* AOwner) : TIdBaseComponent(AOwner) {
    GAntiFreeze = this;
}

TIdAntiFreezeBase::~TIdAntiFreezeBase() {
    if (GAntiFreeze == this) GAntiFreeze = nullptr;
}

bool TIdAntiFreezeBase::ShouldUse() { return GAntiFreeze && GAntiFreeze->FActive; }

void TIdAntiFreezeBase::DoProcess(bool AIdle) {
    if (!ShouldUse()) return;
    if (!AIdle && GAntiFreeze->FOnlyWhenIdle) return;
    if (!OnMainThread()) return;
    GAntiFreeze->Process();
}

void TIdAntiFreeze::Process() { Application->ProcessMessages(); }

}  // namespace corvaline
