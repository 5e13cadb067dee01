/*
 * Turns keysyms, button states, wheel steps, text and tablet values into Core Graphics events and
 * posts them through VHostCGEventPoster. In root mode keys, mouse and text go out on the calling
 * thread through the poster's keyboard and mouse calls. Otherwise keys and text travel to the main
 * thread as tasks, while mouse events are posted where they arrive; wheel and tablet events take
 * one path in both modes. Keys posted within a batch wait in a thread-local list, which is handed
 * over before a text, shortcut or modifier-release task so that input keeps its order.
 */
#include "platform/mac/EventInjection/VSystemEventInjectionMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VMainThread.h"
#include "foundation/threads/VThread.h"
#include "host/AppKit/VHostNSEvent.h"
#include "host/CoreGraphics/VHostCGEvent.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// The keys one thread posted within its open batch: they reach the main thread
// as one task, in their order, when the batch ends or before any other task of
// the same injector is queued.
struct VPendingKeys {
    // Set by the outermost beginEventBatch. postKeyEvent compares it, so a second injector used on
    // the same thread does not put its keys into this list.
    VSystemEventInjectionMac* owner = nullptr;
    int depth = 0;
    std::vector<std::pair<int32_t, bool>> keys;
};
// Being per thread, the list needs no lock, and a batch gathers only the keys posted on the thread
// that opened it.
thread_local VPendingKeys tPendingKeys;

constexpr const char* kLogModule = "VSysEvtInjectMac";

// Indexed by key code; the value is the low 16 bits of the keysym, and 0 marks a key without one.
// A value may stand twice: 0x0010 is at 108 and at 112.
constexpr uint16_t kKeyTable[128] = {
    0x0061, 0x0073, 0x0064, 0x0066, 0x0068, 0x0067, 0x007A, 0x0078,
    0x0063, 0x0076, 0x00A4, 0x0062, 0x0071, 0x0077, 0x0065, 0x0072,
    0x0079, 0x0074, 0x0031, 0x0032, 0x0033, 0x0034, 0x0036, 0x0035,
    0x003D, 0x0039, 0x0037, 0x002D, 0x0038, 0x0030, 0x005D, 0x006F,
    0x0075, 0x005B, 0x0069, 0x0070, 0xFF0D, 0x006C, 0x006A, 0x0027,
    0x006B, 0x003B, 0x005C, 0x002C, 0x002F, 0x006E, 0x006D, 0x002E,
    0xFF09, 0x0020, 0x0060, 0xFF08, 0x0003, 0xFF1B, 0x0000, 0xFFE9,
    0xFFE1, 0xFFE5, 0xFFE7, 0xFFE3, 0x0000, 0x0000, 0x0000, 0xFFED,
    0xFFCE, 0xFFAE, 0x001D, 0xFFAA, 0x0000, 0xFFAB, 0x001C, 0xFF0B,
    0x001F, 0xFF50, 0x0000, 0xFFAF, 0xFF8D, 0x001E, 0xFFAD, 0xFFCF,
    0xFFD0, 0xFFBD, 0xFFB0, 0xFFB1, 0xFFB2, 0xFFB3, 0xFFB4, 0xFFB5,
    0xFFB6, 0xFFB7, 0x0000, 0xFFB8, 0xFFB9, 0x0000, 0x0000, 0x0000,
    0xFFC2, 0xFFC3, 0xFFC4, 0xFFC0, 0xFFC5, 0xFFC6, 0xFF24, 0xFFC8,
    0xFF25, 0xFFCA, 0xFFCD, 0xFFCB, 0x0010, 0xFFC7, 0xFF67, 0xFFC9,
    0x0010, 0xFFCC, 0xFF6A, 0xFF58, 0xFF55, 0xFFFF, 0xFFC1, 0xFF57,
    0xFFBF, 0xFF56, 0xFFBE, 0xFF51, 0xFF53, 0xFF54, 0xFF52, 0x0000,
};

// The key codes of the modifiers, in the order of the modifier state.
constexpr int32_t kModifierKeys[10] = { 57, 56, 60, 59, 62, 58, 61, 55, 54, 63 };
// Each entry belongs to the key at the same index above. The two sides of a modifier share the
// high bit and differ in a low one: key 56 gives 0x20002 and key 60 gives 0x20004, so releasing
// one while the other is held leaves 0x20000 set.
constexpr uint64_t kModifierMasks[10] = { 0x10000, 0x20002, 0x20004, 0x40001, 0x42000, 0x80020, 0x80040, 0x100008,
    0x100010, 0x800000 };

// The characters of the keys 0 to 50 of the US (ANSI) layout, without and
// with Shift; \1 where the key types none.
constexpr char kANSIPlain[] = "asdfhgzxcv\1bqweryt123465=97-80]ou[ip\1lj'k;\\,/nm.\1 `";
// Must stay as long as kANSIPlain, because typeCharacter reads both with one index, the key code:
// index 18 holds '1' there and '!' here.
constexpr char kANSIShifted[] = "ASDFHGZXCV\1BQWERYT!@#$^%+(&_*)}OU{IP\1LJ\"K:|<?NM>\1 ~";

// The two switches run one after the other, so a key can collect both flags. Key 123 lies in the
// range 115 to 126 and in 123 to 126 and gets 0x800000 | 0x200000 = 0xA00000; key 0 gets none.
uint64_t keyClassFlags(int32_t keyCode)
{
    uint64_t flags = 0;
    switch (keyCode) {
    case 130: case 144: case 145: case 160: case 64: case 79: case 80: case 90: case 96: case 97: case 98:
    case 99: case 100: case 101: case 103: case 105: case 106: case 107: case 109: case 111: case 113:
        flags |= 0x800000;
        break;
    case 71:
        flags |= 0x800000 | 0x200000;
        break;
    default:
        if (keyCode >= 115 && keyCode <= 126)
            flags |= 0x800000;
        break;
    }
    switch (keyCode) {
    case 65: case 67: case 69: case 75: case 76: case 78: case 91: case 92:
        flags |= 0x200000;
        break;
    default:
        if ((keyCode >= 81 && keyCode <= 89) || (keyCode >= 123 && keyCode <= 126))
            flags |= 0x200000;
        break;
    }
    return flags;
}

// Halves go away from zero in both directions: 2.5 becomes 3 and -2.5 becomes -3.
double roundHalfAway(double value)
{
    return std::round(value);
}

}

VSystemEventInjectionMac::VSystemEventInjectionMac()
    : m_rootMode(VHostCGEventRootMode())
    , m_doubleClickInterval(VHostNSEventDoubleClickInterval())
{
    logMessage(kLogModule, this, 2, "isLoginwindow: %d.", m_rootMode ? 1 : 0);
    logMessage(kLogModule, this, 3, "doubleclick threshold: %.3f sec.", m_doubleClickInterval);
}

VSystemEventInjectionMac::~VSystemEventInjectionMac() = default;

// Only the low 16 bits count. The switch comes before the table and overrides it: 0xFF50 stands in
// the table at 73, but the switch answers 115. The result is -1 when neither knows the keysym.
int32_t VSystemEventInjectionMac::keyCodeForKeysym(uint32_t keysym)
{
    uint32_t value = keysym & 0xFFFF;
    switch (value) {
    case 4097: return 145;
    case 4098: return 144;
    case 4099: return 160;
    case 4100: return 130;
    case 0xFF50:
    case 0xFF95: return 115;
    case 0xFF96: return 123;
    case 0xFF97: return 126;
    case 0xFF98: return 124;
    case 0xFF99: return 125;
    case 0xFF9A: return 116;
    case 0xFF9B: return 121;
    case 0xFF9C: return 119;
    case 0xFF9E: return 114;
    case 0xFF9F: return 51;
    default: break;
    }
    // Empty entries mark keys without a keysym and never match: a keysym of 0
    // would otherwise press the right Command key.
    if (value == 0)
        return -1;
    // The scan goes upwards and the first match wins, so 0x0010 yields 108 and not 112.
    for (int32_t code = 0; code < 128; ++code) {
        if (kKeyTable[code] == value)
            return code;
    }
    return -1;
}

// Reads the table directly and gives 0 outside 0 to 127. It is no exact inverse of
// keyCodeForKeysym: code 73 gives 0xFF50, which maps back to 115.
uint32_t VSystemEventInjectionMac::keysymForKeyCode(int32_t keyCode)
{
    return keyCode >= 0 && keyCode < 128 ? kKeyTable[keyCode] : 0;
}

// Codes that are not in kModifierKeys change nothing, so callers pass every key. The callers hold
// m_lock. Key 57 follows press and release like the others and does not toggle.
void VSystemEventInjectionMac::updateModifier(int32_t keyCode, bool pressed)
{
    for (int i = 0; i < kModifierCount; ++i) {
        if (kModifierKeys[i] == keyCode)
            m_modifiers[i] = pressed;
    }
}

// Combines the masks of the held modifiers: keys 56 and 55 together give 0x20002 | 0x100008 =
// 0x12000A.
uint64_t VSystemEventInjectionMac::modifierFlags() const
{
    uint64_t flags = 0;
    for (int i = 0; i < kModifierCount; ++i) {
        if (m_modifiers[i])
            flags |= kModifierMasks[i];
    }
    return flags;
}

VResult VSystemEventInjectionMac::postKeyEvent(int32_t, uint32_t keysym, bool pressed)
{
    VMutexLocker locker(m_lock);
    int32_t keyCode = keyCodeForKeysym(keysym);
    if (keyCode < 0) {
        logMessage(kLogModule, this, 2, "keySym conversion failed.");
        return kVResultFail;
    }
    if (m_rootMode) {
        // The keyboard call takes no flags, but the state must still follow the key, since
        // releaseModifiersTask and the tablet events read it.
        updateModifier(keyCode, pressed);
        int32_t error = VHostCGEventPoster::current()->postKeyboardEvent(uint16_t(keysym & 0xFFFF),
            uint16_t(keyCode), pressed);
        if (error != 0) {
            logMessage(kLogModule, this, 3, "CGPostKeyboardEvent error: %d.", error);
            return kVResultFail;
        }
        return kVResultOK;
    }
    // Within this injector's batch the key is only stored. Here and below, kVResultOK means that
    // the key was accepted, not that its event has been posted.
    if (tPendingKeys.depth > 0 && tPendingKeys.owner == this) {
        tPendingKeys.keys.emplace_back(keyCode, pressed);
        return kVResultOK;
    }
    performOnMainThread(VSelectorWithTarget::create(this, &VSystemEventInjectionMac::postKeyTask, keyCode, pressed),
        false);
    return kVResultOK;
}

void VSystemEventInjectionMac::beginEventBatch()
{
    VHostCGEventBatchBegin();
    // Only the outermost call sets the owner; nested calls just raise the depth. The host batch
    // above is opened at every level and closed at every level in endEventBatch.
    if (tPendingKeys.depth++ == 0)
        tPendingKeys.owner = this;
}

void VSystemEventInjectionMac::endEventBatch()
{
    if (tPendingKeys.depth > 0 && --tPendingKeys.depth == 0) {
        // Must come before the owner is cleared, because handOverPendingKeys does nothing unless
        // the owner is this injector.
        handOverPendingKeys();
        tPendingKeys.owner = nullptr;
    }
    VHostCGEventBatchEnd();
}

void VSystemEventInjectionMac::handOverPendingKeys()
{
    if (tPendingKeys.owner != this || tPendingKeys.keys.empty())
        return;
    std::vector<std::pair<int32_t, bool>> keys;
    // The swap empties the shared list but leaves depth and owner alone, so an open batch goes on
    // collecting. In a batch of key, text, key, the first key is queued ahead of the text and the
    // second follows at the end.
    keys.swap(tPendingKeys.keys);
    performOnMainThread(VSelectorWithTarget::create(this, &VSystemEventInjectionMac::postKeysTask, std::move(keys)),
        false);
}

void VSystemEventInjectionMac::postKeysTask(const std::vector<std::pair<int32_t, bool>>& keys)
{
    VHostCGEventBatchBegin();
    // Each key passes through postKeyTask in turn, so a modifier pressed early in the list already
    // shows in the flags of the keys after it.
    for (const auto& [keyCode, pressed] : keys)
        postKeyTask(keyCode, pressed);
    VHostCGEventBatchEnd();
}

void VSystemEventInjectionMac::postKeyTask(int32_t keyCode, bool pressed)
{
    VHostCGEvent event;
    {
        VMutexLocker locker(m_lock);
        // The state changes before the flags are read: pressing key 56 sends a key-down with
        // 0x20002, and releasing it alone sends a key-up with 0. The lock ends with this block,
        // before the event is posted.
        updateModifier(keyCode, pressed);
        event.flags = modifierFlags() | keyClassFlags(keyCode);
    }
    event.type = pressed ? kVHostCGEventKeyDown : kVHostCGEventKeyUp;
    event.keyCode = keyCode;
    event.keyDown = pressed;
    VHostCGEventPoster::current()->post(event);
}

void VSystemEventInjectionMac::countClick(int32_t type, double time, double x, double y)
{
    // A press continues the series when it has the same type as the previous one, comes within the
    // interval and lies at most 3 away on each axis. The comparison is with the previous press,
    // not the first, so a slow drift over many clicks still counts.
    bool continues = type == m_lastPressType && time - m_lastPressTime <= m_doubleClickInterval
        && std::fabs(float(x) - float(m_lastPressX)) <= 3.0f && std::fabs(float(y) - float(m_lastPressY)) <= 3.0f;
    m_clickCount = continues ? m_clickCount + 1 : 0;
    m_lastPressType = type;
    m_lastPressTime = time;
    m_lastPressX = x;
    m_lastPressY = y;
}

void VSystemEventInjectionMac::postMouse(int32_t type, int32_t button, double x, double y, double deltaX,
    double deltaY)
{
    // Drops an exact repeat of the last event; deltas are not compared. Clicks on one spot still
    // pass, because down and up have different types.
    if (type == m_lastType && x == m_lastX && y == m_lastY && button == m_lastButton)
        return;
    VHostCGEvent event;
    event.type = type;
    event.x = x;
    event.y = y;
    event.button = button;
    if (deltaX != 0 || deltaY != 0) {
        event.deltaX = deltaX;
        event.deltaY = deltaY;
    }
    // m_clickCount starts at 0, so two quick presses send 1 and then 2. Releases do not touch the
    // count and carry the same value as their press.
    event.clickState = m_clickCount + 1;
    event.userData = kInjectionMarker;
    VHostCGEventPoster::current()->post(event);
    m_lastType = type;
    m_lastX = x;
    m_lastY = y;
    m_lastButton = button;
}

VResult VSystemEventInjectionMac::postMouseEvent(uint8_t buttons, bool pause, double x, double y, double deltaX,
    double deltaY, double time)
{
    VMutexLocker locker(m_lock);
    if (m_rootMode) {
        // Bits 1 and 2 change places here: a buttons value of 4 sets states[1] and a value of 2
        // sets states[2]. The higher bits keep their index.
        bool states[8] = { bool(buttons & 1), bool(buttons & 4), bool(buttons & 2) };
        for (int i = 3; i < 8; ++i)
            states[i] = buttons & (1 << i);
        int32_t error = VHostCGEventPoster::current()->postMouseEvent(x, y, true, states);
        if (error != 0) {
            logMessage(kLogModule, this, 1, "CGPostMouseEvent() error %d.", error);
            return kVResultFail;
        }
        return kVResultOK;
    }
    bool changed = false;
    // One event goes out for each changed bit, lowest first. From buttons 1 to 4, bit 0 gives a
    // left up and then bit 2 a right down.
    for (int i = 0; i < 8; ++i) {
        uint8_t bit = uint8_t(1 << i);
        if ((buttons & bit) == (m_lastButtons & bit))
            continue;
        changed = true;
        bool down = buttons & bit;
        int32_t type;
        int32_t button = 0;
        if (i == 0) {
            type = down ? kVHostCGEventLeftMouseDown : kVHostCGEventLeftMouseUp;
        } else if (i == 2) {
            type = down ? kVHostCGEventRightMouseDown : kVHostCGEventRightMouseUp;
        } else {
            type = down ? kVHostCGEventOtherMouseDown : kVHostCGEventOtherMouseUp;
            button = i == 1 ? 2 : i;
        }
        // Must run before postMouse, which takes the click state from the count.
        if (down)
            countClick(type, time, x, y);
        postMouse(type, button, x, y, deltaX, deltaY);
    }
    // Without a button change this is a move or a drag, and the lowest held bit picks the drag
    // type. The last branch is reached only with a bit from 3 up set, so __builtin_ctz never sees
    // 0; buttons of 8 gives button 3.
    if (!changed) {
        if (!buttons)
            postMouse(kVHostCGEventMouseMoved, 0, x, y, deltaX, deltaY);
        else if (buttons & 1)
            postMouse(kVHostCGEventLeftMouseDragged, 0, x, y, deltaX, deltaY);
        else if (buttons & 2)
            postMouse(kVHostCGEventOtherMouseDragged, 2, x, y, deltaX, deltaY);
        else if (buttons & 4)
            postMouse(kVHostCGEventRightMouseDragged, 0, x, y, deltaX, deltaY);
        else
            postMouse(kVHostCGEventOtherMouseDragged, __builtin_ctz(buttons), x, y, deltaX, deltaY);
    }
    m_lastButtons = buttons;
    // m_lock is still held during the sleep, so other calls that take it wait as well.
    if (pause)
        VThread::sleep(0.01);
    return kVResultOK;
}

VResult VSystemEventInjectionMac::postScrollWheelEvent(bool, double, double, double horizontal, double vertical)
{
    VMutexLocker locker(m_lock);
    // NaN would pass through std::clamp and make the conversion to int32_t undefined, so it is
    // refused before the values are limited and rounded.
    if (!std::isfinite(horizontal) || !std::isfinite(vertical))
        return kVResultFail;
    VHostCGEvent event;
    event.type = kVHostCGEventScrollWheel;
    event.wheelAxis1 = int32_t(roundHalfAway(std::clamp(vertical, -kMaximumWheel, kMaximumWheel)));
    event.wheelAxis2 = int32_t(roundHalfAway(std::clamp(horizontal, -kMaximumWheel, kMaximumWheel)));
    event.userData = kInjectionMarker;
    // The position given by the caller is unused; the event takes the poster's current pointer
    // location.
    VHostCGEventPoster::current()->pointerLocation(&event.x, &event.y);
    VHostCGEventPoster::current()->post(event);
    return kVResultOK;
}

VResult VSystemEventInjectionMac::postText(VString* text)
{
    if (!text)
        return kVResultFail;
    VSmartPtr<VString> typed(text);
    if (text->length() > kMaximumTextUnits) {
        logMessage(kLogModule, this, 2, "text of %llu units cut to %llu.", (unsigned long long)text->length(),
            (unsigned long long)kMaximumTextUnits);
        uint64_t length = kMaximumTextUnits;
        // A surrogate pair is never split.
        VUnichar last = text->characterAtIndex(length - 1);
        // A high surrogate in the last kept place has its low half beyond the cut, so the text
        // ends one unit earlier.
        if (last >= 0xD800 && last < 0xDC00)
            --length;
        typed = VString::stringWithCFString(VCFStringView { text->UTF16Characters(), length });
    }
    if (m_rootMode) {
        VMutexLocker locker(m_lock);
        for (uint64_t i = 0; i < typed->length(); ++i)
            typeCharacter(typed->characterAtIndex(i));
        return kVResultOK;
    }
    // Keys typed earlier in an open batch must be queued ahead of the text. Root mode needs no
    // such step, since its keys never enter the list.
    handOverPendingKeys();
    performOnMainThread(VSelectorWithTarget::create(this, &VSystemEventInjectionMac::postTextTask, typed), false);
    return kVResultOK;
}

void VSystemEventInjectionMac::typeCharacter(uint16_t character)
{
    if (character == 0x2019)
        character = '\'';
    else if (character == 0x201D)
        character = '"';
    // Control characters, line breaks and tabs among them, and everything beyond ASCII are
    // skipped. The two curly quotes pass because they were replaced above. This also keeps the \1
    // fillers of the layout strings from matching.
    if (character < 32 || character > 126)
        return;
    int32_t keyCode = -1;
    bool shift = false;
    // Stops at the first hit and tests the plain string first, so the space, which is in both
    // strings at 49, is typed without Shift.
    for (int32_t code = 0; code < int32_t(sizeof(kANSIPlain) - 1) && keyCode < 0; ++code) {
        if (kANSIPlain[code] == char(character))
            keyCode = code;
        else if (kANSIShifted[code] == char(character)) {
            keyCode = code;
            shift = true;
        }
    }
    if (keyCode < 0)
        return;
    auto poster = VHostCGEventPoster::current();
    // An error is logged and the sequence goes on, so a pressed Shift is still released. 'A' gives
    // 56 down, 0 down, 0 up, 56 up.
    auto post = [&](uint16_t code, bool down) {
        int32_t error = poster->postKeyboardEvent(character, code, down);
        if (error != 0)
            logMessage(kLogModule, this, 3, "injectChar: CGPostKeyboardEvent error: %d.", error);
    };
    if (shift)
        post(56, true);
    post(uint16_t(keyCode), true);
    post(uint16_t(keyCode), false);
    if (shift)
        post(56, false);
}

void VSystemEventInjectionMac::postTextTask(VSmartPtr<VString> text)
{
    VHostCGEvent event;
    event.type = kVHostCGEventKeyDown;
    event.keyCode = 0;
    event.keyDown = true;
    // The whole text rides on a single key-down with key code 0, and no key-up follows.
    event.unicode.assign(reinterpret_cast<const char16_t*>(text->UTF16Characters()), text->length());
    VHostCGEventPoster::current()->post(event);
}

// Gives the position of the last event sent by postMouse; wheel and tablet events do not change
// it. Both pointers must be valid, as they are written without a check.
void VSystemEventInjectionMac::lastMousePosition(double* x, double* y)
{
    VMutexLocker locker(m_lock);
    *x = m_lastX;
    *y = m_lastY;
}

void VSystemEventInjectionMac::releaseModifiers()
{
    // Key-downs still waiting in a batch must be queued first, or the task would read the state
    // before they were applied and leave them held.
    handOverPendingKeys();
    performOnMainThread(VSelectorWithTarget::create(this, &VSystemEventInjectionMac::releaseModifiersTask), false);
}

void VSystemEventInjectionMac::releaseModifiersTask()
{
    // Keys 57 and 63 are not in this list and stay as they are. The Modifier values index both
    // m_modifiers and kModifierKeys, so their order must match that array.
    static constexpr Modifier kOrder[] = { kShift, kRightShift, kControl, kRightControl, kOption, kRightOption,
        kCommand, kRightCommand };
    for (Modifier modifier : kOrder) {
        bool held;
        {
            VMutexLocker locker(m_lock);
            held = m_modifiers[modifier];
        }
        // Posting the key-up through the key task clears the flag, so the next
        // key of the session carries no stale modifier.
        if (held)
            postKeyTask(kModifierKeys[modifier], false);
    }
}

VSmartPtr<VArray> VSystemEventInjectionMac::shortcutNames()
{
    return VArray::arrayWithSmartPtr(VString::stringWithUTF8String("minimize"));
}

VResult VSystemEventInjectionMac::performShortcut(VString* name)
{
    if (!name || !name->UTF8String() || std::strcmp(name->UTF8String(), "minimize") != 0)
        return kVResultFail;
    // Key 55 goes down first so that both events of key 46 carry its flag 0x100008, and it comes
    // up last so that the modifier does not stay held.
    static constexpr std::pair<int32_t, bool> kKeys[] = { { 55, true }, { 46, true }, { 46, false }, { 55, false } };
    handOverPendingKeys();
    for (const auto& key : kKeys)
        performOnMainThread(
            VSelectorWithTarget::create(this, &VSystemEventInjectionMac::postKeyTask, key.first, key.second), false);
    return kVResultOK;
}

VResult VSystemEventInjectionMac::postTabletPoint(const VSystemTabletPoint& point)
{
    uint8_t buttons = uint8_t(point.buttons & 0xFF);
    int32_t type = 0;
    // A point sends one event only, so the lowest changed bit decides its type: from 0 to 3 this
    // is a left down, and bit 1 gets no event of its own. Here bit 1 means right, unlike in
    // postMouseEvent.
    for (int i = 0; i < 8 && !type; ++i) {
        uint8_t bit = uint8_t(1 << i);
        if ((buttons & bit) == (m_lastButtons & bit))
            continue;
        bool down = buttons & bit;
        if (i == 0)
            type = down ? kVHostCGEventLeftMouseDown : kVHostCGEventLeftMouseUp;
        else if (i == 1)
            type = down ? kVHostCGEventRightMouseDown : kVHostCGEventRightMouseUp;
        else
            type = down ? kVHostCGEventOtherMouseDown : kVHostCGEventOtherMouseUp;
    }
    if (!type) {
        if (!buttons)
            type = kVHostCGEventMouseMoved;
        else if (buttons & 1)
            type = kVHostCGEventLeftMouseDragged;
        else if (buttons & 2)
            type = kVHostCGEventRightMouseDragged;
        else
            type = kVHostCGEventOtherMouseDragged;
    }
    m_lastButtons = buttons;
    // Keeps drags and releases too, not just presses; postTabletProximity repeats this type, and
    // countClick compares against it.
    if (type != kVHostCGEventMouseMoved)
        m_lastPressType = type;
    VHostCGEvent event;
    event.type = type;
    // In Core Graphics numbering these are the down and dragged types; releases and moves keep the
    // default click state.
    if (type == 1 || type == 3 || type == 6 || type == 7 || type == 25 || type == 27)
        event.clickState = 1;
    event.flags = modifierFlags();
    event.x = point.x;
    event.y = point.y;
    event.mouseSubtype = kVHostCGMouseSubtypeTabletPoint;
    // The presence bits tell which values the caller filled in. With 0x05 the absolute x and y and
    // the pressure are used, while tilt, rotation and tangential pressure are sent as 0.
    if (point.presence & 0x01) {
        event.tabletX = point.absoluteX;
        event.tabletY = point.absoluteY;
    }
    if (point.presence & 0x02)
        event.tabletZ = point.absoluteZ;
    event.tabletButtons = point.buttons;
    event.tabletPressure = point.presence & 0x04 ? point.pressure : 0;
    event.tabletTiltX = point.presence & 0x08 ? point.tiltX : 0;
    event.tabletTiltY = point.presence & 0x10 ? point.tiltY : 0;
    event.tabletRotation = point.presence & 0x20 ? point.rotation : 0;
    event.tabletTangentialPressure = point.presence & 0x40 ? point.tangentialPressure : 0;
    event.tabletDeviceID = point.deviceID;
    if (point.presence & 0x100) {
        event.tabletVendor1 = point.vendor1;
        event.tabletVendor2 = point.vendor2;
        event.tabletVendor3 = point.vendor3;
    }
    event.userData = kInjectionMarker;
    VHostCGEventPoster::current()->post(event);
    return kVResultOK;
}

VResult VSystemEventInjectionMac::postTabletProximity(const VSystemTabletProximity& proximity)
{
    VHostCGEvent event;
    event.mouseSubtype = kVHostCGMouseSubtypeTabletProximity;
    // Without bit 0x100 the vendor values of the caller are ignored and fixed ones stand in. The
    // unique ID then still separates pointer kind 2 (2001) from the others (2000).
    if (proximity.presence & 0x100) {
        event.proximityVendorID = proximity.vendorID;
        event.proximityTabletID = proximity.tabletID;
        event.proximityPointerID = proximity.pointerID;
        event.proximitySystemTabletID = proximity.systemTabletID;
        event.proximityVendorPointerType = proximity.vendorPointerType;
        event.proximitySerialNumber = proximity.vendorPointerSerialNumber;
        event.proximityUniqueID = proximity.vendorUniqueID;
    } else {
        event.proximityVendorID = 1386;
        event.proximityTabletID = 185;
        event.proximityPointerID = 0;
        event.proximitySystemTabletID = 1;
        event.proximityVendorPointerType = 0;
        event.proximitySerialNumber = 2000;
        event.proximityUniqueID = proximity.pointerKind == 2 ? 2001 : 2000;
    }
    event.tabletDeviceID = proximity.deviceID;
    event.proximityCapabilityMask = 6087;
    event.proximityPointerType = proximity.pointerKind == 2 ? 3 : 1;
    event.proximityEntering = proximity.entering;
    event.userData = kInjectionMarker;
    event.flags = modifierFlags();
    auto poster = VHostCGEventPoster::current();
    event.type = kVHostCGEventTabletProximity;
    poster->post(event);
    // The same event is posted a second time as a mouse event, still with its proximity fields and
    // now with the position. It repeats the last type kept by countClick or postTabletPoint, or is
    // a move when there is none.
    event.type = m_lastPressType ? m_lastPressType : kVHostCGEventMouseMoved;
    event.x = proximity.x;
    event.y = proximity.y;
    poster->post(event);
    return kVResultOK;
}

V_REGISTER_IMPLEMENTATION(VSystemEventInjectionMac, VSystemEventInjection, 1)
