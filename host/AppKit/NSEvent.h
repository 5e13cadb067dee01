#pragma once

#include <cstdint>
#include <string>

// A key event of the headless widget tree: the virtual key code (51 Delete,
// 117 Forward Delete, 36 Return ...), the modifier flags, whether the key
// repeats while held, and the characters it types. Tests make them as a
// keyboard would send them.
class NSEvent {
public:
    enum Type { kKeyDown = 10, kKeyUp = 11 };
    enum : uint64_t {
        kShiftKeyMask = 1 << 17,
        kControlKeyMask = 1 << 18,
        kAlternateKeyMask = 1 << 19,
        kCommandKeyMask = 1 << 20,
    };

    static NSEvent keyEvent(Type type, uint16_t keyCode, uint64_t modifierFlags = 0, bool isARepeat = false,
        std::string characters = std::string())
    {
        NSEvent event;
        event.m_type = type;
        event.m_keyCode = keyCode;
        event.m_modifierFlags = modifierFlags;
        event.m_repeat = isARepeat;
        event.m_characters = std::move(characters);
        return event;
    }

    Type type() const { return m_type; }
    uint16_t keyCode() const { return m_keyCode; }
    uint64_t modifierFlags() const { return m_modifierFlags; }
    bool isARepeat() const { return m_repeat; }
    const std::string& characters() const { return m_characters; }

    // The modifier keys held during the event being handled, as the
    // application reads them while it runs a command (tests hold them).
    static uint64_t currentModifierFlags();
    static void setCurrentModifierFlags(uint64_t flags);

private:
    Type m_type = kKeyDown;
    uint16_t m_keyCode = 0;
    uint64_t m_modifierFlags = 0;
    bool m_repeat = false;
    std::string m_characters;
};
