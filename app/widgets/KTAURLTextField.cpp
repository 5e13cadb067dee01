/*
 * Gives the whole field one pointing-hand cursor rectangle and leaves out the base method, so the
 * text field's own cursors are not added.
 */
#include "app/widgets/KTAURLTextField.h"

void KTAURLTextField::resetCursorRects()
{
    addCursorRect(bounds(), NSCursor::pointingHandCursor());
}
