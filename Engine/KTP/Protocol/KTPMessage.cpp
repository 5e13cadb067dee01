/*
 * Placeholder coders that touch neither buffer and just report failure.
 */
#include "Engine/KTP/Protocol/KTPMessage.h"

VResult KTPMessage::decode(VReadByteBuffer&) { return kVResultNotImplemented; }

VResult KTPMessage::encode(VWriteByteBuffer&) const { return kVResultNotImplemented; }
