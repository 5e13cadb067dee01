#pragma once

#include "host/Foundation/NSObject.h"

// The one null object; it is never destroyed.
class NSNull : public NSObject {
public:
    // Not retained for the caller.
    static NSNull* null();

private:
    NSNull() = default;
};
