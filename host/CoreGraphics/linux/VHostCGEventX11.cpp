/*
 * Turns posted pointer, wheel and key events into XTest requests on an X display, or into a
 * pointer position held in memory when no display can be used. The factory at the end makes that
 * choice, and callers work through the common poster interface. In the X poster, pointer motion is
 * also noted in a short ledger, so that a later query can tell which position was posted here and
 * with what user data. Keys go out on an existing key code or on a borrowed spare one. One mutex
 * guards the connection and this state: the private helpers expect it held. Requests wait in
 * Xlib's buffer while a batch is open.
 */
#include "host/CoreGraphics/VHostCGEvent.h"

#include "host/base/VHostSettings.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The ledger is bounded both ways: by entries, however fast events are posted, and by age, however
// few there are.
constexpr size_t kLedgerLimit = 512;
constexpr double kLedgerSeconds = 0.5;
// Pixels of scrolling that make one click of an X wheel button.
constexpr int32_t kWheelStep = 16;

double nowSeconds()
{
    // The steady clock does not jump when the wall clock is set, so ledger ages stay right.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The keysym that a character types.
KeySym keysymForCharacter(uint32_t character)
{
    // Latin-1 characters are their own keysyms; the rest carry the Unicode flag, so U+20AC becomes
    // 0x10020AC.
    return character < 0x100 ? KeySym(character) : KeySym(0x1000000 | character);
}

// The X button of an event: by its type, other buttons by number.
unsigned buttonOf(int32_t type, int32_t button)
{
    switch (type) {
    case kVHostCGEventLeftMouseDown:
    case kVHostCGEventLeftMouseUp:
    case kVHostCGEventLeftMouseDragged:
        return 1;
    case kVHostCGEventRightMouseDown:
    case kVHostCGEventRightMouseUp:
    case kVHostCGEventRightMouseDragged:
        return 3;
    default:
        // Buttons 4 to 7 are the wheel in X, so numbers from 3 up continue at 8: number 5 gives
        // 10. A result of 0 means that no button is to be sent.
        if (button == 2)
            return 2;
        if (button >= 3 && button <= 7)
            return unsigned(8 + button - 3);
        return 0;
    }
}

// The pointer of the in-memory display: events move it, keys go nowhere.
class VHostCGEventMemory : public VHostCGEventPoster {
public:
    void post(const VHostCGEvent& event) override
    {
        // These types return before the position they carry is stored.
        if (event.type == kVHostCGEventKeyDown || event.type == kVHostCGEventKeyUp
            || event.type == kVHostCGEventScrollWheel)
            return;
        std::lock_guard<std::mutex> guard(m_lock);
        m_x = event.x;
        m_y = event.y;
    }
    int32_t postMouseEvent(double x, double y, bool, const bool*) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_x = x;
        m_y = y;
        return 0;
    }
    int32_t postKeyboardEvent(uint16_t, uint16_t, bool) override { return 0; }
    void pointerLocation(double* x, double* y) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        *x = m_x;
        *y = m_y;
    }
    bool postedRecently(double, double) override { return false; }

private:
    std::mutex m_lock;
    double m_x = 0;
    double m_y = 0;
};

// Posting through XTest on the DISPLAY screen. Keys are sent as the keysym of
// the macOS key; a keysym the keymap lacks, and every character of a text, is
// typed on a spare key code remapped for the press and restored at the end.
class VHostCGEventX11 : public VHostCGEventPoster {
    struct Spare {
        KeyCode code;
        KeySym keysym;
    };
    static constexpr size_t kSpareLimit = 32;

public:
    // Takes over the display, which the destructor closes. The spare codes are gathered just once,
    // here; the vector does not grow later, so pointers to its elements stay valid.
    explicit VHostCGEventX11(Display* display)
        : m_display(display)
    {
        int minimum = 0;
        int maximum = 0;
        XDisplayKeycodes(m_display, &minimum, &maximum);
        int perCode = 0;
        KeySym* map = XGetKeyboardMapping(m_display, KeyCode(minimum), maximum - minimum + 1, &perCode);
        // NOTE: search from the top; the low codes hold the real keys.
        for (int code = maximum; map && code >= minimum && m_spares.size() < kSpareLimit; --code) {
            bool empty = true;
            // A code counts as spare only when each of its levels is empty, so no existing key
            // loses a meaning.
            for (int i = 0; i < perCode; ++i)
                empty = empty && map[(code - minimum) * perCode + i] == NoSymbol;
            if (empty)
                m_spares.push_back({ KeyCode(code), NoSymbol });
        }
        if (map)
            XFree(map);
    }
    ~VHostCGEventX11() override
    {
        // The keymap belongs to the server and outlives this connection, so the borrowed codes
        // must be emptied before the display is closed.
        for (Spare& spare : m_spares) {
            if (spare.keysym != NoSymbol)
                remap(spare, NoSymbol);
        }
        XSync(m_display, False);
        XCloseDisplay(m_display);
    }

    void post(const VHostCGEvent& event) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        switch (event.type) {
        case kVHostCGEventKeyDown:
        case kVHostCGEventKeyUp:
            // Text carried by the event wins over its key code.
            if (!event.unicode.empty())
                typeText(event.unicode);
            else
                pressKeysym(VHostCGKeysymForMacKeyCode(event.keyCode), event.type == kVHostCGEventKeyDown);
            break;
        case kVHostCGEventScrollWheel:
            scroll(event.wheelAxis1, &m_verticalRemainder, 4, 5);
            scroll(event.wheelAxis2, &m_horizontalRemainder, 6, 7);
            break;
        // Proximity needs its own case: the default would move the pointer to the event's
        // position.
        case kVHostCGEventTabletProximity:
            break;
        default:
            mouse(event);
            break;
        }
        // Requests of one connection are handled in order: a flush, not a
        // round trip per event, and one a batch while a batch is open.
        flushUnlessBatched();
    }

    void flush() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        XFlush(m_display);
    }

    int32_t postMouseEvent(double x, double y, bool, const bool buttons[8]) override
    {
        // X buttons by index: index 1 is X button 3 and index 2 is X button 2, so the second and
        // third places are swapped against plain counting.
        static constexpr unsigned kButtons[8] = { 1, 3, 2, 8, 9, 10, 11, 12 };
        std::lock_guard<std::mutex> guard(m_lock);
        move(x, y, 0);
        for (int i = 0; i < 8; ++i) {
            // The caller gives the state of all the buttons, while XTest wants changes. Comparing
            // with the state of the last call sends one press when a button goes down and nothing
            // while it stays down.
            if (buttons[i] != m_rootButtons[i])
                XTestFakeButtonEvent(m_display, kButtons[i], buttons[i], CurrentTime);
            m_rootButtons[i] = buttons[i];
        }
        flushUnlessBatched();
        return 0;
    }

    int32_t postKeyboardEvent(uint16_t, uint16_t keyCode, bool keyDown) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        KeySym keysym = VHostCGKeysymForMacKeyCode(keyCode);
        // A key code without a keysym gives -1, and nothing is sent.
        if (!keysym)
            return -1;
        pressKeysym(keysym, keyDown);
        flushUnlessBatched();
        return 0;
    }

    void pointerLocation(double* x, double* y) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Window root = 0;
        Window child = 0;
        int rootX = 0;
        int rootY = 0;
        int windowX = 0;
        int windowY = 0;
        unsigned mask = 0;
        // The query waits for the server's reply and so sends out buffered requests first: the
        // answer includes motion posted earlier, even in an open batch.
        XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &rootX, &rootY, &windowX, &windowY,
            &mask);
        *x = rootX;
        *y = rootY;
    }

    bool postedRecently(double x, double y) override
    {
        // No lock is taken here: postedUserData takes it, and the mutex is not recursive.
        int64_t userData = 0;
        return postedUserData(x, y, &userData);
    }

    bool postedUserData(double x, double y, int64_t* userData) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        expireLedger();
        // Searched from the newest entry, so that a position posted twice yields the later user
        // data. The query is rounded just as move rounds: 10.6 matches a motion posted to 11.
        for (auto entry = m_ledger.rbegin(); entry != m_ledger.rend(); ++entry) {
            if (entry->x == int(std::lround(x)) && entry->y == int(std::lround(y))) {
                *userData = entry->userData;
                return true;
            }
        }
        return false;
    }

private:
    struct LedgerEntry {
        double time;
        int x;
        int y;
        int64_t userData;
    };

    // Called with the lock held.
    void flushUnlessBatched()
    {
        if (!VHostCGEventBatchOpen())
            XFlush(m_display);
    }

    void expireLedger()
    {
        double limit = nowSeconds() - kLedgerSeconds;
        // Entries are added in time order, so the old ones are at the front and the loop can stop
        // at the first that is young enough.
        while (!m_ledger.empty() && (m_ledger.front().time < limit || m_ledger.size() > kLedgerLimit))
            m_ledger.pop_front();
    }

    void move(double x, double y, int64_t userData)
    {
        int px = int(std::lround(x));
        int py = int(std::lround(y));
        // Screen -1 means the screen the pointer is on.
        XTestFakeMotionEvent(m_display, -1, px, py, CurrentTime);
        m_movedX = px;
        m_movedY = py;
        m_ledger.push_back({ nowSeconds(), px, py, userData });
        expireLedger();
    }

    void mouse(const VHostCGEvent& event)
    {
        bool down = event.type == kVHostCGEventLeftMouseDown || event.type == kVHostCGEventRightMouseDown
            || event.type == kVHostCGEventOtherMouseDown;
        bool up = event.type == kVHostCGEventLeftMouseUp || event.type == kVHostCGEventRightMouseUp
            || event.type == kVHostCGEventOtherMouseUp;
        // A press or release where the pointer already is needs no motion.
        if ((!down && !up) || std::lround(event.x) != m_movedX || std::lround(event.y) != m_movedY)
            move(event.x, event.y, event.userData);
        if (!down && !up)
            return;
        unsigned button = buttonOf(event.type, event.button);
        if (button)
            XTestFakeButtonEvent(m_display, button, down, CurrentTime);
    }

    void scroll(int32_t pixels, int32_t* remainder, unsigned positive, unsigned negative)
    {
        // What is left below a full step is carried to the next event, so slow scrolling still
        // adds up. With 10 left and 10 new pixels, total is 20: one click, 4 left. Division rounds
        // toward zero, so -20 gives one click the other way and leaves -4. The sum is 64 bits wide
        // and cannot overflow.
        int64_t total = int64_t(*remainder) + pixels;
        int64_t steps = total / kWheelStep;
        *remainder = int32_t(total - steps * kWheelStep);
        unsigned button = steps > 0 ? positive : negative;
        for (int64_t i = 0; i < std::llabs(steps); ++i) {
            XTestFakeButtonEvent(m_display, button, True, CurrentTime);
            XTestFakeButtonEvent(m_display, button, False, CurrentTime);
        }
    }

    void pressKeysym(KeySym keysym, bool down)
    {
        if (keysym == NoSymbol)
            return;
        // A key code of the keymap is preferred, as it needs no remapping. A release looks for a
        // spare already mapped to the keysym and never remaps one.
        if (KeyCode code = plainKeyCode(keysym)) {
            XTestFakeKeyEvent(m_display, code, down, CurrentTime);
            return;
        }
        if (Spare* spare = spareFor(keysym, down))
            XTestFakeKeyEvent(m_display, spare->code, down, CurrentTime);
    }

    // The key code whose first level is keysym, 0 when the keymap has none
    // (the keypad digits sit on a second level, behind Num Lock).
    KeyCode plainKeyCode(KeySym keysym)
    {
        auto found = m_plainCodes.find(keysym);
        if (found != m_plainCodes.end())
            return found->second;
        // Xlib may find the keysym on a shifted level: capital A usually shares the key of a.
        // Pressing that code alone would type the other character, so only a match on the first
        // level counts.
        KeyCode code = XKeysymToKeycode(m_display, keysym);
        if (code) {
            int perCode = 0;
            KeySym* map = XGetKeyboardMapping(m_display, code, 1, &perCode);
            if (!map || perCode < 1 || map[0] != keysym)
                code = 0;
            if (map)
                XFree(map);
        }
        // Misses are remembered as 0 too, which saves their round trips. When the cache is full,
        // further keysyms are looked up each time.
        if (m_plainCodes.size() < 1024)
            m_plainCodes.emplace(keysym, code);
        return code;
    }

    void typeText(const std::u16string& text)
    {
        for (size_t i = 0; i < text.size(); ++i) {
            uint32_t character = text[i];
            if (character >= 0xD800 && character < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00
                && text[i + 1] < 0xE000) {
                // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
                // second half is then skipped.
                character = 0x10000 + ((character - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            }
            Spare* spare = spareFor(keysymForCharacter(character), true);
            // With press true this happens only when the keymap had no spare codes at all, so the
            // remaining characters could not be typed either.
            if (!spare)
                return;
            XTestFakeKeyEvent(m_display, spare->code, True, CurrentTime);
            XTestFakeKeyEvent(m_display, spare->code, False, CurrentTime);
        }
    }

    // The spare key code that types keysym: one already mapped to it, else the
    // next in turn, remapped. Codes are reused in turn so that a client that
    // reads the keymap after the MappingNotify still finds the keysym of a
    // recent press; they are restored when the poster goes.
    Spare* spareFor(KeySym keysym, bool press)
    {
        for (Spare& spare : m_spares) {
            if (spare.keysym == keysym)
                return &spare;
        }
        if (m_spares.empty() || !press)
            return nullptr;
        // With 32 spares, the 33rd different keysym takes over the code of the first.
        Spare& spare = m_spares[m_nextSpare];
        m_nextSpare = (m_nextSpare + 1) % m_spares.size();
        remap(spare, keysym);
        return &spare;
    }

    void remap(Spare& spare, KeySym keysym)
    {
        // Both levels get the keysym, so that a held Shift does not change what is typed.
        KeySym syms[2] = { keysym, keysym };
        XChangeKeyboardMapping(m_display, spare.code, 2, syms, 1);
        // Waits until the server has handled the new mapping, before the caller presses the code.
        XSync(m_display, False);
        spare.keysym = keysym;
    }

    std::mutex m_lock;
    Display* m_display;
    // The last position sent by move, which mouse compares to leave out needless motion.
    long m_movedX = -1;
    long m_movedY = -1;
    std::vector<Spare> m_spares;
    std::unordered_map<KeySym, KeyCode> m_plainCodes;
    size_t m_nextSpare = 0;
    bool m_rootButtons[8] = {};
    int32_t m_verticalRemainder = 0;
    int32_t m_horizontalRemainder = 0;
    std::deque<LedgerEntry> m_ledger;
};

}

std::shared_ptr<VHostCGEventPoster> VHostCGEventPoster::createDefault()
{
    std::string name = VHostSettings::display();
    if (!name.empty()) {
        int event = 0;
        int error = 0;
        int major = 0;
        int minor = 0;
        if (Display* display = XOpenDisplay(name.c_str())) {
            // Without XTest the display is of no use here, so it is closed and the in-memory
            // poster is returned, as when no name is set or the display does not open.
            if (XTestQueryExtension(display, &event, &error, &major, &minor))
                return std::make_shared<VHostCGEventX11>(display);
            XCloseDisplay(display);
        }
    }
    return std::make_shared<VHostCGEventMemory>();
}
