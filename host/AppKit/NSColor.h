#pragma once

#include <string>

// A colour of the headless widget tree: its components in the sRGB space
// (a grey has equal ones) and, for the system's named colours, the name.
// The system colours are fixed tables; the dynamic ones (the window
// background) follow the application's appearance at the time they are
// asked for. Any thread.
class NSColor {
public:
    static NSColor colorWithWhite(double white, double alpha);
    static NSColor colorWithRed(double red, double green, double blue, double alpha);

    // The system's colours.
    static NSColor windowBackgroundColor();
    static NSColor lightGrayColor();
    static NSColor darkGrayColor();
    static NSColor whiteColor();
    static NSColor blackColor();
    static NSColor clearColor();
    static NSColor labelColor();
    static NSColor secondaryLabelColor();
    static NSColor controlAccentColor();
    static NSColor systemRedColor();
    static NSColor tertiaryLabelColor();
    static NSColor quaternaryLabelColor();
    static NSColor controlBackgroundColor();
    static NSColor systemBlueColor();
    static NSColor systemPurpleColor();
    static NSColor blueColor();
    // The same colour with another alpha (it keeps its name).
    NSColor colorWithAlphaComponent(double alpha) const;
    // The text of enabled and disabled controls (they follow the appearance).
    static NSColor controlTextColor();
    static NSColor disabledControlTextColor();

    double redComponent() const { return m_red; }
    double greenComponent() const { return m_green; }
    double blueComponent() const { return m_blue; }
    double alphaComponent() const { return m_alpha; }
    // The white level of a grey (the mean of the components).
    double whiteComponent() const
    {
        return m_red == m_green && m_green == m_blue ? m_red : (m_red + m_green + m_blue) / 3;
    }
    // The name of a system colour ("windowBackgroundColor"), else empty.
    const std::string& name() const { return m_name; }

    bool operator==(const NSColor& other) const
    {
        return m_red == other.m_red && m_green == other.m_green && m_blue == other.m_blue
            && m_alpha == other.m_alpha && m_name == other.m_name;
    }

private:
    NSColor(double red, double green, double blue, double alpha, std::string name = std::string())
        : m_red(red)
        , m_green(green)
        , m_blue(blue)
        , m_alpha(alpha)
        , m_name(std::move(name))
    {
    }

    double m_red;
    double m_green;
    double m_blue;
    double m_alpha;
    std::string m_name;
};
