/*
 * Turns mountinfo text into a list of block-backed volumes and a file mode into BSD's mode text.
 * Both depend on their arguments alone, so they can run without the machine's real mounts. The
 * parser splits a line at its blanks first and unescapes single fields afterwards; the other order
 * would break a mount point with a blank in it.
 */
#include "host/DiskArbitration/VHostDiskArbitration.h"

#include <set>
#include <sstream>

namespace {

// Undoes mountinfo's octal escapes ("\040" for a blank).
std::string unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            char a = field[i + 1];
            char b = field[i + 2];
            char c = field[i + 3];
            // The first digit stops at 3 so that the value fits a byte: "\377" is 255. "\040"
            // gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += char((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

bool hasOption(const std::string& options, const std::string& option)
{
    std::stringstream stream(options);
    std::string item;
    while (std::getline(stream, item, ',')) {
        // Whole items are compared, so "ro" is not found in "errors=remount-ro".
        if (item == option)
            return true;
    }
    return false;
}

}

std::string VHostDiskArbitration::strmode(uint32_t mode)
{
    std::string text(11, '-');
    switch (mode & 0170000) {
    case 0040000: text[0] = 'd'; break;
    case 0020000: text[0] = 'c'; break;
    case 0060000: text[0] = 'b'; break;
    case 0100000: text[0] = '-'; break;
    case 0120000: text[0] = 'l'; break;
    case 0140000: text[0] = 's'; break;
    case 0010000: text[0] = 'p'; break;
    default: text[0] = '?'; break;
    }
    const char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        // The mask walks from the owner's read bit downwards: i = 4 tests 0020, the group's write
        // bit.
        if (mode & (0400u >> i))
            text[size_t(1 + i)] = letters[i];
    }
    // The special bits share the execute columns; a capital tells that execute is off, so 04644
    // reads "rwSr--r--".
    if (mode & 04000)
        text[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000)
        text[6] = (mode & 0010) ? 's' : 'S';
    if (mode & 01000)
        text[9] = (mode & 0001) ? 't' : 'T';
    text[10] = ' ';
    return text;
}

std::vector<VHostMountedVolume> VHostDiskArbitration::parseMountInfo(const std::string& text)
{
    std::vector<VHostMountedVolume> volumes;
    std::set<std::string> devices;
    size_t position = 0;
    while (position < text.size() && volumes.size() < kMaximumMounts) {
        size_t end = text.find('\n', position);
        if (end == std::string::npos)
            end = text.size();
        size_t length = end - position;
        // An overlong line becomes empty and is skipped below, while the position still moves past
        // it.
        std::string line = length <= kMaximumLine ? text.substr(position, length) : std::string();
        position = end + 1;
        if (line.empty())
            continue;
        std::vector<std::string> fields;
        std::stringstream stream(line);
        std::string field;
        while (stream >> field)
            fields.push_back(field);
        size_t separator = 0;
        // The number of optional fields before the "-" varies, so the fields behind it can only be
        // found from the separator.
        for (size_t i = 6; i < fields.size(); ++i) {
            if (fields[i] == "-") {
                separator = i;
                break;
            }
        }
        // Ten is the least a full line has: six fixed fields, the separator and three after it.
        if (fields.size() < 10 || separator == 0 || separator + 3 > fields.size())
            continue;
        const std::string& numbers = fields[2];
        size_t colon = numbers.find(':');
        // Major number 0 marks file systems without a block device, such as proc and tmpfs.
        if (colon == std::string::npos || colon == 0 || numbers.compare(0, colon, "0") == 0)
            continue;
        std::string source = unescape(fields[separator + 2]);
        if (source.compare(0, 5, "/dev/") != 0)
            continue;
        // Done after the other checks, so a rejected line does not use up its device number.
        if (!devices.insert(numbers).second)
            continue;
        VHostMountedVolume volume;
        volume.mountPoint = unescape(fields[4]);
        volume.deviceNode = source;
        volume.fileSystem = fields[separator + 1];
        volume.readOnly = hasOption(fields[5], "ro");
        volumes.push_back(std::move(volume));
    }
    return volumes;
}
