/*
 * Sets up a recursive POSIX mutex through an attribute object that is needed only during the
 * initialisation itself.
 */
#include "foundation/threads/VMutex.h"

void initRecursiveMutex(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}
