#pragma once

#include "host/Pasteboard/VHostPasteboard.h"

#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The pasteboard of tests: the in-process store, driven as other
// applications would drive the system's. install makes it the back-end;
// uninstall restores the default. Any thread.
class VHostPasteboardFake : public VHostPasteboardMemoryBackend {
public:
    static std::shared_ptr<VHostPasteboardFake> install();
    static void uninstall();

    ~VHostPasteboardFake() override;

    // Another application copies: the content is replaced (a change) and
    // this process no longer owns it.
    void copy(VHostPasteboardStore::Items items);
    // Another application pastes one flavor of an item on a thread of its
    // own (a promise is kept there): the result and the data.
    std::future<std::pair<int32_t, std::vector<uint8_t>>> paste(uint32_t index, const std::string& flavor);
    VHostPasteboardStore::Items contents() { return m_store.snapshot(); }
    // The next count calls of the named operation ("clear", "count",
    // "flavors", "data", "put", "keeper") fail with the code.
    void failNext(const std::string& operation, int32_t count, int32_t code);
    // An endian flipper in the Apple-event domain for the codes: it swaps
    // the bytes of each 16-bit unit, as a little-endian host would.
    void installSwappingFlipper(std::vector<std::string> codes);

    int32_t clear() override;
    int32_t itemCount(uint32_t* count) override;
    int32_t itemFlavors(uint32_t index, std::vector<std::string>* flavors) override;
    int32_t itemFlavorData(uint32_t index, const std::string& flavor, std::vector<uint8_t>* data) override;
    int32_t putFlavor(uint32_t index, const std::string& flavor, const std::vector<uint8_t>* data) override;
    void setPromiseKeeper(VHostPasteboard* pasteboard, VHostPasteboardPromiseKeeper keeper, void* context) override;

private:
    bool takeFailure(const std::string& operation, int32_t* code);

    std::mutex m_faultMutex;
    std::map<std::string, std::pair<int32_t, int32_t>> m_failures;
    std::vector<std::thread> m_pasters;
    bool m_flipperInstalled = false;
};
