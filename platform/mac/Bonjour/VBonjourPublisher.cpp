/*
 * Chooses a publisher by creating the registered implementations in index order and keeping the
 * first that reports itself available.
 */
#include "platform/mac/Bonjour/VBonjourPublisher.h"

#include "foundation/base/VClassFactory.h"

VSmartPtr<VBonjourPublisher> VBonjourPublisher::findAvailable()
{
    int32_t count = VClassFactory::count<VBonjourPublisher>();
    for (int32_t i = 0; i < count; ++i) {
        VSmartPtr<VBonjourPublisher> publisher = VClassFactory::create<VBonjourPublisher>(i);
        if (publisher && publisher->isAvailable())
            return publisher;
    }
    return nullptr;
}
