/*
 * Shares one pasteboard among processes through a file that holds a change count, an owner and the
 * items. Clearing makes this process the owner by writing its pid and session; after that its
 * reads are served from m_store, and save copies puts and kept promises from there to the file.
 * When the file names another owner, reads come from the file and puts are refused. Methods ending
 * in Locked need their caller to hold the lock file, while load and save take it themselves.
 */
#include "host/Pasteboard/VHostPasteboard.h"

#include "host/base/VHostSettings.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kMagic = 0x4b545042; // "KTPB"
// A state file longer than this is not read.
constexpr uint64_t kMaxStateLength = uint64_t(1) << 30;

// The lowest byte goes first whatever the host's order, to match Reader: 258 becomes 02 01 00 00.
void putUInt32(std::vector<uint8_t>* out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out->push_back(uint8_t(value >> shift));
}

void putUInt64(std::vector<uint8_t>* out, uint64_t value)
{
    for (int shift = 0; shift < 64; shift += 8)
        out->push_back(uint8_t(value >> shift));
}

void putBytes(std::vector<uint8_t>* out, const void* bytes, size_t length)
{
    putUInt32(out, uint32_t(length));
    const uint8_t* start = static_cast<const uint8_t*>(bytes);
    out->insert(out->end(), start, start + length);
}

struct Reader {
    const std::vector<uint8_t>& data;
    size_t position = 0;
    bool readUInt32(uint32_t* value)
    {
        // position never passes the end, so the subtraction cannot wrap; a short file gives false
        // rather than a read beyond it.
        if (data.size() - position < 4)
            return false;
        *value = 0;
        for (int i = 0; i < 4; ++i)
            *value |= uint32_t(data[position + size_t(i)]) << (8 * i);
        position += 4;
        return true;
    }
    bool readUInt64(uint64_t* value)
    {
        uint32_t low = 0;
        uint32_t high = 0;
        if (!readUInt32(&low) || !readUInt32(&high))
            return false;
        *value = uint64_t(low) | (uint64_t(high) << 32);
        return true;
    }
    bool readBytes(std::vector<uint8_t>* out)
    {
        uint32_t length = 0;
        // The length comes from the file, so it is checked against what is left before anything is
        // copied.
        if (!readUInt32(&length) || data.size() - position < length)
            return false;
        out->assign(data.begin() + long(position), data.begin() + long(position + length));
        position += length;
        return true;
    }
};

// The pasteboard shared by the processes of one host root: a state file
// (change count, owner, items) replaced whole under a lock file. Promises
// stay with the process that made them: it keeps them for its own readers,
// other processes read a promised flavor as missing.
class FileStoreBackend : public VHostPasteboardBackend {
public:
    FileStoreBackend()
    {
        m_folder = hostPath("/var/tmp/kt-pasteboard");
        // mkdir makes one level at a time, so the parents go first. It fails for a folder that
        // exists already, which changes nothing and is ignored.
        std::string parent = hostPath("/var/tmp");
        ::mkdir(hostPath("/var").c_str(), 0755);
        ::mkdir(parent.c_str(), 01777);
        ::mkdir(m_folder.c_str(), 0700);
    }

    uint64_t changeCount() override
    {
        State state;
        (void)load(&state);
        return state.changeCount;
    }

    bool ownedByThisProcess() override
    {
        State state;
        return load(&state) && state.owner == uint32_t(getpid()) && state.session == m_session;
    }

    int32_t clear() override
    {
        m_store.clear();
        Lock lock(this);
        State state;
        (void)loadLocked(&state);
        // The count carries on from the file, so other processes see the clear as a change; with
        // no file yet it becomes 1.
        state.changeCount++;
        state.owner = uint32_t(getpid());
        state.session = m_session;
        state.items.clear();
        return saveLocked(state) ? kVHostPasteboardNoErr : kVHostBadPasteboardSyncErr;
    }

    int32_t itemCount(uint32_t* count) override
    {
        State state;
        (void)load(&state);
        *count = isOurs(state) ? m_store.count() : uint32_t(state.items.size());
        return kVHostPasteboardNoErr;
    }

    int32_t itemFlavors(uint32_t index, std::vector<std::string>* flavors) override
    {
        State state;
        (void)load(&state);
        if (isOurs(state))
            return m_store.flavors(index, flavors);
        if (index < 1 || index > state.items.size())
            return kVHostBadPasteboardItemErr;
        flavors->clear();
        for (const auto& flavor : state.items[index - 1])
            flavors->push_back(flavor.name);
        return kVHostPasteboardNoErr;
    }

    int32_t itemFlavorData(uint32_t index, const std::string& flavor, std::vector<uint8_t>* data) override
    {
        // The lock is gone again when load returns. That matters, since a promise keeper may put
        // its data through putFlavor, which takes the lock itself and would wait forever on one
        // held here.
        State state;
        (void)load(&state);
        if (isOurs(state)) {
            int32_t result = m_store.flavorData(index, flavor, data);
            // A kept promise is shared from now on.
            save();
            return result;
        }
        if (index < 1 || index > state.items.size())
            return kVHostBadPasteboardItemErr;
        for (const auto& candidate : state.items[index - 1]) {
            if (candidate.name == flavor && !candidate.promised) {
                *data = candidate.data;
                return kVHostPasteboardNoErr;
            }
        }
        return kVHostBadPasteboardFlavorErr;
    }

    int32_t putFlavor(uint32_t index, const std::string& flavor, const std::vector<uint8_t>* data) override
    {
        State state;
        (void)load(&state);
        if (!isOurs(state))
            return kVHostNotPasteboardOwnerErr;
        int32_t result = m_store.put(index, flavor, data);
        // save checks the owner again under the lock, so a clear by another process since the
        // check above is not overwritten.
        if (result == kVHostPasteboardNoErr)
            save();
        return result;
    }

    void setPromiseKeeper(VHostPasteboard* pasteboard, VHostPasteboardPromiseKeeper keeper, void* context) override
    {
        m_store.setPromiseKeeper(pasteboard, keeper, context);
    }

    int32_t resolvePromises() override
    {
        int32_t result = m_store.resolvePromises();
        save();
        return result;
    }

private:
    struct State {
        uint64_t changeCount = 0;
        uint32_t owner = 0;
        uint64_t session = 0;
        VHostPasteboardStore::Items items;
    };

    struct Lock {
        explicit Lock(FileStoreBackend* backend)
        {
            // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which
            // would hold the lock on after it is closed here.
            descriptor = ::open((backend->m_folder + "/lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (descriptor >= 0)
                while (::flock(descriptor, LOCK_EX) != 0 && errno == EINTR) { }
        }
        ~Lock()
        {
            // Closing the only descriptor of this open gives the lock up.
            if (descriptor >= 0)
                ::close(descriptor);
        }
        int descriptor = -1;
    };

    // The pid alone is not enough: after the writer exits, the system can hand its pid to a new
    // process, which the session then tells apart.
    bool isOurs(const State& state) const { return state.owner == uint32_t(getpid()) && state.session == m_session; }

    bool load(State* state)
    {
        Lock lock(this);
        return loadLocked(state);
    }

    // False when the file is absent or malformed. Whatever was read before the bad spot stays in
    // the state, so a false result does not mean an untouched one.
    bool loadLocked(State* state)
    {
        int descriptor = ::open((m_folder + "/state").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0)
            return false;
        struct stat info;
        std::vector<uint8_t> data;
        // A file that is too long or not a regular one leaves data empty, so the magic check below
        // fails and the load gives false.
        if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && uint64_t(info.st_size) <= kMaxStateLength) {
            data.resize(size_t(info.st_size));
            size_t done = 0;
            while (done < data.size()) {
                ssize_t n = ::read(descriptor, data.data() + done, data.size() - done);
                if (n <= 0)
                    break;
                done += size_t(n);
            }
            data.resize(done);
        }
        ::close(descriptor);
        Reader reader { data };
        uint32_t magic = 0;
        uint32_t itemCount = 0;
        // The fields are read in the order saveLocked writes them, and the chain stops at the
        // first that fails. A change of the layout must be made in both methods.
        if (!reader.readUInt32(&magic) || magic != kMagic || !reader.readUInt64(&state->changeCount)
            || !reader.readUInt32(&state->owner) || !reader.readUInt64(&state->session) || !reader.readUInt32(&itemCount))
            return false;
        // Each item and flavor takes bytes of the file, which bounds the counts.
        if (itemCount > data.size())
            return false;
        for (uint32_t i = 0; i < itemCount; ++i) {
            uint32_t flavorCount = 0;
            if (!reader.readUInt32(&flavorCount) || flavorCount > data.size())
                return false;
            std::vector<VHostPasteboardStore::Flavor> item;
            for (uint32_t f = 0; f < flavorCount; ++f) {
                VHostPasteboardStore::Flavor flavor;
                std::vector<uint8_t> name;
                uint32_t promised = 0;
                if (!reader.readBytes(&name) || !reader.readUInt32(&promised) || !reader.readBytes(&flavor.data))
                    return false;
                flavor.name.assign(name.begin(), name.end());
                flavor.promised = promised != 0;
                item.push_back(std::move(flavor));
            }
            state->items.push_back(std::move(item));
        }
        return true;
    }

    bool saveLocked(const State& state)
    {
        std::vector<uint8_t> out;
        putUInt32(&out, kMagic);
        putUInt64(&out, state.changeCount);
        putUInt32(&out, state.owner);
        putUInt64(&out, state.session);
        putUInt32(&out, uint32_t(state.items.size()));
        for (const auto& item : state.items) {
            putUInt32(&out, uint32_t(item.size()));
            for (const auto& flavor : item) {
                putBytes(&out, flavor.name.data(), flavor.name.size());
                putUInt32(&out, flavor.promised ? 1 : 0);
                // A promised flavor still gets a length, of zero, since the reader expects one
                // after each promise mark.
                putBytes(&out, flavor.data.data(), flavor.promised ? 0 : flavor.data.size());
            }
        }
        // A process that died while saving may have left this file behind. It is removed first
        // because O_EXCL refuses an existing one.
        std::string temporary = m_folder + "/state.new";
        ::unlink(temporary.c_str());
        int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor < 0)
            return false;
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::write(descriptor, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        ::close(descriptor);
        // The rename replaces the old state in one step and only after a full write, so a full
        // disk, for example, leaves the last state in place.
        if (done != out.size() || ::rename(temporary.c_str(), (m_folder + "/state").c_str()) != 0) {
            ::unlink(temporary.c_str());
            return false;
        }
        return true;
    }

    // Writes this process's content as the shared one, while it owns it.
    void save()
    {
        // One lock spans the load and the write, so no other process can take the pasteboard in
        // between. It calls loadLocked because load would open the lock file again and wait on
        // this lock forever.
        Lock lock(this);
        State state;
        (void)loadLocked(&state);
        if (!isOurs(state))
            return;
        // Only the items change here. The count stays as loaded, so puts after a clear do not show
        // as further changes.
        state.items = m_store.snapshot();
        (void)saveLocked(state);
    }

    std::string m_folder;
    // Tells this back-end from an earlier one of the same process.
    const uint64_t m_session = uint64_t(reinterpret_cast<uintptr_t>(this)) ^ uint64_t(time(nullptr));
    // Holds what this process put. It keeps those items after another process takes the
    // pasteboard, so readers must ask isOurs before using it.
    VHostPasteboardStore m_store;
};

}

std::shared_ptr<VHostPasteboardBackend> VHostPasteboardCreateFileStoreBackend()
{
    return std::make_shared<FileStoreBackend>();
}
