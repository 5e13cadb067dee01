/*
 * Connects the pasteboard to the X11 CLIPBOARD selection in both directions. While this process
 * owns the selection, readers are served from m_store, and a selection thread answers other
 * programs' requests from the same store over m_display. Otherwise readers ask the foreign owner
 * over a second connection, m_reader, and its list of flavors is cached until the change count
 * moves. Ownership is taken by clear, so putFlavor is refused until that has succeeded. XFixes
 * notifications handled on the selection thread update both ownership and the change count. Both
 * connections share one flag, m_dead, so the loss of either stops work on both.
 */
#include "host/Pasteboard/VHostPasteboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

// Longer properties go in INCR pieces of this size.
constexpr size_t kIncrementalChunk = 256 * 1024;
// The most a conversion may bring (the largest flavor a reading takes is far
// smaller); a larger one is refused.
constexpr size_t kMaxConversion = size_t(256) << 20;
// The longest wait for an owner's first answer. The wait starts afresh for each INCR piece, so a
// long transfer may take more than this in total as long as it keeps moving.
constexpr double kConversionSeconds = 10.0;

// These all collapse into the one flavor kUTF8Type when a foreign owner offers them.
const char* const kTextTargets[] = { "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT" };
const char* const kUTF8Type = "public.utf8-plain-text";
const char* const kFileURLType = "public.file-url";

bool isTextTarget(const std::string& target)
{
    for (const char* text : kTextTargets) {
        if (target == text)
            return true;
    }
    return false;
}

// The flavor a foreign target carries, or empty for targets of the
// selection protocol itself and unknown ones.
std::string flavorForTarget(const std::string& target)
{
    if (isTextTarget(target))
        return kUTF8Type;
    // The X11 tag is tried before the MIME type, so a type declared with its own X11 target wins
    // over a MIME match for the same string.
    std::string type;
    if (VHostUTTypeCreatePreferredIdentifierForTag(kVHostUTTagClassX11Target, target, &type))
        return type;
    if (VHostUTTypeCreatePreferredIdentifierForTag(kVHostUTTagClassMIMEType, target, &type))
        return type;
    // Type identifiers of other programs of ours travel as themselves.
    if (target.find('.') != std::string::npos && target.find('/') == std::string::npos
        && target.rfind("dyn.", 0) != 0)
        return target;
    // An empty result makes foreignSnapshot leave the target out of the flavors it reports.
    return std::string();
}

// The reverse of flavorForTarget: the names under which a flavor is offered to other programs. An
// empty list means the flavor stays inside this process.
std::vector<std::string> targetsForFlavor(const std::string& flavor)
{
    if (flavor == kUTF8Type)
        return { "UTF8_STRING", "text/plain;charset=utf-8", "text/plain" };
    // flavorForTarget refuses names with this prefix too, so such identifiers are neither sent nor
    // taken as plain targets.
    if (flavor.rfind("dyn.", 0) == 0)
        return {};
    std::string target;
    if (VHostUTTypeCopyPreferredTagWithClass(flavor, kVHostUTTagClassX11Target, &target))
        return { target };
    // Reached only without an X11 tag. A declared type is then not offered at all, while an
    // undeclared one goes out under its own identifier, which flavorForTarget accepts back if it
    // has a dot and no slash.
    if (VHostUTTypeHasDeclaration(flavor))
        return {};
    return { flavor };
}

class X11Backend;

// NOTE: Xlib ends the process when a connection breaks (the server went):
// its process-wide I/O error handler does, or else the connection's exit
// handler. For the pasteboard's own connections the handler only returns and
// the exit handler marks the back-end dead, which then answers as an empty
// pasteboard. Every other connection of the process goes on to the handler
// that was there before, so what other X11 users see does not change.
void markDead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// The registry the process-wide error handler consults to tell the pasteboard's connections from
// the others. The mutex guards both the set and the previous handler.
struct OwnConnections {
    std::mutex lock;
    std::set<Display*> displays;
    XIOErrorHandler previous = nullptr;
};

OwnConnections& ownConnections()
{
    // Allocated once and never deleted, so a connection that breaks during process exit still
    // finds a live mutex and set, whatever the order in which statics are destroyed.
    static OwnConnections* connections = new OwnConnections;
    return *connections;
}

// Returning 0 lets Xlib go on to the connection's exit handler, which for an adopted connection is
// markDead.
int onBrokenConnection(Display* display)
{
    OwnConnections& own = ownConnections();
    XIOErrorHandler previous = nullptr;
    {
        // The lock covers only the lookup. The previous handler runs after it is released, because
        // that handler may end the process or call back into Xlib.
        std::lock_guard<std::mutex> locker(own.lock);
        if (own.displays.count(display))
            return 0;
        previous = own.previous;
    }
    return previous ? previous(display) : 0;
}

// A connection of the pasteboard's: its loss marks the flag.
void adoptConnection(Display* display, std::atomic<bool>* dead)
{
    OwnConnections& own = ownConnections();
    static std::once_flag installed;
    // Installed once per process. A second XSetIOErrorHandler call would return onBrokenConnection
    // itself as the previous handler, and a foreign connection's failure would then recurse
    // without end. The lock is held so that the new handler cannot read previous before it is
    // stored.
    std::call_once(installed, [&] {
        std::lock_guard<std::mutex> locker(own.lock);
        own.previous = XSetIOErrorHandler(onBrokenConnection);
    });
    {
        std::lock_guard<std::mutex> locker(own.lock);
        own.displays.insert(display);
    }
    XSetIOErrorExitHandler(display, markDead, dead);
}

void releaseConnection(Display* display)
{
    OwnConnections& own = ownConnections();
    std::lock_guard<std::mutex> locker(own.lock);
    own.displays.erase(display);
}

// One transfer of a long answer to a requestor, in INCR pieces.
struct Transfer {
    // The requestor window and the property together identify a transfer when a PropertyDelete
    // event comes in.
    Window requestor;
    Atom property;
    Atom type;
    std::vector<uint8_t> data;
    // Bytes already written to the requestor; it never passes data.size(), since continueTransfer
    // caps each piece at what remains.
    size_t offset = 0;
    bool finished = false;
};

class X11Backend : public VHostPasteboardBackend, public std::enable_shared_from_this<X11Backend> {
public:
    // The thread is stopped and joined before anything is closed, because run uses m_display and
    // m_wakeRead until it returns. Each resource is checked first, so this also cleans up after an
    // open that failed halfway.
    ~X11Backend() override
    {
        m_stopping = true;
        // The byte ends the poll in run at once; without it the thread would notice m_stopping
        // only when its 200 ms timeout passes.
        if (m_wakeWrite >= 0) {
            char byte = 0;
            (void)::write(m_wakeWrite, &byte, 1);
        }
        if (m_thread.joinable())
            m_thread.join();
        // NOTE: closing a broken connection waits in Xlib for ever; it is left.
        if (m_reader && !m_dead)
            XCloseDisplay(m_reader);
        if (m_display && !m_dead)
            XCloseDisplay(m_display);
        // A broken connection stays open, and stays ours.
        if (!m_dead) {
            if (m_reader)
                releaseConnection(m_reader);
            if (m_display)
                releaseConnection(m_display);
        }
        if (m_wakeRead >= 0)
            ::close(m_wakeRead);
        if (m_wakeWrite >= 0)
            ::close(m_wakeWrite);
    }

    // On false, whatever was already acquired stays in the members for the destructor to release.
    // The thread starts last, when the atoms, the window and the pipe are in place, so run never
    // sees them half set.
    bool open(const std::string& name)
    {
        // m_display is used by the selection thread in run and by whichever thread calls clear, so
        // Xlib's locking has to be on before the connection is opened.
        XInitThreads();
        m_display = XOpenDisplay(name.c_str());
        if (!m_display)
            return false;
        adoptConnection(m_display, &m_dead);
        int eventBase = 0;
        int errorBase = 0;
        if (!XFixesQueryExtension(m_display, &eventBase, &errorBase))
            return false;
        m_fixesEventBase = eventBase;
        // A window that is never mapped. It stands for this process as selection owner, and
        // comparing the current owner with it is how ownership is recognised.
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(m_display, m_window, PropertyChangeMask);
        m_clipboard = XInternAtom(m_display, "CLIPBOARD", False);
        m_targets = XInternAtom(m_display, "TARGETS", False);
        m_incr = XInternAtom(m_display, "INCR", False);
        m_timestamp = XInternAtom(m_display, "TIMESTAMP", False);
        m_atomType = XA_ATOM;
        // The destroy and close masks matter as well as the owner change: when the owning program
        // exits without a successor, the change count still has to rise so that the cached
        // snapshot is dropped.
        XFixesSelectSelectionInput(m_display, m_window, m_clipboard,
            XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask
                | XFixesSelectionClientCloseNotifyMask);
        XFlush(m_display);
        int ends[2];
        if (pipe(ends) != 0)
            return false;
        m_wakeRead = ends[0];
        m_wakeWrite = ends[1];
        m_displayName = name;
        m_thread = std::thread([this] { run(); });
        return true;
    }

    uint64_t changeCount() override { return m_changeCount.load(); }
    bool ownedByThisProcess() override { return m_owned.load(); }

    // Empties the pasteboard and takes the selection. The change count is not touched here; it
    // rises when the XFixes notification for the new owner reaches handle.
    int32_t clear() override
    {
        if (m_dead)
            return kVHostNotPasteboardOwnerErr;
        // The store is emptied before ownership is claimed, so a request arriving right after the
        // claim cannot be answered with the old contents.
        m_store.clear();
        {
            std::lock_guard<std::mutex> lock(m_snapshotMutex);
            m_snapshotValid = false;
        }
        XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
        // XSetSelectionOwner reports no result, so the server is asked who the owner is. The round
        // trip also ensures that the claim has been processed by the time m_owned is set.
        bool owned = XGetSelectionOwner(m_display, m_clipboard) == m_window;
        XFlush(m_display);
        m_owned = owned;
        return owned ? kVHostPasteboardNoErr : kVHostNotPasteboardOwnerErr;
    }

    int32_t itemCount(uint32_t* count) override
    {
        if (m_owned) {
            *count = m_store.count();
            return kVHostPasteboardNoErr;
        }
        Snapshot snapshot = foreignSnapshot();
        *count = snapshot.items;
        return kVHostPasteboardNoErr;
    }

    int32_t itemFlavors(uint32_t index, std::vector<std::string>* flavors) override
    {
        if (m_owned)
            return m_store.flavors(index, flavors);
        Snapshot snapshot = foreignSnapshot();
        if (index < 1 || index > snapshot.items)
            return kVHostBadPasteboardItemErr;
        flavors->clear();
        // A foreign selection has no notion of items. The first one carries every flavor, and
        // further ones exist only when a file list held several URIs, so they offer the file URL
        // alone.
        if (index == 1)
            *flavors = snapshot.flavors;
        else
            flavors->push_back(kFileURLType);
        return kVHostPasteboardNoErr;
    }

    int32_t itemFlavorData(uint32_t index, const std::string& flavor, std::vector<uint8_t>* data) override
    {
        if (m_owned)
            return m_store.flavorData(index, flavor, data);
        Snapshot snapshot = foreignSnapshot();
        if (index < 1 || index > snapshot.items)
            return kVHostBadPasteboardItemErr;
        // When uris is not empty, items equals its size, so the range check above also bounds this
        // access: with three files, index 3 reads uris[2]. The URIs were fetched with the
        // snapshot, so no new conversion is needed.
        if (flavor == kFileURLType && !snapshot.uris.empty()) {
            const std::string& uri = snapshot.uris[index - 1];
            data->assign(uri.begin(), uri.end());
            return kVHostPasteboardNoErr;
        }
        if (index != 1)
            return kVHostBadPasteboardFlavorErr;
        // Other flavors are converted on demand, using the target name the owner listed rather
        // than the flavor name.
        auto found = snapshot.targetOfFlavor.find(flavor);
        if (found == snapshot.targetOfFlavor.end())
            return kVHostBadPasteboardFlavorErr;
        return convert(found->second, data) ? kVHostPasteboardNoErr : kVHostBadPasteboardFlavorErr;
    }

    int32_t putFlavor(uint32_t index, const std::string& flavor, const std::vector<uint8_t>* data) override
    {
        if (!m_owned)
            return kVHostNotPasteboardOwnerErr;
        return m_store.put(index, flavor, data);
    }

    void setPromiseKeeper(VHostPasteboard* pasteboard, VHostPasteboardPromiseKeeper keeper, void* context) override
    {
        m_store.setPromiseKeeper(pasteboard, keeper, context);
    }

    int32_t resolvePromises() override { return m_store.resolvePromises(); }

private:
    // A foreign owner's offer. Every entry of flavors has a key in targetOfFlavor and the other
    // way round; code that removes one must remove both.
    struct Snapshot {
        uint32_t items = 0;
        std::vector<std::string> flavors;
        std::map<std::string, std::string> targetOfFlavor;
        std::vector<std::string> uris;
    };

    // What the foreign owner offers, read once per change.
    Snapshot foreignSnapshot()
    {
        std::lock_guard<std::mutex> lock(m_snapshotMutex);
        // The count is read before the conversions. If the owner changes while they run, the
        // snapshot is stored under the older count and the next call reads again.
        uint64_t count = m_changeCount.load();
        if (m_snapshotValid && m_snapshotCount == count)
            return m_snapshot;
        Snapshot snapshot;
        std::vector<uint8_t> targets;
        if (convertLocked("TARGETS", &targets)) {
            // Atoms have format 32, which Xlib delivers as longs, so each takes sizeof(Atom) bytes
            // here: on a 64-bit system 40 bytes are 5 atoms, not 10.
            size_t atoms = targets.size() / sizeof(Atom);
            for (size_t i = 0; i < atoms; ++i) {
                Atom atom;
                std::memcpy(&atom, targets.data() + i * sizeof(Atom), sizeof(Atom));
                char* name = XGetAtomName(m_reader, atom);
                if (!name)
                    continue;
                std::string target = name;
                XFree(name);
                std::string flavor = flavorForTarget(target);
                // The first target listed for a flavor wins. An owner listing UTF8_STRING and then
                // STRING gives one text flavor, read later through UTF8_STRING.
                if (flavor.empty() || snapshot.targetOfFlavor.count(flavor))
                    continue;
                snapshot.targetOfFlavor[flavor] = target;
                snapshot.flavors.push_back(flavor);
            }
        }
        // The file list is fetched now, not on demand, because the item count depends on how many
        // URIs it holds.
        auto files = snapshot.targetOfFlavor.find(kFileURLType);
        if (files != snapshot.targetOfFlavor.end()) {
            std::vector<uint8_t> list;
            if (convertLocked(files->second, &list))
                snapshot.uris = VHostPasteboardParseURIList(list);
            // A file flavor without any URI is withdrawn, or callers would be offered a flavor
            // with nothing behind it.
            if (snapshot.uris.empty()) {
                snapshot.targetOfFlavor.erase(files);
                snapshot.flavors.erase(std::find(snapshot.flavors.begin(), snapshot.flavors.end(), kFileURLType));
            }
        }
        // No flavors gives 0 items, text alone gives 1, and a list of three files gives 3.
        snapshot.items = snapshot.flavors.empty() ? 0 : uint32_t(std::max<size_t>(1, snapshot.uris.size()));
        // An empty result is cached too, so an owner that fails to answer is not asked for its
        // targets again until the change count moves or clear is called.
        m_snapshot = snapshot;
        m_snapshotCount = count;
        m_snapshotValid = true;
        return snapshot;
    }

    // Takes the lock that convertLocked relies on. foreignSnapshot already holds it and the mutex
    // is not recursive, so it must call convertLocked directly.
    bool convert(const std::string& target, std::vector<uint8_t>* data)
    {
        std::lock_guard<std::mutex> lock(m_snapshotMutex);
        return convertLocked(target, data);
    }

    // Returns true with the wanted event, or false once the deadline passes or the connection is
    // lost. Other events read along the way are discarded, which suits the reader connection
    // because nothing else consumes its queue.
    bool waitForEvent(Display* display, Window window, int type, XEvent* event,
        std::chrono::steady_clock::time_point deadline)
    {
        for (;;) {
            // Xlib's own queue is drained before polling: events already read from the socket
            // would not make it readable again, and poll would sleep although the answer is there.
            while (!m_dead && XPending(display)) {
                XNextEvent(display, event);
                if (event->type == type && event->xany.window == window)
                    return true;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline || m_dead)
                return false;
            pollfd entry { ConnectionNumber(display), POLLIN, 0 };
            // Rounding down could give a timeout of 0 and a busy loop near the deadline. With 0.4
            // ms left, the cast gives 0 and the added 1 makes poll wait 1 ms.
            int milliseconds = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
            ::poll(&entry, 1, milliseconds);
        }
    }

    // Asks the owner for the target on the reader connection, with INCR.
    bool convertLocked(const std::string& targetName, std::vector<uint8_t>* data)
    {
        // The caller must hold m_snapshotMutex, which keeps conversions one at a time; they all
        // share a single window and property.
        if (m_dead)
            return false;
        // Opened at the first foreign read and kept. A separate connection keeps the selection
        // thread, which takes every event on m_display, from swallowing the replies awaited here.
        if (!m_reader) {
            m_reader = XOpenDisplay(m_displayName.c_str());
            if (!m_reader)
                return false;
            adoptConnection(m_reader, &m_dead);
            m_readerWindow = XCreateSimpleWindow(m_reader, DefaultRootWindow(m_reader), 0, 0, 1, 1, 0, 0, 0);
            XSelectInput(m_reader, m_readerWindow, PropertyChangeMask);
            m_readerProperty = XInternAtom(m_reader, "KT_PASTEBOARD", False);
        }
        Display* display = m_reader;
        Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
        Atom target = XInternAtom(display, targetName.c_str(), False);
        Atom incr = XInternAtom(display, "INCR", False);
        // Clears anything an earlier unfinished conversion left in the property, so it cannot be
        // taken for this answer.
        XDeleteProperty(display, m_readerWindow, m_readerProperty);
        XConvertSelection(display, clipboard, target, m_readerProperty, m_readerWindow, CurrentTime);
        XFlush(display);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kConversionSeconds);
        XEvent event;
        if (!waitForEvent(display, m_readerWindow, SelectionNotify, &event,
                std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline)))
            return false;
        // This is how an owner refuses a target.
        if (event.xselection.property == None)
            return false;
        data->clear();
        Atom type = None;
        if (!readProperty(display, m_readerWindow, m_readerProperty, &type, data))
            return false;
        // Any other type means the property held the whole value. For INCR, deleting the property
        // in readProperty has already told the owner to send the first piece.
        if (type != incr)
            return true;
        // The INCR property holds a size announcement, not content, so its bytes must not end up
        // in front of the data.
        data->clear();
        for (;;) {
            XEvent change;
            bool newValue = false;
            while (!newValue) {
                if (!waitForEvent(display, m_readerWindow, PropertyNotify, &change,
                        std::chrono::time_point_cast<std::chrono::steady_clock::duration>(
                            std::chrono::steady_clock::now() + std::chrono::duration<double>(kConversionSeconds))))
                    return false;
                // Our own deletion of the property raises PropertyNotify as well, with state
                // PropertyDelete; only a new value means that a piece has arrived.
                newValue = change.xproperty.atom == m_readerProperty && change.xproperty.state == PropertyNewValue;
            }
            std::vector<uint8_t> piece;
            Atom pieceType = None;
            if (!readProperty(display, m_readerWindow, m_readerProperty, &pieceType, &piece))
                return false;
            // A piece of zero length marks the end of an INCR transfer.
            if (piece.empty())
                return true;
            if (data->size() + piece.size() > kMaxConversion)
                return false;
            data->insert(data->end(), piece.begin(), piece.end());
        }
    }

    // Reads and deletes the property (in pieces, as large properties must be).
    bool readProperty(Display* display, Window window, Atom property, Atom* type, std::vector<uint8_t>* data)
    {
        // XGetWindowProperty counts offset and length in 32-bit units whatever the format, so each
        // request covers up to 4 MiB.
        long offset = 0;
        for (;;) {
            Atom actualType = None;
            int format = 0;
            unsigned long items = 0;
            unsigned long after = 0;
            unsigned char* bytes = nullptr;
            // The delete argument is False so that the property survives until every part is read;
            // the deletion after the loop is the signal that lets an INCR owner go on.
            if (XGetWindowProperty(display, window, property, offset, 1 << 20, False, AnyPropertyType, &actualType,
                    &format, &items, &after, &bytes)
                != Success)
                return false;
            *type = actualType;
            // Format 32 arrives as longs in memory.
            size_t unit = format == 32 ? sizeof(long) : size_t(format / 8);
            size_t length = size_t(items) * unit;
            // data may already hold earlier parts of the property, so the limit applies to the
            // running total.
            if (data->size() + length > kMaxConversion) {
                XFree(bytes);
                return false;
            }
            if (bytes && length)
                data->insert(data->end(), bytes, bytes + length);
            if (bytes)
                XFree(bytes);
            if (!after || !items)
                break;
            // Converts items to 32-bit units: 4194304 items of format 8 advance the offset by
            // 4194304 * 8 / 32 = 1048576.
            offset += long(items * size_t(format) / 32);
        }
        XDeleteProperty(display, window, property);
        XFlush(display);
        return true;
    }

    // The body of the selection thread. It handles every event on m_display and, through answer,
    // also runs promise keepers.
    void run()
    {
        while (!m_stopping && !m_dead) {
            while (!m_dead && XPending(m_display)) {
                XEvent event;
                XNextEvent(m_display, &event);
                handle(event);
            }
            // The timeout does more than recheck the flags: a call on another thread, such as the
            // round trip in clear, can pull events from the socket into Xlib's queue, where poll
            // does not see them. They are then picked up by XPending within 200 ms.
            pollfd entries[2] = { { ConnectionNumber(m_display), POLLIN, 0 }, { m_wakeRead, POLLIN, 0 } };
            ::poll(entries, 2, 200);
            if (entries[1].revents & POLLIN) {
                char buffer[16];
                (void)::read(m_wakeRead, buffer, sizeof buffer);
            }
        }
    }

    void handle(const XEvent& event)
    {
        if (event.type == m_fixesEventBase + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (notify.selection == m_clipboard) {
                // Ownership is stored before the count rises, so a caller that sees the new count
                // does not combine it with the previous owner. An owner of None compares unequal
                // and so counts as foreign.
                m_owned = notify.owner == m_window;
                ++m_changeCount;
            }
            return;
        }
        switch (event.type) {
        case SelectionClear:
            if (event.xselectionclear.selection == m_clipboard)
                m_owned = false;
            break;
        case SelectionRequest:
            answer(event.xselectionrequest);
            break;
        case PropertyNotify:
            // The requestor deletes the property once it has read it, which asks for the next
            // piece. Deletions that match no transfer are ignored by continueTransfer.
            if (event.xproperty.state == PropertyDelete)
                continueTransfer(event.xproperty.window, event.xproperty.atom);
            break;
        default:
            break;
        }
    }

    // The targets this process offers and the flavor behind each.
    std::vector<std::pair<std::string, std::string>> offeredTargets()
    {
        std::vector<std::pair<std::string, std::string>> offered;
        VHostPasteboardStore::Items items = m_store.snapshot();
        for (const auto& item : items) {
            for (const auto& flavor : item) {
                for (const std::string& target : targetsForFlavor(flavor.name)) {
                    bool present = false;
                    for (const auto& [name, _] : offered)
                        present = present || name == target;
                    // Each target is listed once, and the first flavor in item order that maps to
                    // it keeps it. Two items with text still give a single UTF8_STRING entry.
                    if (!present)
                        offered.emplace_back(target, flavor.name);
                }
            }
        }
        return offered;
    }

    bool dataForTarget(const std::string& target, std::vector<uint8_t>* data)
    {
        for (const auto& [name, flavor] : offeredTargets()) {
            if (name != target)
                continue;
            if (flavor != kFileURLType)
                return m_store.flavorData(1, flavor, data) == kVHostPasteboardNoErr;
            // Every item's file URL, one a line; a promise is kept first.
            std::vector<uint8_t> first;
            (void)m_store.flavorData(1, flavor, &first);
            data->clear();
            // The count is taken after the first read, so items that a promise keeper adds while
            // it runs are included.
            uint32_t count = m_store.count();
            for (uint32_t index = 1; index <= count; ++index) {
                std::vector<uint8_t> uri;
                if (m_store.flavorData(index, flavor, &uri) != kVHostPasteboardNoErr)
                    continue;
                data->insert(data->end(), uri.begin(), uri.end());
                data->push_back('\r');
                data->push_back('\n');
            }
            return !data->empty();
        }
        return false;
    }

    // Every request gets a SelectionNotify, even a refused one, since the requestor waits for it.
    // The property field stays None, meaning refusal, until a value has been written.
    void answer(const XSelectionRequestEvent& request)
    {
        XSelectionEvent reply {};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // A requestor that names no property expects the answer in one named after the target.
        Atom property = request.property == None ? request.target : request.property;
        if (request.selection == m_clipboard && m_owned) {
            if (request.target == m_targets) {
                std::vector<Atom> atoms = { m_targets, m_timestamp };
                for (const auto& [name, _] : offeredTargets())
                    atoms.push_back(XInternAtom(m_display, name.c_str(), False));
                XChangeProperty(m_display, request.requestor, property, m_atomType, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), int(atoms.size()));
                reply.property = property;
            } else if (request.target == m_timestamp) {
                long time = long(CurrentTime);
                XChangeProperty(m_display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&time), 1);
                reply.property = property;
            } else {
                char* name = XGetAtomName(m_display, request.target);
                std::string target = name ? name : "";
                if (name)
                    XFree(name);
                std::vector<uint8_t> data;
                // NOTE: a promised flavor runs the promise keeper here, on
                // the selection thread, which waits while it runs.
                if (!target.empty() && dataForTarget(target, &data)) {
                    // Exactly 256 KiB still goes out whole; one byte more starts an INCR transfer.
                    if (data.size() <= kIncrementalChunk) {
                        XChangeProperty(m_display, request.requestor, property, request.target, 8, PropModeReplace,
                            data.data(), int(data.size()));
                    } else {
                        auto transfer = std::make_unique<Transfer>();
                        transfer->requestor = request.requestor;
                        transfer->property = property;
                        transfer->type = request.target;
                        transfer->data = std::move(data);
                        // Property events on the requestor's window are selected before the INCR
                        // marker is written, otherwise its deletion could be missed and the
                        // transfer would never start.
                        XSelectInput(m_display, request.requestor, PropertyChangeMask);
                        long size = long(transfer->data.size());
                        XChangeProperty(m_display, request.requestor, property, m_incr, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
                        m_transfers.push_back(std::move(transfer));
                    }
                    reply.property = property;
                }
            }
        }
        // Sent last, because the requestor reads the property as soon as this event arrives.
        XSendEvent(m_display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(m_display);
    }

    void continueTransfer(Window window, Atom property)
    {
        for (auto it = m_transfers.begin(); it != m_transfers.end(); ++it) {
            Transfer& transfer = **it;
            if (transfer.requestor != window || transfer.property != property)
                continue;
            // For 614400 bytes the pieces are 262144, 262144 and 90112, then 0. The empty one is
            // sent in answer to the deletion of the third.
            size_t length = std::min(kIncrementalChunk, transfer.data.size() - transfer.offset);
            XChangeProperty(m_display, window, property, transfer.type, 8, PropModeReplace,
                transfer.data.data() + transfer.offset, int(length));
            transfer.offset += length;
            XFlush(m_display);
            // The empty piece ends the transfer.
            if (!length)
                m_transfers.erase(it);
            // The loop must end here, since erase has made the iterator invalid when the transfer
            // is over.
            return;
        }
    }

    std::string m_displayName;
    Display* m_display = nullptr;
    Window m_window = 0;
    int m_fixesEventBase = 0;
    Atom m_clipboard = None;
    Atom m_targets = None;
    Atom m_incr = None;
    Atom m_timestamp = None;
    Atom m_atomType = None;
    std::thread m_thread;
    // -1 means not opened, which the destructor checks because 0 is a valid descriptor.
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    std::atomic<bool> m_stopping { false };
    std::atomic<bool> m_dead { false };
    // Written both by clear on the caller's thread and by handle on the selection thread.
    std::atomic<bool> m_owned { false };
    // Rises with each change of CLIPBOARD owner, whether the new owner is this process or another.
    std::atomic<uint64_t> m_changeCount { 0 };
    VHostPasteboardStore m_store;
    // Touched only on the selection thread, through answer and continueTransfer, so it needs no
    // lock.
    std::vector<std::unique_ptr<Transfer>> m_transfers;

    // Guards the reader connection, its window and property, and the cached snapshot. It is held
    // during a whole conversion, so a second reader, or clear, waits for a slow owner.
    std::mutex m_snapshotMutex;
    Display* m_reader = nullptr;
    Window m_readerWindow = 0;
    Atom m_readerProperty = None;
    Snapshot m_snapshot;
    uint64_t m_snapshotCount = 0;
    bool m_snapshotValid = false;
};

}

// Returns null when the display cannot be opened, lacks XFixes, or the wake pipe cannot be made.
// Dropping the back-end then runs its destructor, which releases what open had acquired.
std::shared_ptr<VHostPasteboardBackend> VHostPasteboardCreateX11Backend(const std::string& display)
{
    auto backend = std::make_shared<X11Backend>();
    if (!backend->open(display))
        return nullptr;
    return backend;
}
