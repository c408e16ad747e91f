// The base of every network component: status reports and the work
// (progress) events with their nesting, and the process-wide socket stack
// that lives as long as any network component does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Classes.h"

namespace corvaline {

// The direction of a transfer in the work events.
enum TWorkMode : uint8_t { wmRead, wmWrite };

// The steps a connection reports through OnStatus.
enum TIdStatus : uint8_t {
    hsResolving,
    hsConnecting,
    hsConnected,
    hsDisconnecting,
    hsDisconnected,
    hsStatusText
};

using TIdStatusEvent =
    std::function<void(TComponent* Sender, TIdStatus AStatus, const std::string& AStatusText)>;
using TWorkBeginEvent =
    std::function<void(TComponent* Sender, TWorkMode AWorkMode, int64_t AWorkCountMax)>;
using TWorkEvent =
    std::function<void(TComponent* Sender, TWorkMode AWorkMode, int64_t AWorkCount)>;
using TWorkEndEvent = std::function<void(TComponent* Sender, TWorkMode AWorkMode)>;

class TIdBaseComponent : public TComponent {
public:
    explicit TIdBaseComponent(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
};

class TIdComponent : public TIdBaseComponent {
public:
    explicit TIdComponent(TComponent* AOwner = nullptr);
    ~TIdComponent() override;

    TIdStatusEvent OnStatus;
    TWorkEvent OnWork;
    TWorkBeginEvent OnWorkBegin;
    TWorkEndEvent OnWorkEnd;

    // Opens a work bracket; only the outermost one stores the maximum, resets
    // the total and fires OnWorkBegin.
    void BeginWork(TWorkMode AWorkMode, int64_t ASize = 0);
    // Inside a bracket: adds ACount to the total and fires OnWork with it.
    void DoWork(TWorkMode AWorkMode, int64_t ACount);
    // Closes a bracket; the outermost one fires OnWorkEnd.
    void EndWork(TWorkMode AWorkMode);

    int64_t WorkCount(TWorkMode m) const { return FWorkInfos[m].Position; }
    int64_t WorkCountMax(TWorkMode m) const { return FWorkInfos[m].Size; }
    int WorkLevel(TWorkMode m) const { return FWorkInfos[m].Level; }

protected:
    // Fires OnStatus with the text for AStatus, formatted with AArg.
    void DoStatus(TIdStatus AStatus, const std::string& AArg = "");

private:
    struct TWorkInfo {
        int Level = 0;
        int64_t Size = 0;
        int64_t Position = 0;
    };
    TWorkInfo FWorkInfos[2];
};

}  // namespace corvaline
