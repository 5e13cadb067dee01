/*
 * Checks a list of process ids, passes the valid ones to the virtual kill and reports the outcome
 * in one record. The platform's subclass supplies kill, while the code here decides which ids may
 * reach it. A refused or failed id does not end the loop: it is noted and the next one is tried.
 */
#include "agent/tasks/KTATaskKillProcess.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VResult.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VNumber.h"

#include <cmath>
#include <cstdint>

namespace {

// Whether the number names one process: a whole number from 1 to 2^31 - 1.
bool isSingleProcessID(const VNumber* number, int32_t* pid)
{
    double value = number->doubleValue();
    // A fraction is refused, not rounded: 12.5 must not signal process 12.
    if (number->isReal() && (!std::isfinite(value) || std::floor(value) != value))
        return false;
    if (!number->isReal()) {
        // The range is checked in 64 bits before narrowing; 4294967297 cut to 32 bits would name
        // process 1.
        int64_t whole = number->longLongValue();
        if (whole < 1 || whole > INT32_MAX)
            return false;
        *pid = int32_t(whole);
        return true;
    }
    if (value < 1 || value > double(INT32_MAX))
        return false;
    *pid = int32_t(value);
    return true;
}

}

VSmartPtr<KTATaskKillProcess> KTATaskKillProcess::create()
{
    return VClassFactory::create<KTATaskKillProcess>();
}

void KTATaskKillProcess::start(const VSmartPtr<VDictionary>& parameters, double)
{
    VSmartPtr<VArray> pids = parameters ? parameters->objectForKeyAsArray(VSTR("pids")) : nullptr;
    VSmartPtr<VString> type = parameters ? parameters->objectForKeyAsString(VSTR("type")) : nullptr;
    VSmartPtr<VMutableArray> errors = VMutableArray::array();
    // Stays -1 when the list is missing or empty.
    int64_t status = -1;
    for (int64_t index = 0; pids && index < pids->count(); ++index) {
        VSmartPtr<VNumber> element = pids->objectAtIndex(index).cast<VNumber>();
        // An element that is not a number is passed over without an error entry.
        if (!element)
            continue;
        int32_t pid = 0;
        int32_t code = isSingleProcessID(element.get(), &pid) ? kill(pid, type.get()) : int32_t(kVResultInvalidArguments);
        if (code < 0) {
            VSmartPtr<VMutableDictionary> error = VMutableDictionary::dictionary();
            error->setObjectForKey(element, VSTR("pid"));
            error->setObjectForKey(VNumber::numberWithInt(code), VSTR("status"));
            errors->addObject(error.get());
        } else {
            // One success settles the status: for [0, 500] with 500 signalled, it is 0 and
            // "errors" holds one entry, for 0.
            status = 0;
        }
    }
    VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
    record->setObjectForKey(VNumber::numberWithLongLong(status), VSTR("status"));
    if (errors->count() > 0)
        record->setObjectForKey(errors, VSTR("errors"));
    fireResult(record, true);
}
