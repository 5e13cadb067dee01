#pragma once

// Stand-ins that hold the tags of the hub tasks that act on the machine
// ("execute" runs a shell command, "metadata_search" walks the file system),
// for fuzz targets whose inputs can reach a task dispatcher. Registered ahead
// of the real tasks, they answer {"status": 0} at once and do nothing else.
// Included by one source file of a target.

#include "agent/tasks/KTATask.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VNumber.h"

class KTATaskFuzzStandIn : public KTATask {
    V_OBJECT(KTATaskFuzzStandIn, KTATask)
public:
    VSmartPtr<VString> tag() override { return m_tag; }
    void start(const VSmartPtr<VDictionary>&, double) override
    {
        VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
        record->setObjectForKey(VNumber::numberWithInt(0), VSTR("status"));
        fireResult(record, true);
    }
    void cancel() override { }

protected:
    VSmartPtr<VString> m_tag;
};

class KTATaskFuzzStandInExecute : public KTATaskFuzzStandIn {
    V_OBJECT(KTATaskFuzzStandInExecute, KTATaskFuzzStandIn)
public:
    KTATaskFuzzStandInExecute() { m_tag = VSTR("execute"); }
};

class KTATaskFuzzStandInSearch : public KTATaskFuzzStandIn {
    V_OBJECT(KTATaskFuzzStandInSearch, KTATaskFuzzStandIn)
public:
    KTATaskFuzzStandInSearch() { m_tag = VSTR("metadata_search"); }
};

V_REGISTER_IMPLEMENTATION(KTATaskFuzzStandInExecute, KTATask, 0)
V_REGISTER_IMPLEMENTATION(KTATaskFuzzStandInSearch, KTATask, 0)
