/*
 * Runs the OpenCL host layer against a real device and checks its fault injection. The first test
 * goes the whole way from display to context, queue, program and kernel, reads a surface through
 * an image and compares each pixel with values computed on the processor, watching the surface's
 * retain count and the live image count on the way. The second arms faults one at a time and
 * checks which call fails and that the next one works again. Faults are shared by the process, so
 * the fixture resets them after each test.
 */
#include "host/OpenCL/VHostOpenCL.h"

#include "host/IOSurface/VHostIOSurface.h"
#include "host/OpenCL/fake/VHostOpenCLFaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Packs each pixel as red, green and blue from bit 16 down and leaves alpha out. The sampler takes
// unnormalised coordinates and the nearest texel, so a work item reads exactly the pixel of its
// own global id and writes it at y * width + x.
const char* kSource = R"(
__constant sampler_t pixels = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
__kernel void readBack(__read_only image2d_t image, __global uint* out, uint width)
{
    int x = get_global_id(0), y = get_global_id(1);
    float4 c = read_imagef(image, pixels, (int2)(x, y));
    out[y * width + x] = (convert_uint(c.x * 255.0f) << 16) | (convert_uint(c.y * 255.0f) << 8)
        | convert_uint(c.z * 255.0f);
}
)";

class VHostOpenCLTest : public testing::Test {
protected:
    // The cache folder is set before the first test makes PoCL start up; the last argument
    // replaces a value already in the environment.
    static void SetUpTestSuite() { setenv("POCL_CACHE_DIR", KT_OPENCL_CACHE_DIR, 1); }
    // Runs even when an ASSERT ends a test early, so an armed fault or hidden devices cannot spill
    // into the next test.
    void TearDown() override { VHostOpenCLFaults::reset(); }
};

TEST_F(VHostOpenCLTest, MainDisplayDeviceRunsAKernelOverASurfaceWithoutCopying)
{
    VHostCLMainDisplayDevice display;
    ASSERT_EQ(VHostCLGetMainDisplayDevice(&display), CL_SUCCESS);
    ASSERT_NE(display.device, nullptr);
    EXPECT_EQ(display.virtualScreen, 0);
    cl_device_type type = 0;
    ASSERT_EQ(VHostCLGetDeviceInfo(display.device, CL_DEVICE_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
    // Either type is right, since the lookup falls back from a graphics processor to the
    // processor.
    EXPECT_TRUE(type & (CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_CPU));
    cl_int error = 0;
    cl_context context = VHostCLCreateContext(display, &error);
    ASSERT_NE(context, nullptr) << error;
    cl_command_queue queue = VHostCLCreateCommandQueue(context, display.device, 0, &error);
    ASSERT_NE(queue, nullptr);
    cl_program program = VHostCLCreateProgramWithSource(context, 1, &kSource, nullptr, &error);
    ASSERT_EQ(VHostCLBuildProgram(program, 1, &display.device, ""), CL_SUCCESS);
    cl_kernel kernel = VHostCLCreateKernel(program, "readBack", &error);
    ASSERT_NE(kernel, nullptr);

    // 13 x 5 pixels, rows padded to the surface's pitch; alpha is noise.
    VHostIOSurface* surface = VHostIOSurface::create(13, 5, 4, 0x42475241);
    ASSERT_NE(surface, nullptr);
    // The base address is there only while the surface is locked; the lock is held until the image
    // has been released.
    ASSERT_EQ(surface->lock(kVHostIOSurfaceLockReadOnly, nullptr), kVHostIOReturnSuccess);
    auto* base = static_cast<uint8_t*>(surface->baseAddress());
    std::vector<uint32_t> expected;
    for (uint32_t y = 0; y < 5; ++y) {
        for (uint32_t x = 0; x < 13; ++x) {
            // Rows start bytesPerRow apart, which may be more than the 13 * 4 = 52 bytes that the
            // pixels fill.
            uint8_t* p = base + y * surface->bytesPerRow() + x * 4;
            // The bytes lie in the order blue, green, red, alpha. Pixel (1, 0) gets 19, 248 and 1,
            // so 0x01F813 is expected. The largest values, 232, 255 and 212, fit a byte without
            // wrapping.
            p[0] = uint8_t(x * 19 + y);
            p[1] = uint8_t(255 - x * 7);
            p[2] = uint8_t(y * 50 + x);
            p[3] = uint8_t(x ^ y);
            expected.push_back(uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
        }
    }
    // Taken as a baseline, so images that are alive for another reason do not upset the checks.
    int64_t liveImages = VHostOpenCLFaults::liveImages();
    cl_image_format format { CL_BGRA, CL_UNORM_INT8 };
    cl_mem image = VHostCLCreateImageFromIOSurface2D(context, CL_MEM_READ_ONLY, &format, 13, 5, surface, &error);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_EQ(VHostOpenCLFaults::liveImages(), liveImages + 1);
    // One reference is the test's own, the other belongs to the image.
    EXPECT_EQ(surface->retainCount(), 2);
    // The image is the surface's own memory.
    void* hostPointer = nullptr;
    ASSERT_EQ(clGetMemObjectInfo(image, CL_MEM_HOST_PTR, sizeof(hostPointer), &hostPointer, nullptr), CL_SUCCESS);
    EXPECT_EQ(hostPointer, base);

    cl_mem out = VHostCLCreateBuffer(context, CL_MEM_WRITE_ONLY, 13 * 5 * 4, nullptr, &error);
    ASSERT_NE(out, nullptr);
    cl_uint width = 13;
    ASSERT_EQ(VHostCLSetKernelArg(kernel, 0, sizeof(image), &image), CL_SUCCESS);
    ASSERT_EQ(VHostCLSetKernelArg(kernel, 1, sizeof(out), &out), CL_SUCCESS);
    ASSERT_EQ(VHostCLSetKernelArg(kernel, 2, sizeof(width), &width), CL_SUCCESS);
    // One work item for each pixel, 65 in all; the runtime picks the work group size.
    size_t global[2] = { 13, 5 };
    cl_event event = nullptr;
    ASSERT_EQ(VHostCLEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, nullptr, 0, nullptr, &event),
        CL_SUCCESS);
    ASSERT_EQ(VHostCLWaitForEvents(1, &event), CL_SUCCESS);
    ASSERT_EQ(VHostCLReleaseEvent(event), CL_SUCCESS);
    // The map blocks, so the 65 results can be read as soon as it returns.
    auto* mapped = static_cast<uint32_t*>(VHostCLEnqueueMapBuffer(queue, out, CL_TRUE, CL_MAP_READ, 0, 13 * 5 * 4, 0,
        nullptr, nullptr, &error));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(mapped, mapped + 65), expected);
    ASSERT_EQ(VHostCLEnqueueUnmapMemObject(queue, out, mapped, 0, nullptr, nullptr), CL_SUCCESS);
    // The unmap is only queued; finishing the queue makes sure that no command still uses the
    // objects released below.
    ASSERT_EQ(VHostCLFinish(queue), CL_SUCCESS);

    // Destroying the image has to run the destructor callback, which is seen in both counts going
    // back to where they were.
    ASSERT_EQ(VHostCLReleaseMemObject(image), CL_SUCCESS);
    EXPECT_EQ(VHostOpenCLFaults::liveImages(), liveImages);
    EXPECT_EQ(surface->retainCount(), 1);
    // An unlocked surface has no memory to wrap.
    ASSERT_EQ(surface->unlock(kVHostIOSurfaceLockReadOnly, nullptr), kVHostIOReturnSuccess);
    // The arguments are the ones that worked before; only the missing base address can make this
    // call fail.
    EXPECT_EQ(VHostCLCreateImageFromIOSurface2D(context, CL_MEM_READ_ONLY, &format, 13, 5, surface, &error), nullptr);
    EXPECT_EQ(error, CL_INVALID_HOST_PTR);
    surface->release();
    EXPECT_EQ(VHostCLReleaseMemObject(out), CL_SUCCESS);
    EXPECT_EQ(VHostCLReleaseKernel(kernel), CL_SUCCESS);
    EXPECT_EQ(VHostCLReleaseProgram(program), CL_SUCCESS);
    EXPECT_EQ(VHostCLReleaseCommandQueue(queue), CL_SUCCESS);
    EXPECT_EQ(VHostCLReleaseContext(context), CL_SUCCESS);
}

TEST_F(VHostOpenCLTest, FaultsFailTheChosenCallAfterTheSkippedOnes)
{
    // Without a skip count the fault hits the next call and is then used up, so the second call
    // succeeds and fills display for the rest of the test.
    VHostOpenCLFaults::failCall(VHostOpenCLFaults::MainDisplayDevice, CL_OUT_OF_HOST_MEMORY);
    VHostCLMainDisplayDevice display;
    EXPECT_EQ(VHostCLGetMainDisplayDevice(&display), CL_OUT_OF_HOST_MEMORY);
    ASSERT_EQ(VHostCLGetMainDisplayDevice(&display), CL_SUCCESS);

    // Hiding stays on until it is switched off. The lookup then succeeds with a null device, and
    // it is the context call that reports the missing device.
    VHostOpenCLFaults::hideDevices(true);
    VHostCLMainDisplayDevice hidden;
    EXPECT_EQ(VHostCLGetMainDisplayDevice(&hidden), CL_SUCCESS);
    EXPECT_EQ(hidden.device, nullptr);
    cl_int error = 0;
    EXPECT_EQ(VHostCLCreateContext(hidden, &error), nullptr);
    EXPECT_EQ(error, CL_DEVICE_NOT_FOUND);
    VHostOpenCLFaults::hideDevices(false);

    char name[256];
    // A skip count of 2 lets two calls through, fails the third and is spent by the fourth.
    VHostOpenCLFaults::failCall(VHostOpenCLFaults::GetDeviceInfo, CL_INVALID_VALUE, 2);
    EXPECT_EQ(VHostCLGetDeviceInfo(display.device, CL_DEVICE_NAME, sizeof(name), name, nullptr), CL_SUCCESS);
    EXPECT_EQ(VHostCLGetDeviceInfo(display.device, CL_DEVICE_NAME, sizeof(name), name, nullptr), CL_SUCCESS);
    EXPECT_EQ(VHostCLGetDeviceInfo(display.device, CL_DEVICE_NAME, sizeof(name), name, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(VHostCLGetDeviceInfo(display.device, CL_DEVICE_NAME, sizeof(name), name, nullptr), CL_SUCCESS);

    VHostOpenCLFaults::failCall(VHostOpenCLFaults::CreateContext, CL_OUT_OF_RESOURCES);
    EXPECT_EQ(VHostCLCreateContext(display, &error), nullptr);
    EXPECT_EQ(error, CL_OUT_OF_RESOURCES);
    cl_context context = VHostCLCreateContext(display, &error);
    ASSERT_NE(context, nullptr);
    VHostOpenCLFaults::failCall(VHostOpenCLFaults::CreateBuffer, CL_MEM_OBJECT_ALLOCATION_FAILURE);
    EXPECT_EQ(VHostCLCreateBuffer(context, CL_MEM_READ_ONLY, 64, nullptr, &error), nullptr);
    EXPECT_EQ(error, CL_MEM_OBJECT_ALLOCATION_FAILURE);
    // A failed release still releases.
    cl_mem buffer = VHostCLCreateBuffer(context, CL_MEM_READ_ONLY, 64, nullptr, &error);
    ASSERT_NE(buffer, nullptr);
    VHostOpenCLFaults::failCall(VHostOpenCLFaults::ReleaseMemObject, CL_INVALID_MEM_OBJECT);
    EXPECT_EQ(VHostCLReleaseMemObject(buffer), CL_INVALID_MEM_OBJECT);
    // The context is released last, after the buffer made in it.
    EXPECT_EQ(VHostCLReleaseContext(context), CL_SUCCESS);
}

}
