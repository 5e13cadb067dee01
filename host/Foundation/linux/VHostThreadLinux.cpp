#include "host/Foundation/VHostMainThread.h"

#include <cstring>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

bool VHostMainThread::isMainThread()
{
    return pid_t(syscall(SYS_gettid)) == getpid();
}

void hostSetCurrentThreadName(const char* name)
{
    if (!name)
        return;
    // The kernel keeps 15 bytes and the terminating zero; a cut does not
    // split a UTF-8 sequence.
    size_t length = strnlen(name, 16);
    if (length > 15) {
        length = 15;
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
            --length;
    }
    char shortName[16];
    memcpy(shortName, name, length);
    shortName[length] = 0;
    pthread_setname_np(pthread_self(), shortName);
}
