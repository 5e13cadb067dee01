#include "foundation/base/VResult.h"

#include <cstdio>

const char* resultCodeName(int32_t code)
{
    return code == 0 ? "OK" : "Unknown";
}

void reportFailure(int32_t code, const char* file, int line)
{
    printf("Fail %s:%d with %d (%s)\n", file, line, code, resultCodeName(code));
}
