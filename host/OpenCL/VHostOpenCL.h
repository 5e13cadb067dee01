#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <cstddef>
#include <cstdint>

class VHostIOSurface;

// The OpenCL calls of the screen codec. Each passes through to the platform's
// OpenCL API with the same arguments and results, unless a test made it fail
// (fake/VHostOpenCLFaults.h). Any thread, with OpenCL's own rules.

// The device that drives the main display, as the window server reports it:
// the display's model number, the virtual screen of that display and the
// device with its platform (null when no device can drive it).
struct VHostCLMainDisplayDevice {
    uint32_t modelNumber = 0;
    int32_t virtualScreen = -1;
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
};

// CL_SUCCESS with the device (which may be null), or an OpenCL error.
cl_int VHostCLGetMainDisplayDevice(VHostCLMainDisplayDevice* display);
// A context over the display's device alone.
cl_context VHostCLCreateContext(const VHostCLMainDisplayDevice& display, cl_int* error);

// A read-only or read-write 2D image of the surface's pixels with the given
// format, width and height, over the surface's memory and row pitch. The
// surface must be locked and stay locked while the image lives; the image
// keeps a reference to the surface until it is released.
cl_mem VHostCLCreateImageFromIOSurface2D(cl_context context, cl_mem_flags flags, const cl_image_format* format,
    size_t width, size_t height, VHostIOSurface* surface, cl_int* error);

cl_int VHostCLGetDeviceInfo(cl_device_id device, cl_device_info name, size_t size, void* value, size_t* sizeReturned);
cl_command_queue VHostCLCreateCommandQueue(cl_context context, cl_device_id device,
    cl_command_queue_properties properties, cl_int* error);
cl_program VHostCLCreateProgramWithSource(cl_context context, cl_uint count, const char** strings,
    const size_t* lengths, cl_int* error);
cl_int VHostCLBuildProgram(cl_program program, cl_uint deviceCount, const cl_device_id* devices, const char* options);
cl_int VHostCLGetProgramBuildInfo(cl_program program, cl_device_id device, cl_program_build_info name, size_t size,
    void* value, size_t* sizeReturned);
cl_kernel VHostCLCreateKernel(cl_program program, const char* name, cl_int* error);
cl_int VHostCLSetKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void* value);
cl_mem VHostCLCreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void* host, cl_int* error);
cl_int VHostCLEnqueueWriteBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, size_t offset, size_t size,
    const void* data, cl_uint waitCount, const cl_event* waitList, cl_event* event);
cl_int VHostCLEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint dimensions,
    const size_t* globalOffset, const size_t* globalSize, const size_t* localSize, cl_uint waitCount,
    const cl_event* waitList, cl_event* event);
cl_int VHostCLWaitForEvents(cl_uint count, const cl_event* events);
cl_int VHostCLReleaseEvent(cl_event event);
void* VHostCLEnqueueMapBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, cl_map_flags flags,
    size_t offset, size_t size, cl_uint waitCount, const cl_event* waitList, cl_event* event, cl_int* error);
cl_int VHostCLEnqueueUnmapMemObject(cl_command_queue queue, cl_mem memory, void* mapped, cl_uint waitCount,
    const cl_event* waitList, cl_event* event);
cl_int VHostCLReleaseMemObject(cl_mem memory);
cl_int VHostCLReleaseKernel(cl_kernel kernel);
cl_int VHostCLReleaseProgram(cl_program program);
cl_int VHostCLReleaseCommandQueue(cl_command_queue queue);
cl_int VHostCLReleaseContext(cl_context context);
cl_int VHostCLFinish(cl_command_queue queue);
