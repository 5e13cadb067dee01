#include "foundation/base/VLogMessage.h"

#include <cstdio>

// Until the logger is installed, entries go to standard output as
// "[module] message".
void logMessageV(const char* module, const void* object, int32_t level, const char* format, va_list arguments)
{
    (void)object;
    (void)level;
    char line[4096];
    vsnprintf(line, sizeof line, format, arguments);
    printf("[%s] %s\n", module ? module : "", line);
}

void logMessage(const char* module, const void* object, int32_t level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    logMessageV(module, object, level, format, arguments);
    va_end(arguments);
}
