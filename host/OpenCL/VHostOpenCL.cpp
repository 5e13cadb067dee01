/*
 * Forwards each call to OpenCL after asking takeFault whether a test wants it to fail. Calls that
 * create, query or enqueue work return the injected error without reaching OpenCL. Waiting,
 * unmapping and releasing do the real work first and only then replace the result, so an injected
 * error leaves nothing running, mapped or held. Kernel launches also record their sizes for tests
 * to read back.
 */
#include "host/OpenCL/VHostOpenCL.h"

#include "host/OpenCL/VHostOpenCLPrivate.h"

using VHostOpenCLPrivate::takeFault;
using Faults = VHostOpenCLFaults;

namespace VHostOpenCLPrivate {
// One slot per Call value, idle while skip is -1. With skip 2, two calls pass and lower it to 0;
// the third gets the error and leaves -1, so a fault fires once. The compare-and-exchange lets
// just one of several racing threads take it.
Fault faults[VHostOpenCLFaults::CallCount];
std::atomic<bool> devicesHidden { false };
std::atomic<int64_t> liveImages { 0 };
// Entries 0 and 1 hold the global sizes, 2 and 3 the local ones. Each entry is atomic by itself,
// so a read during a launch can mix two launches.
std::atomic<size_t> lastLaunch[4];
}

namespace {

// The injected error of a call that answers an object: stored and true.
bool failed(Faults::Call call, cl_int* error)
{
    // Asking uses up the fault or one of its skips, so this may happen only once per call. An
    // injected error of 0 counts as no fault.
    cl_int injected = takeFault(call);
    if (!injected)
        return false;
    // OpenCL lets callers pass null when they do not want the error code.
    if (error)
        *error = injected;
    return true;
}

}

cl_int VHostCLGetDeviceInfo(cl_device_id device, cl_device_info name, size_t size, void* value, size_t* sizeReturned)
{
    if (cl_int error = takeFault(Faults::GetDeviceInfo))
        return error;
    return clGetDeviceInfo(device, name, size, value, sizeReturned);
}

cl_command_queue VHostCLCreateCommandQueue(cl_context context, cl_device_id device,
    cl_command_queue_properties properties, cl_int* error)
{
    if (failed(Faults::CreateCommandQueue, error))
        return nullptr;
    // Without a fault, OpenCL itself stores the result in error, including success.
    return clCreateCommandQueue(context, device, properties, error);
}

cl_program VHostCLCreateProgramWithSource(cl_context context, cl_uint count, const char** strings,
    const size_t* lengths, cl_int* error)
{
    if (failed(Faults::CreateProgramWithSource, error))
        return nullptr;
    return clCreateProgramWithSource(context, count, strings, lengths, error);
}

cl_int VHostCLBuildProgram(cl_program program, cl_uint deviceCount, const cl_device_id* devices, const char* options)
{
    if (cl_int error = takeFault(Faults::BuildProgram))
        return error;
    // With no completion callback the build is synchronous, so the build log can be queried as
    // soon as this returns.
    return clBuildProgram(program, deviceCount, devices, options, nullptr, nullptr);
}

cl_int VHostCLGetProgramBuildInfo(cl_program program, cl_device_id device, cl_program_build_info name, size_t size,
    void* value, size_t* sizeReturned)
{
    if (cl_int error = takeFault(Faults::GetProgramBuildInfo))
        return error;
    return clGetProgramBuildInfo(program, device, name, size, value, sizeReturned);
}

cl_kernel VHostCLCreateKernel(cl_program program, const char* name, cl_int* error)
{
    if (failed(Faults::CreateKernel, error))
        return nullptr;
    return clCreateKernel(program, name, error);
}

cl_int VHostCLSetKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void* value)
{
    if (cl_int error = takeFault(Faults::SetKernelArg))
        return error;
    return clSetKernelArg(kernel, index, size, value);
}

cl_mem VHostCLCreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void* host, cl_int* error)
{
    if (failed(Faults::CreateBuffer, error))
        return nullptr;
    return clCreateBuffer(context, flags, size, host, error);
}

cl_int VHostCLEnqueueWriteBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, size_t offset, size_t size,
    const void* data, cl_uint waitCount, const cl_event* waitList, cl_event* event)
{
    if (cl_int error = takeFault(Faults::EnqueueWriteBuffer))
        return error;
    // After a non-blocking write, data must stay valid and unchanged until the command has
    // completed.
    return clEnqueueWriteBuffer(queue, buffer, blocking, offset, size, data, waitCount, waitList, event);
}

cl_int VHostCLEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint dimensions,
    const size_t* globalOffset, const size_t* globalSize, const size_t* localSize, cl_uint waitCount,
    const cl_event* waitList, cl_event* event)
{
    // Recorded before the fault check, so a launch that is made to fail is still visible to the
    // test. A one-dimensional launch of 640 with no local size is stored as 640, 0, 0, 0; a third
    // dimension is not recorded.
    for (cl_uint i = 0; i < 2; ++i) {
        VHostOpenCLPrivate::lastLaunch[i] = globalSize && i < dimensions ? globalSize[i] : 0;
        VHostOpenCLPrivate::lastLaunch[2 + i] = localSize && i < dimensions ? localSize[i] : 0;
    }
    if (cl_int error = takeFault(Faults::EnqueueNDRangeKernel))
        return error;
    return clEnqueueNDRangeKernel(queue, kernel, dimensions, globalOffset, globalSize, localSize, waitCount,
        waitList, event);
}

cl_int VHostCLWaitForEvents(cl_uint count, const cl_event* events)
{
    cl_int result = clWaitForEvents(count, events);
    // A failed wait still waits, so that nothing runs on behind the caller.
    if (cl_int error = takeFault(Faults::WaitForEvents))
        return error;
    return result;
}

cl_int VHostCLReleaseEvent(cl_event event)
{
    // The reference is given up even when an error is injected, so the caller must not release the
    // event again after a failure.
    cl_int result = clReleaseEvent(event);
    if (cl_int error = takeFault(Faults::ReleaseEvent))
        return error;
    return result;
}

void* VHostCLEnqueueMapBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, cl_map_flags flags,
    size_t offset, size_t size, cl_uint waitCount, const cl_event* waitList, cl_event* event, cl_int* error)
{
    // An injected failure maps nothing, so there is nothing to unmap afterwards.
    if (failed(Faults::EnqueueMapBuffer, error))
        return nullptr;
    return clEnqueueMapBuffer(queue, buffer, blocking, flags, offset, size, waitCount, waitList, event, error);
}

cl_int VHostCLEnqueueUnmapMemObject(cl_command_queue queue, cl_mem memory, void* mapped, cl_uint waitCount,
    const cl_event* waitList, cl_event* event)
{
    // Queued before the fault check, so that an injected error does not leave the buffer mapped.
    cl_int result = clEnqueueUnmapMemObject(queue, memory, mapped, waitCount, waitList, event);
    if (cl_int error = takeFault(Faults::EnqueueUnmapMemObject))
        return error;
    return result;
}

cl_int VHostCLReleaseMemObject(cl_mem memory)
{
    // As with events, the reference is gone whatever error is reported.
    cl_int result = clReleaseMemObject(memory);
    if (cl_int error = takeFault(Faults::ReleaseMemObject))
        return error;
    return result;
}

cl_int VHostCLReleaseKernel(cl_kernel kernel)
{
    // Call has no entry for releasing kernels, programs, queues or contexts, nor for finishing a
    // queue, so these always report OpenCL's own result.
    return clReleaseKernel(kernel);
}

cl_int VHostCLReleaseProgram(cl_program program)
{
    return clReleaseProgram(program);
}

cl_int VHostCLReleaseCommandQueue(cl_command_queue queue)
{
    return clReleaseCommandQueue(queue);
}

cl_int VHostCLReleaseContext(cl_context context)
{
    return clReleaseContext(context);
}

cl_int VHostCLFinish(cl_command_queue queue)
{
    // Blocks until every command queued before it has completed.
    return clFinish(queue);
}
