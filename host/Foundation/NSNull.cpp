#include "host/Foundation/NSNull.h"

NSNull* NSNull::null()
{
    // Never released: the one reference of its creation stays with it.
    static NSNull* instance = new NSNull;
    return instance;
}
