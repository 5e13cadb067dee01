#include "host/AppKit/VHostWorkspace.h"

#include "host/AppleEvents/VHostCommandRunner.h"

bool VHostWorkspace::openURL(const std::string& url)
{
    return !url.empty() && VHostCommandRunner::current()->openURL(url);
}
