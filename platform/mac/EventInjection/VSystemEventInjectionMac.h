#pragma once

#include "platform/mac/EventInjection/VSystemEventInjection.h"

#include <cstdint>
#include <utility>
#include <vector>

// The injector of the login session of the agent application. In a user
// session it builds events and posts them at the session event tap: mouse,
// wheel and tablet events on the caller's thread under the object's lock,
// keys, text, the shortcut and the release of modifiers by tasks queued on
// the main thread in the order queued; within an event batch the keys of the
// burst go as one task and the window server gets one write. As root (the
// login window) it uses the older posting calls and types text key by key.
// Mouse, wheel and tablet events carry the injection marker in their user-data
// field.
class VSystemEventInjectionMac : public VSystemEventInjection, public MSystemEventShortcuts {
    V_OBJECT(VSystemEventInjectionMac, VSystemEventInjection, MSystemEventShortcuts)
public:
    // The marker of every mouse, wheel and tablet event the injector makes.
    static constexpr int64_t kInjectionMarker = 0x4B54494E4A454354;
    // The most UTF-16 units of one text that are typed.
    static constexpr uint64_t kMaximumTextUnits = 4096;
    static constexpr double kMaximumWheel = 32767;

    VSystemEventInjectionMac();
    ~VSystemEventInjectionMac() override;

    VResult postMouseEvent(uint8_t buttons, bool pause, double x, double y, double deltaX, double deltaY,
        double time) override;
    VResult postScrollWheelEvent(bool flag, double x, double y, double horizontal, double vertical) override;
    VResult postKeyEvent(int32_t unused, uint32_t keysym, bool pressed) override;
    VResult postText(VString* text) override;
    void lastMousePosition(double* x, double* y) override;
    void releaseModifiers() override;
    VSmartPtr<VArray> shortcutNames() override;
    VResult performShortcut(VString* name) override;
    VResult postTabletPoint(const VSystemTabletPoint& point) override;
    VResult postTabletProximity(const VSystemTabletProximity& proximity) override;
    void beginEventBatch() override;
    void endEventBatch() override;

    // The key code of a keysym (its low 16 bits), -1 when there is none.
    static int32_t keyCodeForKeysym(uint32_t keysym);
    // The keysym of a key code, 0 when it has none or is above 127.
    static uint32_t keysymForKeyCode(int32_t keyCode);

    // For the main-thread tasks.
    void postKeyTask(int32_t keyCode, bool pressed);
    void postKeysTask(const std::vector<std::pair<int32_t, bool>>& keys);
    void postTextTask(VSmartPtr<VString> text);
    void releaseModifiersTask();

private:
    enum Modifier { kCapsLock, kShift, kRightShift, kControl, kRightControl, kOption, kRightOption, kCommand,
        kRightCommand, kFunction, kModifierCount };

    void updateModifier(int32_t keyCode, bool pressed);
    uint64_t modifierFlags() const;
    void postMouse(int32_t type, int32_t button, double x, double y, double deltaX, double deltaY);
    void countClick(int32_t type, double time, double x, double y);
    void typeCharacter(uint16_t character);
    // Queues the keys of this thread's open batch before another main-thread
    // task, so that the tasks keep the order of the viewer's events.
    void handOverPendingKeys();

    bool m_rootMode;
    bool m_modifiers[kModifierCount] = {};
    uint8_t m_lastButtons = 0;
    double m_lastX = -1;
    double m_lastY = -1;
    int32_t m_lastType = 0;
    int32_t m_lastButton = 0;
    int32_t m_lastPressType = 0;
    double m_lastPressTime = 0;
    double m_lastPressX = -1000;
    double m_lastPressY = -1000;
    double m_doubleClickInterval;
    int32_t m_clickCount = 0;
};
