/*
 * Finds the device that stands for the main display, makes a context on it and wraps an
 * IOSurface's memory as an OpenCL image. A caller gets the display first, hands it to the context
 * call and makes images in that context. Having no device still counts as success at the first
 * step and is refused only when a context is asked for. The entry points ask takeFault for an
 * injected error before they call OpenCL. An image holds one reference to its surface and one
 * count in liveImages until its destructor callback runs.
 */
#include "host/IOSurface/VHostIOSurface.h"
#include "host/OpenCL/VHostOpenCL.h"
#include "host/OpenCL/VHostOpenCLPrivate.h"

#include <CL/cl_ext.h>

#include <vector>

using VHostOpenCLPrivate::takeFault;
using Faults = VHostOpenCLFaults;

namespace {

// The first device of the type on any platform.
bool firstDevice(const std::vector<cl_platform_id>& platforms, cl_device_type type, VHostCLMainDisplayDevice* display)
{
    // A platform without a device of this type answers with an error or a zero count, and the
    // search moves on. When none matches, display stays untouched, so the caller can try another
    // type.
    for (cl_platform_id platform : platforms) {
        cl_device_id device = nullptr;
        cl_uint count = 0;
        if (clGetDeviceIDs(platform, type, 1, &device, &count) == CL_SUCCESS && count > 0 && device) {
            display->platform = platform;
            display->device = device;
            return true;
        }
    }
    return false;
}

// Gives back one retain and one count; OpenCL calls it when an image is destroyed, and the failure
// path of the image call uses it directly.
void CL_CALLBACK releaseSurface(cl_mem, void* surface)
{
    static_cast<VHostIOSurface*>(surface)->release();
    --VHostOpenCLPrivate::liveImages;
}

}

cl_int VHostCLGetMainDisplayDevice(VHostCLMainDisplayDevice* display)
{
    if (!display)
        return CL_INVALID_VALUE;
    *display = VHostCLMainDisplayDevice();
    if (cl_int error = takeFault(Faults::MainDisplayDevice))
        return error;
    // The built-in display has no model number of its own; its one virtual
    // screen is driven by the first graphics processor, else by the
    // processor itself.
    display->modelNumber = 0;
    display->virtualScreen = 0;
    // Hidden devices look like a machine without any: success with a null device.
    if (VHostOpenCLPrivate::devicesHidden)
        return CL_SUCCESS;
    cl_uint count = 0;
    cl_int result = clGetPlatformIDs(0, nullptr, &count);
    // The loader reports no installed platform as an error of its own.
    if (result == CL_PLATFORM_NOT_FOUND_KHR || count == 0)
        return CL_SUCCESS;
    if (result != CL_SUCCESS)
        return result;
    std::vector<cl_platform_id> platforms(count);
    result = clGetPlatformIDs(count, platforms.data(), nullptr);
    if (result != CL_SUCCESS)
        return result;
    // Both searches may fail; the device then stays null and the result is still success.
    if (!firstDevice(platforms, CL_DEVICE_TYPE_GPU, display))
        firstDevice(platforms, CL_DEVICE_TYPE_CPU, display);
    return CL_SUCCESS;
}

cl_context VHostCLCreateContext(const VHostCLMainDisplayDevice& display, cl_int* error)
{
    if (cl_int injected = takeFault(Faults::CreateContext)) {
        if (error)
            *error = injected;
        return nullptr;
    }
    if (!display.device) {
        if (error)
            *error = CL_DEVICE_NOT_FOUND;
        return nullptr;
    }
    cl_context_properties properties[] = { CL_CONTEXT_PLATFORM, cl_context_properties(display.platform), 0 };
    return clCreateContext(properties, 1, &display.device, nullptr, nullptr, error);
}

cl_mem VHostCLCreateImageFromIOSurface2D(cl_context context, cl_mem_flags flags, const cl_image_format* format,
    size_t width, size_t height, VHostIOSurface* surface, cl_int* error)
{
    auto fail = [error](cl_int code) -> cl_mem {
        if (error)
            *error = code;
        return nullptr;
    };
    if (cl_int injected = takeFault(Faults::CreateImage))
        return fail(injected);
    if (!surface || !format)
        return fail(CL_INVALID_VALUE);
    void* base = surface->baseAddress();
    if (!base)
        return fail(CL_INVALID_HOST_PTR);
    // The image may be smaller than the surface and then covers its top left part, as the
    // surface's own row pitch is passed on below.
    if (width == 0 || height == 0 || width > surface->width() || height > surface->height()
        || surface->bytesPerElement() != 4)
        return fail(CL_INVALID_IMAGE_SIZE);
    cl_image_desc description {};
    description.image_type = CL_MEM_OBJECT_IMAGE2D;
    description.image_width = width;
    description.image_height = height;
    description.image_row_pitch = surface->bytesPerRow();
    cl_mem image = clCreateImage(context, flags | CL_MEM_USE_HOST_PTR, format, &description, base, error);
    if (!image)
        return nullptr;
    surface->retain();
    ++VHostOpenCLPrivate::liveImages;
    // From here on the callback owns the retain and the count taken above. If it cannot be
    // registered, both are undone by hand, after the image that uses the surface's memory is
    // released.
    cl_int result = clSetMemObjectDestructorCallback(image, releaseSurface, surface);
    if (result != CL_SUCCESS) {
        clReleaseMemObject(image);
        releaseSurface(nullptr, surface);
        return fail(result);
    }
    return image;
}
