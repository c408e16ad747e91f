// The anti-freeze: while a socket call waits, it lets the window process
// its pending messages so that the single-threaded program stays responsive.
#pragma once

#include "net/IdComponent.h"

namespace corvaline {

class TIdAntiFreezeBase : public TIdBaseComponent {
public:
    explicit TIdAntiFreezeBase(TComponent* AOwner = nullptr);
    ~TIdAntiFreezeBase() override;

    bool Active() const { return FActive; }
    void SetActive(bool v) { FActive = v; }
    bool ApplicationHasPriority() const { return FApplicationHasPriority; }
    void SetApplicationHasPriority(bool v) { FApplicationHasPriority = v; }
    int IdleTimeOut() const { return FIdleTimeOut; }
    void SetIdleTimeOut(int v) { FIdleTimeOut = v; }
    bool OnlyWhenIdle() const { return FOnlyWhenIdle; }
    void SetOnlyWhenIdle(bool v) { FOnlyWhenIdle = v; }

    // Called by the socket layer: runs the process-wide anti-freeze when one
    // exists and is active, on the main thread only, and for non-idle calls
    // only when OnlyWhenIdle is false.
    static void DoProcess(bool AIdle = true);
    // True when a process-wide anti-freeze exists and is active.
    static bool ShouldUse();

    // Serves the window once.
    virtual void Process() = 0;

private:
    bool FActive = true;
    bool FApplicationHasPriority = true;
    int FIdleTimeOut = 250;
    bool FOnlyWhenIdle = true;
};

class TIdAntiFreeze : public TIdAntiFreezeBase {
public:
    using TIdAntiFreezeBase::TIdAntiFreezeBase;
    // With ApplicationHasPriority all pending messages are processed. The
    // message hook of the application processes whatever is pending, so the
    // other setting is served the same way.
    void Process() override;
};

// The process-wide anti-freeze (the last one created), or null.
extern TIdAntiFreezeBase* GAntiFreeze;

}  // namespace corvaline
