#pragma once

#include "host/AppKit/NSColor.h"
#include "host/Foundation/NSGeometry.h"

#include <string>
#include <vector>

// A cursor by its system name: "arrowCursor", "IBeamCursor",
// "pointingHandCursor".
struct NSCursor {
    std::string name;
    static NSCursor arrowCursor() { return { "arrowCursor" }; }
    static NSCursor IBeamCursor() { return { "IBeamCursor" }; }
    static NSCursor pointingHandCursor() { return { "pointingHandCursor" }; }
    bool operator==(const NSCursor& other) const { return name == other.name; }
};

// One drawing operation of a view's drawRect, as recorded: nothing is drawn
// in the headless tree; tests read what a view would paint, in order.
struct NSDrawOperation {
    enum Kind { kFillRect, kStrokeRect, kDrawText, kDrawImage, kFillRoundedRect, kStrokeRoundedRect, kStrokeLine };
    Kind kind = kFillRect;
    NSRect rect;
    NSColor color = NSColor::clearColor();
    std::string text;
    // A rounded rectangle's radii; a line's end points, and the width of a
    // stroke.
    double xRadius = 0;
    double yRadius = 0;
    NSPoint from;
    NSPoint to;
    double lineWidth = 1;
};

// The drawing context of the view being displayed: it records the
// operations into the view's display list. Main thread only.
class NSGraphicsContext {
public:
    // The context of the drawRect under way, or null outside one.
    static NSGraphicsContext* currentContext();

    void fillRect(const NSRect& rect, const NSColor& color);
    void strokeRect(const NSRect& rect, const NSColor& color);
    void drawText(const std::string& text, const NSRect& rect, const NSColor& color);
    void drawImage(const std::string& imageName, const NSRect& rect);
    void fillRoundedRect(const NSRect& rect, double xRadius, double yRadius, const NSColor& color);
    void strokeRoundedRect(const NSRect& rect, double xRadius, double yRadius, const NSColor& color);
    void strokeLine(NSPoint from, NSPoint to, const NSColor& color);

    explicit NSGraphicsContext(std::vector<NSDrawOperation>* list) : m_list(list) { }

private:
    std::vector<NSDrawOperation>* m_list;
};
