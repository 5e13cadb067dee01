#pragma once

#include <cstdarg>
#include <cstdint>

class MObject;

// The logging calls of the whole system, all through the shared logger
// (foundation/system/VLogger.h). module names the class that logs, object is
// the object the entry is about (only its address is printed; may be null),
// level is 1 warn, 2 info or 3 debug, and the format is one of the
// foundation's format engine ("%N" prints an object's description).
void logMessage(const char* module, const void* object, int32_t level, const char* format, ...);
void logMessageV(const char* module, const void* object, int32_t level, const char* format, va_list arguments);

// An entry at level 2 whose text begins with "action: ": the trail of what
// the user did.
void logAction(const char* module, const void* object, const char* format, ...);

// An entry with the description of value.
void logObject(const char* module, const void* object, int32_t level, MObject* value);

// One entry per 16 bytes: offset, the bytes in hex in groups of four, the
// bytes as characters. Nothing for null bytes or a length of 0.
void logHexDump(const char* module, const void* object, int32_t level, const void* bytes, uint64_t length);
