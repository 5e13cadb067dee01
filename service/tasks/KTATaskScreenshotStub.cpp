/*
 * Registers the screenshot stub with the class factory as a KTATask implementation.
 */
#include "service/tasks/KTATaskScreenshotStub.h"

#include "foundation/base/VClassFactory.h"

V_REGISTER_IMPLEMENTATION(KTATaskScreenshotStub, KTATask, 1)
