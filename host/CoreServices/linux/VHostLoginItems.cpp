/*
 * Keeps login items as desktop entry files in $HOME/.config/autostart, one file per item. No
 * contents are cached: snapshot only lists paths, and each query or change reads the entry from
 * disk again. Writing quotes the path for Exec and then escapes the value, and reading undoes the
 * two in the opposite order, so both sides have to change together. A thread waits on inotify for
 * changes made by any program and hands them to the main thread, where the handler runs. When the
 * watch cannot be set up, the list still works but reports no changes.
 */
#include "host/CoreServices/VHostLoginItems.h"

#include "host/Foundation/VHostMainThread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const kGroup = "[Desktop Entry]";
const char* const kHideKey = "X-KT-HideOnLaunch";
// Creation is left out on purpose of the mask: a new file counts once its writer closes it or it
// is renamed into place, not while it is still empty.
const uint32_t kWatchedEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Creates each missing folder from the root down: "/home/u/.config" tries "/home", "/home/u" and
// "/home/u/.config". The path is rebuilt with a leading slash, so it has to be absolute, which
// createSessionLoginItems checks first.
bool makeFolders(const std::string& path)
{
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        partial += "/" + part;
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool readText(const std::string& path, std::string* text)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::stringstream contents;
    // Streaming an empty file sets the fail bit of the string stream, but its text is then simply
    // empty, so an empty file still counts as read.
    contents << file.rdbuf();
    *text = contents.str();
    return true;
}

// Writes the file through a hidden temporary one and a rename, so that a
// reader never sees half an entry and the watcher sees one change.
bool writeText(const std::string& folder, const std::string& name, const std::string& text)
{
    std::string temporary = folder + "/." + name + ".tmp";
    int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0)
        return false;
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from what is done. On failure the
    // temporary file is removed and an existing entry keeps its old contents.
    while (done < text.size()) {
        ssize_t wrote = write(descriptor, text.data() + done, text.size() - done);
        if (wrote <= 0) {
            close(descriptor);
            unlink(temporary.c_str());
            return false;
        }
        done += size_t(wrote);
    }
    close(descriptor);
    if (rename(temporary.c_str(), (folder + "/" + name).c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The value escapes of desktop entries: "\s", "\n", "\t", "\r" and "\\".
std::string unescapeValue(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept; an unknown escape gives
        // the character after the backslash.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        char next = value[++i];
        out += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    }
    return out;
}

// Doubling backslashes is enough here, because insertItemAtEnd refuses line breaks, tabs and the
// other control characters.
std::string escapeValue(const std::string& value)
{
    std::string out;
    for (char c : value)
        out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

// The program of an Exec line: the first argument, unquoted, with "%%" as "%".
std::string programOfExec(const std::string& exec)
{
    std::string program;
    size_t i = 0;
    if (!exec.empty() && exec[0] == '"') {
        // Inside quotes a backslash makes the next character literal, so an escaped quote does not
        // end the program. Anything after the closing quote is ignored.
        for (i = 1; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size())
                ++i;
            program += exec[i];
        }
    } else {
        program = exec.substr(0, exec.find(' '));
    }
    // Runs after the unquoting, so "100%%" gives "100%"; a single "%" stays as it is.
    std::string out;
    for (size_t j = 0; j < program.size(); ++j) {
        out += program[j];
        if (program[j] == '%' && j + 1 < program.size() && program[j + 1] == '%')
            ++j;
    }
    return out;
}

// The value of a key in the entry group, unescaped; false when absent.
bool entryValue(const std::string& text, const std::string& key, std::string* value)
{
    std::stringstream lines(text);
    std::string line;
    bool inGroup = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '[') {
            inGroup = line == kGroup;
            continue;
        }
        // This is only a prefix test. The check for "=" after optional spaces below rejects longer
        // keys, so "Name" does not match "Name[de]=".
        if (!inGroup || line.compare(0, key.size(), key) != 0)
            continue;
        size_t position = key.size();
        while (position < line.size() && line[position] == ' ')
            ++position;
        if (position >= line.size() || line[position] != '=')
            continue;
        ++position;
        while (position < line.size() && line[position] == ' ')
            ++position;
        *value = unescapeValue(line.substr(position));
        // The first match wins; later duplicates are not looked at.
        return true;
    }
    return false;
}

// Builds a file name that depends on the path alone, so inserting the same path again replaces its
// entry. "/Apps/My App.app" gives "My_App-", eight hex digits and ".desktop". The hash runs over
// the full path, which keeps apps of the same name in different folders apart.
std::string entryName(const std::string& path)
{
    std::string base = path.substr(path.find_last_of('/') + 1);
    if (endsWith(base, ".app"))
        base.resize(base.size() - 4);
    std::string name;
    for (char c : base)
        name += (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    if (name.empty())
        name = "item";
    uint32_t hash = 2166136261u;
    for (unsigned char c : path)
        hash = (hash ^ c) * 16777619u;
    char suffix[16];
    snprintf(suffix, sizeof suffix, "-%08x", hash);
    return name + suffix + ".desktop";
}

}

struct VHostLoginItemList::Watcher {
    // The order matters: the byte in the pipe wakes poll, the join waits until run has returned,
    // and only then are the descriptors closed that run was using.
    ~Watcher()
    {
        if (stopWrite >= 0) {
            char byte = 1;
            ssize_t ignored = write(stopWrite, &byte, 1);
            (void)ignored;
        }
        if (thread.joinable())
            thread.join();
        for (int descriptor : { inotifyDescriptor, stopRead, stopWrite }) {
            if (descriptor >= 0)
                close(descriptor);
        }
    }

    void run()
    {
        hostSetCurrentThreadName("VHostLoginItems");
        // The events are read in place through a cast, so the buffer needs the alignment of
        // inotify_event.
        alignas(struct inotify_event) char buffer[8192];
        for (;;) {
            pollfd descriptors[2] = { { inotifyDescriptor, POLLIN, 0 }, { stopRead, POLLIN, 0 } };
            if (poll(descriptors, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Stopping comes before reading, so changes that arrive together with the stop byte
            // are dropped.
            if (descriptors[1].revents)
                return;
            bool changed = false;
            // Drains the queue, so that a burst of events leads to one post. The descriptor is
            // non-blocking; with a blocking one, the read after the last event would hang and miss
            // the stop byte.
            for (;;) {
                ssize_t got = read(inotifyDescriptor, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= got;) {
                    const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                    std::string name = event->len ? std::string(event->name) : std::string();
                    // Hidden names are skipped, which hides the temporary file of writeText: of
                    // its steps, only the rename to the final name counts as a change.
                    if ((event->mask & kWatchedEvents) && endsWith(name, ".desktop") && name[0] != '.')
                        changed = true;
                    // The length covers the name with its padding, so this lands on the next
                    // event.
                    offset += ssize_t(sizeof(inotify_event)) + ssize_t(event->len);
                }
            }
            if (changed)
                post();
        }
    }

    // One main-thread call for all the changes seen until it runs.
    void post()
    {
        // Already true means that a call is queued and has not started, and it will cover this
        // change too.
        if (pending.exchange(true))
            return;
        // The queued call holds no ownership, so it does nothing when the list was destroyed
        // before it ran.
        std::weak_ptr<Watcher> weak = self;
        VHostMainThread::perform([weak] {
            std::shared_ptr<Watcher> watcher = weak.lock();
            if (!watcher)
                return;
            // Cleared before the handler runs, so a change that arrives during the handler queues
            // another call instead of being lost.
            watcher->pending = false;
            std::function<void()> handler;
            {
                // The handler is copied under the lock and called outside it, so it may call
                // setChangeHandler itself without a deadlock.
                std::lock_guard<std::mutex> locker(watcher->lock);
                handler = watcher->handler;
            }
            if (handler)
                handler();
        });
    }

    std::weak_ptr<Watcher> self;
    int inotifyDescriptor = -1;
    int stopRead = -1;
    int stopWrite = -1;
    std::thread thread;
    std::atomic<bool> pending { false };
    std::mutex lock;
    std::function<void()> handler;
};

VHostLoginItemList::VHostLoginItemList(std::string folder)
    : m_folder(std::move(folder))
{
}

VHostLoginItemList::~VHostLoginItemList() = default;

std::shared_ptr<VHostLoginItemList> VHostLoginItemList::createSessionLoginItems()
{
    const char* home = getenv("HOME");
    if (!home || home[0] != '/')
        return nullptr;
    std::string folder = std::string(home) + "/.config/autostart";
    if (!makeFolders(folder))
        return nullptr;
    std::shared_ptr<VHostLoginItemList> list(new VHostLoginItemList(folder));
    auto watcher = std::make_shared<Watcher>();
    // Weak, since an owning pointer to itself would keep the watcher and its thread alive for
    // good.
    watcher->self = watcher;
    int pipeEnds[2];
    watcher->inotifyDescriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watcher->inotifyDescriptor >= 0 && pipe2(pipeEnds, O_CLOEXEC) == 0) {
        watcher->stopRead = pipeEnds[0];
        watcher->stopWrite = pipeEnds[1];
        // The thread gets a plain pointer, which stays valid because the destructor joins it. A
        // shared one would keep the watcher from ever being destroyed.
        if (inotify_add_watch(watcher->inotifyDescriptor, folder.c_str(), kWatchedEvents | IN_ONLYDIR) >= 0)
            watcher->thread = std::thread([raw = watcher.get()] { raw->run(); });
    }
    list->m_watcher = watcher;
    return list;
}

std::vector<std::shared_ptr<VHostLoginItem>> VHostLoginItemList::snapshot() const
{
    std::vector<std::string> names;
    if (DIR* directory = opendir(m_folder.c_str())) {
        while (dirent* entry = readdir(directory)) {
            std::string name = entry->d_name;
            if (name[0] != '.' && endsWith(name, ".desktop"))
                names.push_back(name);
        }
        closedir(directory);
    }
    // readdir gives no fixed order. Sorting makes the list repeatable, and an item's place follows
    // its file name, not the time it was inserted.
    std::sort(names.begin(), names.end());
    std::vector<std::shared_ptr<VHostLoginItem>> items;
    for (const std::string& name : names)
        items.push_back(std::make_shared<VHostLoginItem>(m_folder + "/" + name));
    return items;
}

int32_t VHostLoginItemList::resolve(const VHostLoginItem& item, std::string* path) const
{
    std::string text;
    std::string exec;
    if (!readText(item.entryPath(), &text) || !entryValue(text, "Exec", &exec))
        return kErrorNotFound;
    std::string program = programOfExec(exec);
    // The target has to exist now, and stat follows links, so a link to a missing program is not
    // found.
    struct stat info {};
    if (program.empty() || program[0] != '/' || stat(program.c_str(), &info) != 0)
        return kErrorNotFound;
    if (path)
        *path = program;
    return 0;
}

std::string VHostLoginItemList::entryText(const std::string& path, bool hideOnLaunch)
{
    std::string base = path.substr(path.find_last_of('/') + 1);
    if (endsWith(base, ".app"))
        base.resize(base.size() - 4);
    // Both layers show for "/a$b%.app": quoting gives "/a\$b%%.app" in double quotes, and
    // escapeValue then writes the backslash twice. entryValue and programOfExec take the layers
    // off again.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
        if (c == '%')
            quoted += '%';
    }
    quoted += "\"";
    return std::string(kGroup) + "\nType=Application\nName=" + escapeValue(base.empty() ? path : base)
        + "\nExec=" + escapeValue(quoted) + "\n" + kHideKey + "=" + (hideOnLaunch ? "true" : "false") + "\n";
}

int32_t VHostLoginItemList::insertItemAtEnd(const std::string& path, bool hideOnLaunch)
{
    if (path.empty() || path[0] != '/')
        return kErrorParameter;
    // An entry is read line by line, so a line break in the path would split it. Bytes are
    // compared as unsigned, which lets UTF-8 names through.
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f)
            return kErrorParameter;
    }
    return writeText(m_folder, entryName(path), entryText(path, hideOnLaunch)) ? 0 : kErrorIO;
}

int32_t VHostLoginItemList::removeItem(const VHostLoginItem& item)
{
    if (unlink(item.entryPath().c_str()) == 0)
        return 0;
    return errno == ENOENT ? kErrorNotFound : kErrorIO;
}

int32_t VHostLoginItemList::setHideOnLaunch(const VHostLoginItem& item, bool hide)
{
    std::string text;
    if (!readText(item.entryPath(), &text))
        return kErrorNotFound;
    std::stringstream lines(text);
    std::string line;
    std::string out;
    bool inGroup = false;
    bool written = false;
    std::string setting = std::string(kHideKey) + "=" + (hide ? "true" : "false");
    while (std::getline(lines, line)) {
        bool groupLine = !line.empty() && line[0] == '[';
        // The entry group ends here without the key, so the setting goes in before the next group
        // starts; after that line it would belong to the wrong group.
        if (groupLine && inGroup && !written) {
            out += setting + "\n";
            written = true;
        }
        if (groupLine)
            inGroup = line == kGroup || line == std::string(kGroup) + "\r";
        std::string key = line.substr(0, line.find('='));
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        // The first setting is replaced where it stands and later duplicates are dropped. Other
        // lines are copied, so foreign keys and comments survive.
        if (inGroup && !groupLine && key == kHideKey) {
            if (!written)
                out += setting + "\n";
            written = true;
            continue;
        }
        out += line + "\n";
    }
    // Reached when the file ended inside the entry group without the key, or when it has no such
    // group; only the first can be completed.
    if (!written) {
        if (!inGroup)
            return kErrorNotFound;
        out += setting + "\n";
    }
    std::string name = item.entryPath().substr(item.entryPath().find_last_of('/') + 1);
    return writeText(m_folder, name, out) ? 0 : kErrorIO;
}

// Three answers: 1 for exactly "true", 0 for any other value, and -1 when the entry cannot be read
// or lacks the key, as with entries of other programs.
int32_t VHostLoginItemList::hideOnLaunch(const VHostLoginItem& item) const
{
    std::string text;
    std::string value;
    if (!readText(item.entryPath(), &text) || !entryValue(text, kHideKey, &value))
        return -1;
    return value == "true" ? 1 : 0;
}

void VHostLoginItemList::setChangeHandler(std::function<void()> handler)
{
    if (!m_watcher)
        return;
    // The watcher thread never takes this lock; it guards the handler against the copy made in the
    // queued main-thread call.
    std::lock_guard<std::mutex> locker(m_watcher->lock);
    m_watcher->handler = std::move(handler);
}
