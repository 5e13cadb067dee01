#pragma once

#include "foundation/runtime/keychain/MKeychainVNCStuff.h"
#include "foundation/runtime/keychain/VKeychain.h"
#include "foundation/threads/VMutex.h"

// The keychain on the Security framework's item calls: queries and
// attributes are translated key by key to the framework's dictionaries and
// back, and keys or values it does not know are dropped with a log line.
// Every call holds the object's recursive mutex for its whole duration.
class VKeychainApple : public VKeychain, public MKeychainVNCStuff {
    V_OBJECT(VKeychainApple, VKeychain, MKeychainVNCStuff)
public:
    [[nodiscard]] VResult copyItemAttributes(const VSmartPtr<VDictionary>& query,
        VSmartPtr<VDictionary>* attributes) override;
    [[nodiscard]] VResult copyAllItemAttributes(const VSmartPtr<VDictionary>& query, VSmartPtr<VArray>* items) override;
    [[nodiscard]] VResult copyItemData(const VSmartPtr<VDictionary>& query, VSmartPtr<VData>* data) override;
    [[nodiscard]] VResult deleteItems(const VSmartPtr<VDictionary>& query) override;
    [[nodiscard]] VResult updateItem(const VSmartPtr<VDictionary>& query,
        const VSmartPtr<VDictionary>& attributes) override;

    VSmartPtr<VDictionary> internetPasswordAttributesForServer(const VSmartPtr<VString>& server) override;
    VSmartPtr<VData> internetPasswordForAccount(const VSmartPtr<VString>& account,
        const VSmartPtr<VString>& server) override;

private:
    VMutexInlineRec m_mutex;
};
