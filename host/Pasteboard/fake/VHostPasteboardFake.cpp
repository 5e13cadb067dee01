/*
 * Plays the part of other applications on an in-memory pasteboard and makes chosen calls fail.
 * Overrides that return a result first ask takeFailure whether a planted failure is due, and reach
 * the base class only when none is. copy and paste go straight to the store, so planted failures
 * do not touch them. The base's mutex covers the change count and owner; a second one covers the
 * failures and the paster threads.
 */
#include "host/Pasteboard/fake/VHostPasteboardFake.h"

#include <algorithm>

std::shared_ptr<VHostPasteboardFake> VHostPasteboardFake::install()
{
    auto fake = std::make_shared<VHostPasteboardFake>();
    VHostPasteboardBackend::setForTesting(fake);
    return fake;
}

void VHostPasteboardFake::uninstall() { VHostPasteboardBackend::setForTesting(nullptr); }

VHostPasteboardFake::~VHostPasteboardFake()
{
    // The paster threads use this object's store, so they must end before the members go;
    // destroying a joinable thread would also end the process. A promise keeper that never returns
    // holds this up.
    for (std::thread& paster : m_pasters) {
        if (paster.joinable())
            paster.join();
    }
    if (m_flipperInstalled)
        VHostCoreEndianInstallFlipper(kVHostAppleEventDomain, nullptr);
}

void VHostPasteboardFake::copy(VHostPasteboardStore::Items items)
{
    m_store.replace(std::move(items));
    // The content is replaced first, so a reader that sees the new count also finds the new
    // content.
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_changeCount;
    m_owned = false;
}

std::future<std::pair<int32_t, std::vector<uint8_t>>> VHostPasteboardFake::paste(uint32_t index, const std::string& flavor)
{
    auto promise = std::make_shared<std::promise<std::pair<int32_t, std::vector<uint8_t>>>>();
    std::future<std::pair<int32_t, std::vector<uint8_t>>> result = promise->get_future();
    std::lock_guard<std::mutex> lock(m_faultMutex);
    m_pasters.emplace_back([this, promise, index, flavor] {
        std::vector<uint8_t> data;
        int32_t code = m_store.flavorData(index, flavor, &data);
        promise->set_value({ code, std::move(data) });
    });
    return result;
}

void VHostPasteboardFake::failNext(const std::string& operation, int32_t count, int32_t code)
{
    std::lock_guard<std::mutex> lock(m_faultMutex);
    // A second call for the same operation replaces what was left. After failNext("put", 2, -50)
    // the next two puts return -50 and the third goes through.
    m_failures[operation] = { count, code };
}

bool VHostPasteboardFake::takeFailure(const std::string& operation, int32_t* code)
{
    std::lock_guard<std::mutex> lock(m_faultMutex);
    auto found = m_failures.find(operation);
    if (found == m_failures.end() || found->second.first <= 0)
        return false;
    --found->second.first;
    *code = found->second.second;
    return true;
}

void VHostPasteboardFake::installSwappingFlipper(std::vector<std::string> codes)
{
    std::vector<uint32_t> values;
    for (const std::string& code : codes)
        values.push_back(VHostFourCharCode(code));
    // The direction flag is ignored because swapping pairs is its own inverse. The codes are
    // captured by copy, since the flipper outlives this call.
    VHostCoreEndianInstallFlipper(kVHostAppleEventDomain, [values](uint32_t osType, std::vector<uint8_t>* data, bool) {
        if (std::find(values.begin(), values.end(), osType) == values.end())
            return int32_t(kVHostPasteboardHandlerNotFoundErr);
        // A last odd byte stays put: of five bytes, 0 with 1 and 2 with 3 are swapped.
        for (size_t i = 0; i + 1 < data->size(); i += 2)
            std::swap((*data)[i], (*data)[i + 1]);
        return int32_t(kVHostPasteboardNoErr);
    });
    m_flipperInstalled = true;
}

int32_t VHostPasteboardFake::clear()
{
    int32_t code = 0;
    if (takeFailure("clear", &code))
        return code;
    return VHostPasteboardMemoryBackend::clear();
}

int32_t VHostPasteboardFake::itemCount(uint32_t* count)
{
    int32_t code = 0;
    if (takeFailure("count", &code))
        return code;
    return VHostPasteboardMemoryBackend::itemCount(count);
}

int32_t VHostPasteboardFake::itemFlavors(uint32_t index, std::vector<std::string>* flavors)
{
    int32_t code = 0;
    if (takeFailure("flavors", &code))
        return code;
    return VHostPasteboardMemoryBackend::itemFlavors(index, flavors);
}

int32_t VHostPasteboardFake::itemFlavorData(uint32_t index, const std::string& flavor, std::vector<uint8_t>* data)
{
    int32_t code = 0;
    if (takeFailure("data", &code))
        return code;
    return VHostPasteboardMemoryBackend::itemFlavorData(index, flavor, data);
}

int32_t VHostPasteboardFake::putFlavor(uint32_t index, const std::string& flavor, const std::vector<uint8_t>* data)
{
    int32_t code = 0;
    if (takeFailure("put", &code))
        return code;
    return VHostPasteboardMemoryBackend::putFlavor(index, flavor, data);
}

void VHostPasteboardFake::setPromiseKeeper(VHostPasteboard* pasteboard, VHostPasteboardPromiseKeeper keeper, void* context)
{
    VHostPasteboardMemoryBackend::setPromiseKeeper(pasteboard, keeper, context);
}
