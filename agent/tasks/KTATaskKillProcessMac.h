#pragma once

#include "agent/tasks/KTATaskKillProcess.h"

// Sends the kill task's signal with the system's kill call.
class KTATaskKillProcessMac : public KTATaskKillProcess {
    V_OBJECT(KTATaskKillProcessMac, KTATaskKillProcess)
public:
    int32_t kill(int32_t pid, const VString* type) override;
};
