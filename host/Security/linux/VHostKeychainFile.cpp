/*
 * Looks up internet passwords in a private, line-based text file. Both public lookups read the
 * whole store afresh through readStore, cut it into lines and split each line at its tabs, so
 * nothing is cached and an edit to the file shows at the next call. A malformed line is passed
 * over without failing the rest. An unreadable store looks the same to callers as one with no
 * items.
 */
#include "host/Security/VHostKeychain.h"

#include "host/base/VHostSettings.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// A store larger than this is not the product's.
constexpr size_t kMaxStoreSize = 1 << 20;

// The checks use fstat on the open descriptor, not the path, so they describe the very file that
// is then read. A mode of 0600 passes, while 0640 leaves 040 after the mask with 077 and is
// refused.
bool readStore(const std::string& path, std::string* contents)
{
    int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    struct stat status;
    bool ok = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid()
        && (status.st_mode & 077) == 0 && size_t(status.st_size) <= kMaxStoreSize;
    if (ok) {
        contents->resize(size_t(status.st_size));
        size_t done = 0;
        while (done < contents->size()) {
            ssize_t n = read(descriptor, contents->data() + done, contents->size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        // If the file shrank after fstat, the tail was never filled; cutting it keeps zero bytes
        // out of the parsed lines.
        contents->resize(done);
    }
    close(descriptor);
    return ok;
}

// Keeps empty fields, so n tabs always give n + 1 fields: a line needs exactly four tabs to pass
// the callers' test for five.
std::vector<std::string> splitFields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, in either case: "4a6F" gives 4 * 16 + 10 = 74 and 6 * 16 + 15 = 111,
// the text "Jo". Empty text is a valid empty password. Use the output only when the result is
// true, since a bad digit can leave it half filled.
bool decodeHex(const std::string& text, std::string* bytes)
{
    if (text.size() % 2)
        return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexValue(text[i]);
        int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes->push_back(char(high * 16 + low));
    }
    return true;
}

}

std::string VHostKeychain::storePath()
{
    return hostPath("/Library/Keychains/InternetPasswords");
}

std::vector<VHostKeychain::InternetPassword> VHostKeychain::internetPasswords()
{
    std::vector<InternetPassword> items;
    std::string contents;
    if (!readStore(storePath(), &contents))
        return items;
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        // The last line may lack its newline; start then moves past the end and the loop stops.
        if (end == std::string::npos)
            end = contents.size();
        std::string line = contents.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields = splitFields(line);
        InternetPassword item;
        if (fields.size() != 5 || !decodeHex(fields[4], &item.password))
            continue;
        char* portEnd = nullptr;
        item.port = strtoll(fields[2].c_str(), &portEnd, 10);
        // strtoll stops at the first character it can't use, so "443x" leaves portEnd at the "x"
        // and the line is skipped. An empty field leaves portEnd at the terminator, which looks
        // like success, hence the separate test.
        if (fields[2].empty() || *portEnd)
            continue;
        item.protocol = fields[0];
        item.server = fields[1];
        item.account = fields[3];
        items.push_back(std::move(item));
    }
    return items;
}

int32_t VHostKeychain::findInternetPassword(const std::string& protocol, const std::string& account,
    const std::string& server, int64_t port, std::string* password)
{
    std::string contents;
    if (!password || !readStore(storePath(), &contents))
        return kStatusItemNotFound;
    // The port is compared as decimal text, so 443 matches the field "443".
    std::string portText = std::to_string(port);
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos)
            end = contents.size();
        std::string line = contents.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields = splitFields(line);
        if (fields.size() != 5)
            continue;
        // Decoding comes last, so it runs only on a line whose other fields match. The first such
        // line with valid hexadecimal wins.
        if (fields[0] == protocol && fields[1] == server && fields[2] == portText && fields[3] == account
            && decodeHex(fields[4], password))
            return 0;
    }
    return kStatusItemNotFound;
}
