/*
 * Turns the monotonic nanosecond count into seconds, held as a double.
 */
#include "foundation/net/VUDPClock.h"

#include "foundation/threads/VTime.h"

VSmartPtr<VUDPClock> VUDPClock::systemClock()
{
    return newObject<VUDPClock>();
}

double VUDPClock::now()
{
    return double(monotonicNanoseconds()) / 1e9;
}
