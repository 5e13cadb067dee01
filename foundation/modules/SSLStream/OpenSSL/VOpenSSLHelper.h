#pragma once

#include "foundation/base/VObject.h"

// Sets the TLS library up before its first use. Every library context makes
// one helper through the class registry; the first helper alive initialises
// the library and loads its error texts. The count of live helpers is
// process-wide, under a process-wide mutex, so helpers may come and go on
// any thread.
class VOpenSSLHelper : public VObject {
    V_OBJECT(VOpenSSLHelper, VObject)
public:
    VOpenSSLHelper();
    ~VOpenSSLHelper() override;

    static int64_t liveHelpers();
};
