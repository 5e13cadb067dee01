#pragma once

#include <cstdarg>
#include <cstdint>

// The one logging call of the whole system: a module name, the object the entry
// is about (only its address is printed, may be null), a level (1 warn, 2 info,
// 3 debug) and a printf-style format of the foundation's format engine.
void logMessage(const char* module, const void* object, int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void logMessageV(const char* module, const void* object, int32_t level, const char* format, va_list arguments);
