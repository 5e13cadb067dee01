#pragma once

#include "host/AppKit/NSView.h"

// A text field that reads as a link: the pointing-hand cursor over its whole
// bounds, instead of the text field's own cursors. Main thread only.
class KTAURLTextField : public NSTextField {
public:
    using NSTextField::NSTextField;

    void resetCursorRects() override;
};
