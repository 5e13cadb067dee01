#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VData;
class VString;

// Renders the icon that the desktop shows for a file or folder as PNG data
// of a fixed size, and numbers the distinct icons it has produced, so that a
// caller sending file listings sends each distinct image once and refers to
// it by number afterwards. The interface is resolved through the class
// registry ("VFileIconExtractor"); callers make a new instance for each
// listing channel, never a shared one.
class VFileIconExtractor : public VObject {
    V_OBJECT(VFileIconExtractor, VObject)
public:
    // The PNG's size; 0 by 0 (the default) is the icon's own size.
    virtual void setIconSize(double width, double height) = 0;
    // iconDataForFile; the first argument is not looked at.
    virtual VSmartPtr<VData> iconForFile(const VSmartPtr<VObject>& ignored, const VSmartPtr<VString>& path) = 0;
    // The PNG data of the file's icon, or null.
    virtual VSmartPtr<VData> iconDataForFile(const VSmartPtr<VString>& path) = 0;
    // The PNG data and its number: numbers start at 0 for each extractor and
    // grow by one for each distinct image; alreadyNumbered tells whether the
    // image had its number before. Without data the outs are not written.
    virtual VSmartPtr<VData> numberedIconForFile(const VSmartPtr<VString>& path, bool* alreadyNumbered,
        int32_t* number)
        = 0;

    // A new instance of the registered implementation, or null.
    static VSmartPtr<VFileIconExtractor> create();

protected:
    VFileIconExtractor() = default;
    ~VFileIconExtractor() override = default;
};
