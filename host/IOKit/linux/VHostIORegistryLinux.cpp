/*
 * Builds an in-memory registry of the machine's disks and answers searches from it. The
 * constructor enters the disks and then the other devices; later searches first run build, which
 * lists the block devices and enters those not yet known. Handles of ATA disks are remembered with
 * their device path, so smartInterface can return an object that sends commands to the drive
 * itself. The entries are kept by the base class. The shared registry is either one installed by a
 * test or a machine registry made on first use.
 */
#include "host/IOKit/VHostIORegistry.h"
#include "host/IOKit/fake/VHostIORegistryFake.h"
#include "host/IOKit/linux/VHostIORegistryLinuxPrivate.h"

#include "host/base/VHostSettings.h"

#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

namespace {

std::string readLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line))
        return "";
    size_t end = line.find_last_not_of(" \t\r\n");
    size_t start = line.find_first_not_of(" \t");
    if (end == std::string::npos)
        return "";
    return line.substr(start, end - start + 1);
}

// The udev database's properties ("E:KEY=value") of a block device.
std::string udevProperty(const std::string& devNumbers, const std::string& key)
{
    std::ifstream file(VHostSettings::machinePath("/run/udev/data/b" + devNumbers));
    std::string line;
    // The equals sign is part of the prefix, so ID_MODEL does not pick up the line of ID_MODEL_ID.
    std::string prefix = "E:" + key + "=";
    while (file && std::getline(file, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line.substr(prefix.size());
    }
    return "";
}

// ATA PASS-THROUGH (16) over SG_IO: the 28-bit S.M.A.R.T. and IDENTIFY
// commands of a disk behind a SCSI-ATA translation layer.
class LinuxSmart : public VHostATASmart {
public:
    explicit LinuxSmart(std::string devicePath) : m_devicePath(std::move(devicePath)) { }
    ~LinuxSmart() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool identify(uint8_t block[kBlockSize]) override { return command(0xEC, 0, block, nullptr); }
    bool enableDisable(bool enable) override { return command(0xB0, enable ? 0xD8 : 0xD9, nullptr, nullptr); }
    bool returnStatus(bool* exceeded) override { return command(0xB0, 0xDA, nullptr, exceeded); }
    bool readData(uint8_t block[kBlockSize]) override { return command(0xB0, 0xD0, block, nullptr); }
    bool readThresholds(uint8_t block[kBlockSize]) override { return command(0xB0, 0xD1, block, nullptr); }

private:
    bool command(uint8_t ataCommand, uint8_t feature, uint8_t* block, bool* exceeded)
    {
        // The device is opened at the first command and the descriptor kept for later ones. A
        // failed open leaves m_fd negative, so the next command tries again.
        if (m_fd < 0)
            m_fd = ::open(m_devicePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0)
            return false;
        uint8_t cdb[16] = {};
        cdb[0] = 0x85;
        if (block) {
            cdb[1] = 4 << 1; // PIO data-in
            cdb[2] = 0x0e; // from the device, length in blocks, in the sector count
        } else {
            cdb[1] = 3 << 1; // non-data
            cdb[2] = 0x20; // return the registers
        }
        cdb[4] = feature;
        cdb[6] = block ? 1 : 0;
        // S.M.A.R.T. commands need 0x4F and 0xC2 in LBA mid and high as a key, or the drive
        // rejects them; IDENTIFY (0xEC) needs none.
        if (ataCommand == 0xB0) {
            cdb[10] = 0x4F;
            cdb[12] = 0xC2;
        }
        cdb[14] = ataCommand;
        uint8_t sense[32] = {};
        sg_io_hdr_t io;
        std::memset(&io, 0, sizeof io);
        io.interface_id = 'S';
        io.cmd_len = sizeof cdb;
        io.cmdp = cdb;
        io.mx_sb_len = sizeof sense;
        io.sbp = sense;
        io.timeout = 20000;
        if (block) {
            std::memset(block, 0, kBlockSize);
            io.dxfer_direction = SG_DXFER_FROM_DEV;
            io.dxferp = block;
            io.dxfer_len = kBlockSize;
        } else {
            io.dxfer_direction = SG_DXFER_NONE;
        }
        if (::ioctl(m_fd, SG_IO, &io) < 0)
            return false;
        // NOTE: the driver status carries a "sense data present" bit (0x08)
        // whenever the command returned its registers; only the low bits are
        // failures.
        if (io.host_status || (io.driver_status & 0x07))
            return false;
        if (exceeded) {
            // The ATA status return descriptor (type 9) holds LBA mid and high.
            const uint8_t* descriptor = nullptr;
            // Only descriptor-format sense data (0x72) is searched. Descriptors start at byte 8,
            // and each is 2 bytes plus its own length byte long. The bounds keep the 14 bytes of a
            // descriptor inside the 32-byte buffer: a length of 12 moves from 8 to 22, where 22 +
            // 14 is past 32 and the search ends.
            if ((sense[0] & 0x7f) == 0x72) {
                for (size_t at = 8; at + 14 <= sizeof sense && at < size_t(8 + sense[7]); at += 2 + sense[at + 1]) {
                    if (sense[at] == 0x09) {
                        descriptor = sense + at;
                        break;
                    }
                }
            }
            if (!descriptor)
                return false;
            uint8_t mid = descriptor[9];
            uint8_t high = descriptor[11];
            // The drive leaves the key 4F/C2 in place while it is within its thresholds and
            // returns F4/2C once one is exceeded. Another pair is no answer, so the call fails and
            // leaves *exceeded untouched.
            if (mid == 0x4F && high == 0xC2)
                *exceeded = false;
            else if (mid == 0xF4 && high == 0x2C)
                *exceeded = true;
            else
                return false;
            return true;
        }
        // Asking for the registers makes even a successful command end in CHECK CONDITION (2) with
        // the sense key RECOVERED ERROR (1), so that pair counts as success along with status 0.
        return io.status == 0 || (io.status == 2 && (sense[0] & 0x7f) == 0x72 && (sense[1] & 0x0f) == 0x01);
    }

    std::string m_devicePath;
    int m_fd = -1;
};

// The machine's registry: every block device of /sys/block as an
// IOBlockStorageDevice below the root, with its media as a child, read from
// the machine root. Disks that appear later are added when a search starts
// (at the root, by path or by class); entries are never removed, so handles
// stay valid, and a disk that went away only fails its commands.
class LinuxRegistry : public VHostIORegistryFake {
public:
    LinuxRegistry()
    {
        build();
        // Runs only here, so the devices other than disks are those present at construction; build
        // looks for new disks alone.
        VHostAddMachineDevices(this);
    }

    VHostIOHandle rootEntry() override
    {
        build();
        return VHostIORegistryFake::rootEntry();
    }

    VHostIOHandle entryFromPath(const std::string& path) override
    {
        build();
        return VHostIORegistryFake::entryFromPath(path);
    }

    std::vector<VHostIOHandle> matching(const std::string& className) override
    {
        build();
        return VHostIORegistryFake::matching(className);
    }

    std::unique_ptr<VHostATASmart> smartInterface(VHostIOHandle handle) override
    {
        // m_devices has ATA disks only, so the handle of another entry gives null. The returned
        // object has its own copy of the path and does not need this lock later.
        std::lock_guard<std::mutex> lock(m_buildMutex);
        auto found = m_devices.find(handle);
        if (found == m_devices.end())
            return nullptr;
        return std::make_unique<LinuxSmart>(found->second);
    }

private:
    void build()
    {
        std::string blockRoot = VHostSettings::machinePath("/sys/block");
        DIR* folder = ::opendir(blockRoot.c_str());
        if (!folder)
            return;
        std::vector<std::string> names;
        while (dirent* item = ::readdir(folder)) {
            std::string name = item->d_name;
            if (name == "." || name == ".." || name.compare(0, 3, "ram") == 0)
                continue;
            names.push_back(name);
        }
        ::closedir(folder);
        std::sort(names.begin(), names.end());
        // Taken after the folder is read: two threads may both list a new disk, but the second
        // finds it in m_known and does not enter it twice.
        std::lock_guard<std::mutex> lock(m_buildMutex);
        for (const std::string& name : names) {
            // A disk without media (an unattached loop device) is looked at again.
            if (!m_known.count(name) && addDisk(blockRoot + "/" + name, name))
                m_known.insert(name);
        }
    }

    bool addDisk(const std::string& folder, const std::string& name)
    {
        if (readLine(folder + "/size").empty() || readLine(folder + "/size") == "0")
            return false;
        std::string devNumbers = readLine(folder + "/dev");
        std::string vendor = readLine(folder + "/device/vendor");
        std::string model = readLine(folder + "/device/model");
        std::string revision = readLine(folder + "/device/rev");
        // The udev database fills in where the device folder has no text. What both lack is left
        // out of the dictionary rather than set to empty text.
        if (model.empty())
            model = udevProperty(devNumbers, "ID_MODEL");
        if (revision.empty())
            revision = udevProperty(devNumbers, "ID_REVISION");
        std::string serial = udevProperty(devNumbers, "ID_SERIAL_SHORT");
        std::string bus = udevProperty(devNumbers, "ID_BUS");

        VHostIOValue characteristics = VHostIOValue::dictionary();
        if (!model.empty())
            characteristics.set("Product Name", VHostIOValue::string(model));
        if (!revision.empty())
            characteristics.set("Product Revision Level", VHostIOValue::string(revision));
        if (!serial.empty())
            characteristics.set("Serial Number", VHostIOValue::string(serial));
        if (!vendor.empty())
            characteristics.set("Vendor Name", VHostIOValue::string(vendor));
        VHostIOValue properties = VHostIOValue::dictionary();
        properties.set("Device Characteristics", characteristics);
        if (!bus.empty()) {
            VHostIOValue protocol = VHostIOValue::dictionary();
            protocol.set("Physical Interconnect", VHostIOValue::string(bus));
            properties.set("Protocol Characteristics", protocol);
        }
        std::string devicePath = VHostSettings::machinePath("/dev/" + name);
        bool ata = vendor == "ATA";
        if (ata) {
            LinuxSmart smart(devicePath);
            // IDENTIFY data is made of 16-bit words, low byte first, so word 82 starts at byte 2 *
            // 82 = 164. The array is looked at only when the command succeeded.
            uint8_t identify[VHostATASmart::kBlockSize];
            // Word 82 bit 0: the S.M.A.R.T. feature set is supported.
            if (smart.identify(identify) && (identify[164] & 0x01))
                properties.set("SMART Capable", VHostIOValue::boolean(true));
        }
        VHostIOHandle device
            = addEntry(0, name, {"IOBlockStorageDevice", "IOService", "IORegistryEntry"}, properties);
        if (ata)
            m_devices[device] = devicePath;
        VHostIOValue media = VHostIOValue::dictionary();
        media.set("BSD Name", VHostIOValue::string(name));
        // smartInterface knows the drive's handle, not this one, so a caller that starts at the
        // media must go to its parent first.
        addEntry(device, name + " Media", {"IOMedia", "IOService", "IORegistryEntry"}, media);
        return true;
    }

    // Guards m_known and m_devices; addDisk writes m_devices without locking and relies on build
    // holding this.
    std::mutex m_buildMutex;
    std::set<std::string> m_known;
    std::map<VHostIOHandle, std::string> m_devices;
};

std::mutex gSharedMutex;
VHostIORegistry* gInstalled = nullptr;

}

VHostIORegistry* VHostIORegistry::shared()
{
    std::lock_guard<std::mutex> lock(gSharedMutex);
    if (gInstalled)
        return gInstalled;
    // Made at the first call with nothing installed and never deleted, so the pointer stays valid
    // to the end of the process. The constructor runs with gSharedMutex held and must therefore
    // not call shared().
    static LinuxRegistry* machine = new LinuxRegistry;
    return machine;
}

std::unique_ptr<VHostIORegistry> VHostIORegistry::createMachineRegistry()
{
    return std::make_unique<LinuxRegistry>();
}

// The registry is not owned: the caller keeps it alive until it installs another, or null, which
// brings the machine's registry back.
void VHostIORegistry::setSharedForTesting(VHostIORegistry* registry)
{
    std::lock_guard<std::mutex> lock(gSharedMutex);
    gInstalled = registry;
}
