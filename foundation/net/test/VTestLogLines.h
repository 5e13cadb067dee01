/*
 * Counts, for tests, the lines held in the shared logger's memory that contain a given text;
 * several matches within one line count once.
 */
#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <cstdint>
#include <cstring>

// Lines of the shared logger's memory that hold the text.
inline int64_t logLinesHolding(const char* text)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    int64_t count = 0;
    // A null array ends the loop before its first pass, giving 0.
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        const char* utf8 = line ? line->UTF8String() : nullptr;
        if (utf8 && strstr(utf8, text))
            ++count;
    }
    return count;
}
