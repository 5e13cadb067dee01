#pragma once

#include "foundation/base/VCharacters.h"

#include <cstdarg>
#include <cstdint>

class VMutableString;
class VString;
template <class T> class VSmartPtr;

// The foundation's printf-style formatter. Beside the C conversions it prints
// foundation objects ("%N", "%O", "%n": the object's description) and platform
// objects ("%@"), and it writes straight into its sink: literal text in runs,
// each number or padded string with one call.
//
// Both entries append to sink and answer the number of conversions performed.
// The format ends at length units (or at its NUL byte for a C format) or at the
// first zero unit, whichever comes first. The engine keeps no state and may run
// on any thread; the sink must not be shared with another writer meanwhile.
//
// The same algorithm writes to other sinks (text outputs) through the template
// in VFormatEnginePrivate.h.
int32_t vFormatToString(VMutableString* sink, const VUnichar* format, uint64_t length, va_list arguments);
int32_t vCFormatToString(VMutableString* sink, const char* format, va_list arguments);

// The text that "%@" prints for a non-null platform object: the platform
// string itself, or the object's platform description. The Cocoa bridge
// installs its function at start-up; until then "%@" prints a foundation
// object's description, as "%N" does.
using VPlatformObjectTextFunction = VSmartPtr<VString> (*)(const void* object);
void setPlatformObjectTextFunction(VPlatformObjectTextFunction function);
