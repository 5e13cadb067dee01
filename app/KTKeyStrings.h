#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"

// The user-facing labels of the product family's remote-connection settings
// keys (VNC, RDP, SSH and remote-control connections, the network scanner,
// the kiosk mode and the viewer's own settings), in the user's language. One
// fixed table, looked up in the main bundle's strings when the object is
// built; later rows of a key replace earlier ones. Registered in the class
// registry as "KTKeyStrings" at program start, built on the first request
// for it. Immutable once built; any thread.
class KTKeyStrings : public VObject {
    V_OBJECT(KTKeyStrings, VObject)
public:
    // Registers the class and its factory with the class registry; true.
    static bool registerClass();
    // The factory: a new table, built.
    static VObject* create();
    // The registry's shared table, or null.
    static VSmartPtr<KTKeyStrings> sharedInstance();

    // The key's label; the key itself when the table has none.
    VSmartPtr<VString> labelForKey(const VSmartPtr<VString>& key) const;
    static VSmartPtr<VString> sharedLabelForKey(const VSmartPtr<VString>& key);

    // The number of keys with a label.
    int64_t count() const { return m_labels ? m_labels->count() : 0; }

private:
    KTKeyStrings();

    VSmartPtr<VMutableDictionary> m_labels;
};
