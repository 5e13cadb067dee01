/*
 * Keeps an I/O registry in memory for tests. An entry's handle is its index in m_entries plus one,
 * so 0 can mean no entry and the root is 1. Entries come in singly through addEntry and attach, or
 * as a nested dictionary through loadTree, which ends in the same calls. Queries copy their
 * answers out under m_mutex. The S.M.A.R.T. objects hold no drive state of their own but come back
 * to smartCommand with their handle.
 */
#include "host/IOKit/fake/VHostIORegistryFake.h"

#include <algorithm>
#include <cstring>

namespace {

// addEntry links each new entry into this plane; the other planes are filled by attach.
const char* const kServicePlane = "IOService";

// Turns each S.M.A.R.T. call into a named command on the registry. The same names go into
// Smart::failing to make a command fail. The registry is not owned and must outlive this object.
class FakeSmart : public VHostATASmart {
public:
    FakeSmart(VHostIORegistryFake* registry, VHostIOHandle handle) : m_registry(registry), m_handle(handle) { }
    bool identify(uint8_t block[kBlockSize]) override { return m_registry->smartCommand(m_handle, "identify", block, nullptr); }
    bool enableDisable(bool enable) override
    {
        return m_registry->smartCommand(m_handle, enable ? "enable" : "disable", nullptr, nullptr);
    }
    bool returnStatus(bool* exceeded) override { return m_registry->smartCommand(m_handle, "status", nullptr, exceeded); }
    bool readData(uint8_t block[kBlockSize]) override { return m_registry->smartCommand(m_handle, "data", block, nullptr); }
    bool readThresholds(uint8_t block[kBlockSize]) override
    {
        return m_registry->smartCommand(m_handle, "thresholds", block, nullptr);
    }

private:
    VHostIORegistryFake* m_registry;
    VHostIOHandle m_handle;
};

// A missing value succeeds and leaves the block as it was, which makes the blocks optional in a
// tree. One that is present must be data of exactly 512 bytes; 511 bytes fail.
bool copyBlock(const VHostIOValue* value, uint8_t* block)
{
    if (!value)
        return true;
    if (value->kind() != VHostIOValue::Kind::Data || value->dataValue().size() != VHostATASmart::kBlockSize)
        return false;
    std::memcpy(block, value->dataValue().data(), VHostATASmart::kBlockSize);
    return true;
}

}

// The root goes in first so that it gets handle 1, which rootEntry, entryFromPath and path rely
// on.
VHostIORegistryFake::VHostIORegistryFake()
{
    Entry root;
    root.name = "Root";
    root.classes = {"IORegistryEntry"};
    root.properties = VHostIOValue::dictionary();
    m_entries.push_back(std::move(root));
}

VHostIORegistryFake::~VHostIORegistryFake() = default;

// The caller holds m_mutex for as long as it uses the pointer, since addEntry may grow m_entries
// on another thread. With three entries the handles 1 to 3 are found, and 0 and 4 give null.
VHostIORegistryFake::Entry* VHostIORegistryFake::find(VHostIOHandle handle)
{
    if (handle == 0 || handle > m_entries.size())
        return nullptr;
    return &m_entries[handle - 1];
}

VHostIOHandle VHostIORegistryFake::addEntry(VHostIOHandle parent, const std::string& name,
    std::vector<std::string> classes, VHostIOValue properties)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // 0 stands for the root here; any other parent must be a handle already given out, since it is
    // used as an index.
    if (parent == 0)
        parent = 1;
    Entry entry;
    entry.name = name;
    entry.classes = std::move(classes);
    // Any other kind is replaced by an empty dictionary, so properties hands out a dictionary for
    // every entry added here.
    entry.properties = properties.kind() == VHostIOValue::Kind::Dictionary ? std::move(properties)
                                                                          : VHostIOValue::dictionary();
    entry.parents[kServicePlane] = parent;
    m_entries.push_back(std::move(entry));
    // Read after the push, so the size is the new entry's handle: the first entry below a fresh
    // root gets 2.
    VHostIOHandle handle = VHostIOHandle(m_entries.size());
    m_entries[parent - 1].children[kServicePlane].push_back(handle);
    return handle;
}

void VHostIORegistryFake::attach(const std::string& plane, VHostIOHandle parent, VHostIOHandle child)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* parentEntry = find(parent);
    Entry* childEntry = find(child);
    if (!parentEntry || !childEntry)
        return;
    // The link is stored on both sides: parent and path follow the upward one, children and
    // entryFromPath the downward one.
    childEntry->parents[plane] = parent;
    parentEntry->children[plane].push_back(child);
}

void VHostIORegistryFake::setSmart(VHostIOHandle handle, const Smart& smart)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Entry* entry = find(handle)) {
        // This flag is what lets smartInterface and smartCommand answer for the entry.
        entry->hasSmart = true;
        entry->smart = smart;
    }
}

// Answers a copy, so a test can look at the recorded commands without the lock. An unknown handle
// gives a default Smart.
VHostIORegistryFake::Smart VHostIORegistryFake::smart(VHostIOHandle handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* entry = find(handle);
    return entry ? entry->smart : Smart();
}

// Checks the shape of a node and of everything below it without touching the registry. addTree
// depends on this: it uses the name and walks the lists without checking them again. Only the name
// is required; the other keys may be absent.
bool VHostIORegistryFake::checkTree(const VHostIOValue& node, int depth)
{
    // The top node has depth 1. The limit also bounds the recursion of addTree, which sees only
    // trees that passed here.
    if (depth > kMaximumDepth || node.kind() != VHostIOValue::Kind::Dictionary)
        return false;
    const VHostIOValue* name = node.find("name");
    if (!name || name->kind() != VHostIOValue::Kind::String)
        return false;
    if (const VHostIOValue* classes = node.find("classes")) {
        if (classes->kind() != VHostIOValue::Kind::Array)
            return false;
        for (const auto& item : classes->elements()) {
            if (item.kind() != VHostIOValue::Kind::String)
                return false;
        }
    }
    if (const VHostIOValue* properties = node.find("properties")) {
        if (properties->kind() != VHostIOValue::Kind::Dictionary)
            return false;
    }
    if (const VHostIOValue* planes = node.find("planes")) {
        if (planes->kind() != VHostIOValue::Kind::Array)
            return false;
        for (const auto& item : planes->elements()) {
            // An empty plane name is refused.
            if (item.kind() != VHostIOValue::Kind::String || item.stringValue().empty())
                return false;
        }
    }
    if (const VHostIOValue* smart = node.find("smart")) {
        if (smart->kind() != VHostIOValue::Kind::Dictionary)
            return false;
        // The bytes copied here are dropped; copyBlock is called only for its check of kind and
        // size.
        uint8_t scratch[VHostATASmart::kBlockSize];
        for (const char* key : {"identify", "data", "thresholds"}) {
            if (!copyBlock(smart->find(key), scratch))
                return false;
        }
    }
    if (const VHostIOValue* children = node.find("children")) {
        if (children->kind() != VHostIOValue::Kind::Array)
            return false;
        for (const auto& child : children->elements()) {
            if (!checkTree(child, depth + 1))
                return false;
        }
    }
    return true;
}

// Adds a checked node, then its planes and S.M.A.R.T. data, then its children, which need its
// handle as their parent. Handles therefore run depth first. It must be called without m_mutex,
// because addEntry, attach and setSmart each lock it themselves.
void VHostIORegistryFake::addTree(VHostIOHandle parent, const VHostIOValue& node)
{
    std::vector<std::string> classes;
    if (const VHostIOValue* list = node.find("classes")) {
        for (const auto& item : list->elements())
            classes.push_back(item.stringValue());
    }
    const VHostIOValue* properties = node.find("properties");
    VHostIOHandle handle = addEntry(parent, node.find("name")->stringValue(), classes,
        properties ? *properties : VHostIOValue::dictionary());
    if (const VHostIOValue* planes = node.find("planes")) {
        for (const auto& item : planes->elements()) {
            std::string plane = item.stringValue();
            // A plane written as "IOUSB:/" hangs the entry directly below the root in "IOUSB";
            // plain "IOUSB" hangs it below the same parent as in the service plane.
            bool atRoot = plane.size() > 2 && plane.compare(plane.size() - 2, 2, ":/") == 0;
            if (atRoot)
                plane.resize(plane.size() - 2);
            // addEntry has already made the service link; attaching again would list the child
            // twice.
            if (plane != kServicePlane)
                attach(plane, atRoot || parent == 0 ? 1 : parent, handle);
        }
    }
    if (const VHostIOValue* smartNode = node.find("smart")) {
        Smart smart;
        const VHostIOValue* identify = smartNode->find("identify");
        // Without an identify block the identify command fails, whereas missing data or threshold
        // blocks just keep the defaults of Smart.
        smart.identifyOK = identify != nullptr;
        copyBlock(identify, smart.identify);
        copyBlock(smartNode->find("data"), smart.data);
        copyBlock(smartNode->find("thresholds"), smart.thresholds);
        // checkTree does not look at this key; a value that is not a boolean counts as false.
        if (const VHostIOValue* exceeded = smartNode->find("thresholdExceeded"))
            smart.thresholdExceeded = exceeded->kind() == VHostIOValue::Kind::Boolean && exceeded->boolValue();
        setSmart(handle, smart);
    }
    if (const VHostIOValue* children = node.find("children")) {
        for (const auto& child : children->elements())
            addTree(handle, child);
    }
}

bool VHostIORegistryFake::loadTree(const VHostIOValue& tree)
{
    // The whole tree is checked before anything is added, so a refused tree leaves the registry
    // unchanged.
    if (!checkTree(tree, 1))
        return false;
    addTree(0, tree);
    return true;
}

// One count over all handles: retains less releases. It is 0 when they balance and negative after
// too many releases.
int64_t VHostIORegistryFake::outstandingRetains()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_retains;
}

VHostIOHandle VHostIORegistryFake::rootEntry()
{
    // The constructor fixes this handle, so no lock is needed.
    return 1;
}

// Walks down from the root by child names within the plane named before ":/". For "IOService:/a/b"
// it looks for "a" among the root's children and then "b" among those of "a". "IOService:/" has no
// components and gives the root.
VHostIOHandle VHostIORegistryFake::entryFromPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t colon = path.find(":/");
    if (colon == std::string::npos)
        return 0;
    std::string plane = path.substr(0, colon);
    VHostIOHandle current = 1;
    size_t position = colon + 2;
    while (position < path.size()) {
        size_t slash = path.find('/', position);
        std::string component = path.substr(position, slash == std::string::npos ? std::string::npos : slash - position);
        position = slash == std::string::npos ? path.size() : slash + 1;
        // Doubled and trailing slashes give empty components, which are skipped, so
        // "IOService:/a//b/" finds the same entry as "IOService:/a/b".
        if (component.empty())
            continue;
        VHostIOHandle next = 0;
        // The lookup adds an empty list when the entry has none for this plane; children answers
        // the same for both.
        auto& children = m_entries[current - 1].children[plane];
        for (VHostIOHandle child : children) {
            // Among siblings of the same name the one attached first wins.
            if (m_entries[child - 1].name == component) {
                next = child;
                break;
            }
        }
        if (!next)
            return 0;
        current = next;
    }
    return current;
}

void VHostIORegistryFake::retain(VHostIOHandle handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Handles without an entry are not counted.
    if (find(handle))
        ++m_retains;
}

void VHostIORegistryFake::release(VHostIOHandle handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (find(handle))
        --m_retains;
}

bool VHostIORegistryFake::name(VHostIOHandle handle, std::string* name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* entry = find(handle);
    if (!entry)
        return false;
    *name = entry->name;
    return true;
}

// Climbs the parents in the plane up to the root. It fails, leaving the output untouched, when the
// handle is unknown or an entry on the way has no parent in that plane. The root itself gives just
// the plane and ":/".
bool VHostIORegistryFake::path(VHostIOHandle handle, const std::string& plane, std::string* path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    VHostIOHandle current = handle;
    while (current != 1) {
        Entry* entry = find(current);
        if (!entry)
            return false;
        auto parent = entry->parents.find(plane);
        if (parent == entry->parents.end())
            return false;
        names.push_back(entry->name);
        current = parent->second;
    }
    std::string result = plane + ":/";
    // The names were gathered from the entry upwards, so they are joined backwards: "b", "a"
    // becomes "a/b". Index 0 is the entry itself and gets no slash after it.
    for (size_t i = names.size(); i-- > 0;)
        result += names[i] + (i ? "/" : "");
    *path = result;
    return true;
}

bool VHostIORegistryFake::property(VHostIOHandle handle, const std::string& key, VHostIOValue* value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* entry = find(handle);
    if (!entry)
        return false;
    const VHostIOValue* found = entry->properties.find(key);
    if (!found)
        return false;
    *value = *found;
    return true;
}

bool VHostIORegistryFake::properties(VHostIOHandle handle, VHostIOValue* dictionary)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* entry = find(handle);
    if (!entry)
        return false;
    *dictionary = entry->properties;
    return true;
}

VHostIOHandle VHostIORegistryFake::parent(VHostIOHandle handle, const std::string& plane)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* entry = find(handle);
    if (!entry)
        return 0;
    // 0 is the answer both for an unknown handle and for an entry with no parent in this plane.
    auto parent = entry->parents.find(plane);
    return parent == entry->parents.end() ? 0 : parent->second;
}

std::vector<VHostIOHandle> VHostIORegistryFake::children(VHostIOHandle handle, const std::string& plane)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* entry = find(handle);
    if (!entry)
        return {};
    // An entry outside the plane and one without children there both give an empty list.
    auto children = entry->children.find(plane);
    return children == entry->children.end() ? std::vector<VHostIOHandle>() : children->second;
}

bool VHostIORegistryFake::conformsTo(VHostIOHandle handle, const std::string& className)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* entry = find(handle);
    // Only the names listed for the entry count; a superclass must be in the list to match.
    return entry && std::find(entry->classes.begin(), entry->classes.end(), className) != entry->classes.end();
}

std::vector<VHostIOHandle> VHostIORegistryFake::matching(const std::string& className)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<VHostIOHandle> result;
    // Going through m_entries in order gives the matches in the order they were added.
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const auto& classes = m_entries[i].classes;
        if (std::find(classes.begin(), classes.end(), className) != classes.end())
            result.push_back(VHostIOHandle(i + 1));
    }
    return result;
}

std::unique_ptr<VHostATASmart> VHostIORegistryFake::smartInterface(VHostIOHandle handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* entry = find(handle);
    if (!entry || !entry->hasSmart)
        return nullptr;
    // Each call makes a new object owned by the caller, but the drive's state stays in the entry,
    // so all interfaces of one drive share it.
    return std::make_unique<FakeSmart>(this, handle);
}

// Runs one command for FakeSmart against the entry's current Smart, so a later setSmart also
// affects interfaces already handed out. The caller passes a block for identify, data and
// thresholds, and exceeded for status; the others may be null.
bool VHostIORegistryFake::smartCommand(VHostIOHandle handle, const std::string& command, uint8_t* block, bool* exceeded)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* entry = find(handle);
    if (!entry || !entry->hasSmart)
        return false;
    Smart& smart = entry->smart;
    // Recorded before the check for failure, so a test also sees attempts that were made to fail.
    if (command == "enable" || command == "disable")
        smart.commands.push_back(command);
    // A command listed as failing returns before any output is written.
    if (std::find(smart.failing.begin(), smart.failing.end(), command) != smart.failing.end())
        return false;
    if (command == "identify") {
        if (!smart.identifyOK)
            return false;
        std::memcpy(block, smart.identify, VHostATASmart::kBlockSize);
    } else if (command == "data") {
        std::memcpy(block, smart.data, VHostATASmart::kBlockSize);
    } else if (command == "thresholds") {
        std::memcpy(block, smart.thresholds, VHostATASmart::kBlockSize);
    } else if (command == "status") {
        *exceeded = smart.thresholdExceeded;
    }
    // Enable and disable have nothing to hand back and simply succeed here.
    return true;
}
