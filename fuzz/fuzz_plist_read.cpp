#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Reads arbitrary bytes as a binary property list. Whatever the bytes, the
// reader stays inside them and either refuses them or gives a tree that the
// writer can write and the reader can read again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        return true;
    }();
    (void)quiet;
    VSmartPtr<VObject> object = VPropertyList::propertyListWithBytes(data, size);
    if (!object)
        return 0;
    VSmartPtr<VMutableData> written = VPropertyListWriter::dataWithPropertyList(object.get());
    if (!written)
        abort();
    if (!VPropertyList::propertyListWithBytes(written->bytes(), written->length()))
        abort();
    return 0;
}
