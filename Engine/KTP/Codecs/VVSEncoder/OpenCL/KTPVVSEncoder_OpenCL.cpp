#include "Engine/KTP/Codecs/VVSEncoder/OpenCL/KTPVVSEncoder_OpenCL.h"

#include "Engine/KTP/Codecs/VVSEncoder/KTPVVSEncoder.h"
#include "Engine/KTP/Codecs/VVSEncoder/OpenCL/KTPVVSEncoder_OpenCLPrivate.h"
#include "foundation/base/VLogMessage.h"
#include "host/IOSurface/VHostIOSurface.h"
#include "media/apple/VMediaSampleBufferApple.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kModule = "VVSEncoder";
constexpr const char* kDeviceModule = "VVS_OpenCL";
constexpr const char* kKernelName = "EncodeVectorized";

constexpr const char* kErrorNames[] = { "CL_SUCCESS", "CL_DEVICE_NOT_FOUND", "CL_DEVICE_NOT_AVAILABLE",
    "CL_COMPILER_NOT_AVAILABLE", "CL_MEM_OBJECT_ALLOCATION_FAILURE", "CL_OUT_OF_RESOURCES", "CL_OUT_OF_HOST_MEMORY",
    "CL_PROFILING_INFO_NOT_AVAILABLE", "CL_MEM_COPY_OVERLAP", "CL_IMAGE_FORMAT_MISMATCH",
    "CL_IMAGE_FORMAT_NOT_SUPPORTED", "CL_BUILD_PROGRAM_FAILURE", "CL_MAP_FAILURE", "CL_MISALIGNED_SUB_BUFFER_OFFSET",
    "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST", "CL_COMPILE_PROGRAM_FAILURE", "CL_LINKER_NOT_AVAILABLE",
    "CL_LINK_PROGRAM_FAILURE", "CL_DEVICE_PARTITION_FAILED", "CL_KERNEL_ARG_INFO_NOT_AVAILABLE" };
constexpr const char* kInvalidNames[] = { "CL_INVALID_VALUE", "CL_INVALID_DEVICE_TYPE", "CL_INVALID_PLATFORM",
    "CL_INVALID_DEVICE", "CL_INVALID_CONTEXT", "CL_INVALID_QUEUE_PROPERTIES", "CL_INVALID_COMMAND_QUEUE",
    "CL_INVALID_HOST_PTR", "CL_INVALID_MEM_OBJECT", "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR", "CL_INVALID_IMAGE_SIZE",
    "CL_INVALID_SAMPLER", "CL_INVALID_BINARY", "CL_INVALID_BUILD_OPTIONS", "CL_INVALID_PROGRAM",
    "CL_INVALID_PROGRAM_EXECUTABLE", "CL_INVALID_KERNEL_NAME", "CL_INVALID_KERNEL_DEFINITION", "CL_INVALID_KERNEL",
    "CL_INVALID_ARG_INDEX", "CL_INVALID_ARG_VALUE", "CL_INVALID_ARG_SIZE", "CL_INVALID_KERNEL_ARGS",
    "CL_INVALID_WORK_DIMENSION", "CL_INVALID_WORK_GROUP_SIZE", "CL_INVALID_WORK_ITEM_SIZE",
    "CL_INVALID_GLOBAL_OFFSET", "CL_INVALID_EVENT_WAIT_LIST", "CL_INVALID_EVENT", "CL_INVALID_OPERATION",
    "CL_INVALID_GL_OBJECT", "CL_INVALID_BUFFER_SIZE", "CL_INVALID_MIP_LEVEL", "CL_INVALID_GLOBAL_WORK_SIZE",
    "CL_INVALID_PROPERTY", "CL_INVALID_IMAGE_DESCRIPTOR", "CL_INVALID_COMPILER_OPTIONS", "CL_INVALID_LINKER_OPTIONS",
    "CL_INVALID_DEVICE_PARTITION_COUNT" };
constexpr const char* kD3D11Names[] = { "CL_INVALID_D3D11_DEVICE", "CL_INVALID_D3D11_RESOURCE",
    "CL_INVALID_D3D11_RESOURCE_ALREADY_ACQUIRED", "CL_INVALID_D3D11_RESOURCE_NOT_ACQUIRED" };

// A failed step of the set-up: its console line, and -1.
VResult setupFailed(const char* file, int32_t line)
{
    (void)vCheckFailed(kVResultFail, file, line);
    return kVResultFail;
}
#define KT_SETUP_FAILED() setupFailed(__FILE__, __LINE__)

struct DeviceString {
    cl_device_info name;
    const char* label;
};
struct DeviceNumber {
    cl_device_info name;
    const char* label;
};

VHostIOSurface* surfaceOf(VMediaSample* sample)
{
    if (!sample)
        return nullptr;
    auto* payload = vCast<VMediaSampleBufferIOSurface>(sample->buffer().get());
    return payload ? payload->surface() : nullptr;
}

}

const char* openCLErrorName(int32_t code)
{
    if (code <= 0 && code >= -19)
        return kErrorNames[-code];
    if (code <= -30 && code >= -68)
        return kInvalidNames[-30 - code];
    if (code <= -1006 && code >= -1009)
        return kD3D11Names[-1006 - code];
    return "CL_UNKNOWN_ERROR_CODE";
}

KTPVVSEncoderOpenCLState::~KTPVVSEncoderOpenCLState()
{
    if (data)
        (void)VHostCLReleaseMemObject(data);
    if (quantTable)
        (void)VHostCLReleaseMemObject(quantTable);
    if (kernel)
        (void)VHostCLReleaseKernel(kernel);
    if (queue)
        (void)VHostCLReleaseCommandQueue(queue);
    if (program)
        (void)VHostCLReleaseProgram(program);
    if (context)
        (void)VHostCLReleaseContext(context);
}

VResult KTPVVSEncoder::initOpenCLDevice(KTPVVSEncoderOpenCLState* state)
{
    VHostCLMainDisplayDevice display;
    cl_int error = VHostCLGetMainDisplayDevice(&display);
    logMessage(kDeviceModule, this, 3, "model number: 0x%08x.", display.modelNumber);
    if (error != CL_SUCCESS) {
        logMessage(kDeviceModule, this, 1, "clGetGLContextInfoAPPLE error %s (%d).", openCLErrorName(error), error);
        return KT_SETUP_FAILED();
    }
    if (display.virtualScreen >= 0)
        logMessage(kDeviceModule, this, 3, "GL virtual screen: %d.", display.virtualScreen);
    if (!display.device) {
        logMessage(kDeviceModule, this, 1, "no suitable device.");
        return KT_SETUP_FAILED();
    }
    logMessage(kDeviceModule, this, 3, "creating context (with OpenGL context).");
    state->context = VHostCLCreateContext(display, &error);
    if (!state->context) {
        logMessage(kDeviceModule, this, 1, "clCreateContext error %s (%d).", openCLErrorName(error), error);
        return KT_SETUP_FAILED();
    }
    state->device = display.device;

    auto query = [&](cl_device_info name, size_t size, void* value) -> bool {
        size_t returned = 0;
        cl_int result = VHostCLGetDeviceInfo(state->device, name, size, value, &returned);
        if (result != CL_SUCCESS) {
            logMessage(kDeviceModule, this, 1, "clGetDeviceInfo error %d.", result);
            return false;
        }
        if (returned != size) {
            logMessage(kDeviceModule, this, 1, "value size mismatch.");
            return false;
        }
        return true;
    };
    auto queryString = [&](cl_device_info name, std::string* value) -> bool {
        size_t size = 0;
        cl_int result = VHostCLGetDeviceInfo(state->device, name, 0, nullptr, &size);
        if (result != CL_SUCCESS) {
            logMessage(kDeviceModule, this, 1, "clGetDeviceInfo error %d.", result);
            return false;
        }
        std::vector<char> text(size + 1, 0);
        if (!query(name, size, text.data()))
            return false;
        *value = text.data();
        return true;
    };
    const DeviceString strings[] = { { CL_DEVICE_NAME, "CL_DEVICE_NAME" }, { CL_DEVICE_PROFILE, "CL_DEVICE_PROFILE" },
        { CL_DEVICE_VENDOR, "CL_DEVICE_VENDOR" }, { CL_DEVICE_VERSION, "CL_DEVICE_VERSION" },
        { CL_DRIVER_VERSION, "CL_DRIVER_VERSION" }, { CL_DEVICE_EXTENSIONS, "CL_DEVICE_EXTENSIONS" } };
    for (const DeviceString& item : strings) {
        std::string value;
        if (!queryString(item.name, &value))
            return KT_SETUP_FAILED();
        logMessage(kDeviceModule, this, 3, "%s: %s", item.label, value.c_str());
        if (item.name == CL_DEVICE_NAME)
            state->deviceName = value;
    }
    const DeviceNumber numbers[] = { { CL_DEVICE_ADDRESS_BITS, "CL_DEVICE_ADDRESS_BITS" },
        { CL_DEVICE_MAX_CLOCK_FREQUENCY, "CL_DEVICE_MAX_CLOCK_FREQUENCY" },
        { CL_DEVICE_MAX_COMPUTE_UNITS, "CL_DEVICE_MAX_COMPUTE_UNITS" } };
    for (const DeviceNumber& item : numbers) {
        cl_uint value = 0;
        if (!query(item.name, sizeof(value), &value))
            return KT_SETUP_FAILED();
        logMessage(kDeviceModule, this, 3, "%s: %u", item.label, value);
    }
    cl_ulong allocation = 0;
    if (!query(CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof(allocation), &allocation))
        return KT_SETUP_FAILED();
    logMessage(kDeviceModule, this, 3, "%s: %lu", "CL_DEVICE_MAX_MEM_ALLOC_SIZE", (unsigned long)allocation);
    cl_bool little = CL_FALSE;
    if (!query(CL_DEVICE_ENDIAN_LITTLE, sizeof(little), &little))
        return KT_SETUP_FAILED();
    logMessage(kDeviceModule, this, 3, "%s: %s", "CL_DEVICE_ENDIAN_LITTLE", little ? "TRUE" : "FALSE");
    const DeviceNumber alignments[] = { { CL_DEVICE_MEM_BASE_ADDR_ALIGN, "CL_DEVICE_MEM_BASE_ADDR_ALIGN" },
        { CL_DEVICE_MIN_DATA_TYPE_ALIGN_SIZE, "CL_DEVICE_MIN_DATA_TYPE_ALIGN_SIZE" } };
    for (const DeviceNumber& item : alignments) {
        cl_uint value = 0;
        if (!query(item.name, sizeof(value), &value))
            return KT_SETUP_FAILED();
        logMessage(kDeviceModule, this, 3, "%s: %u", item.label, value);
    }
    return kVResultOK;
}

VResult KTPVVSEncoder::initOpenCL()
{
    logMessage(kModule, this, 3, "initializing OpenCL.");
    auto state = std::make_unique<KTPVVSEncoderOpenCLState>();
    if (V_FAILED(initOpenCLDevice(state.get())))
        return kVResultFail;

    cl_int error = CL_SUCCESS;
    logMessage(kModule, this, 3, "creating command queue.");
    state->queue = VHostCLCreateCommandQueue(state->context, state->device, 0, &error);
    if (!state->queue) {
        logMessage(kModule, this, 1, "clCreateCommandQueue error %s (%d).", openCLErrorName(error), error);
        return KT_SETUP_FAILED();
    }

    logMessage(kModule, this, 3, "creating program with source.");
    logMessage(kModule, this, 3, "loading hardcoded program.");
    const char* source = kKTPVVSOpenCLProgram;
    size_t length = strlen(source);
    state->program = VHostCLCreateProgramWithSource(state->context, 1, &source, &length, &error);
    if (!state->program) {
        logMessage(kModule, this, 1, "clCreateProgramWithSource error %s (%d).", openCLErrorName(error), error);
        return KT_SETUP_FAILED();
    }

    const char* options = "";
    logMessage(kModule, this, 3, "building program with options:");
    logMessage(kModule, this, 3, "%s", options);
    cl_int built = VHostCLBuildProgram(state->program, 1, &state->device, options);
    if (built != CL_SUCCESS)
        logMessage(kModule, this, 1, "clBuildProgram error %s (%d).", openCLErrorName(built), built);
    logMessage(kModule, this, 3, "retrieving build log size.");
    size_t logSize = 0;
    error = VHostCLGetProgramBuildInfo(state->program, state->device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize);
    if (error != CL_SUCCESS) {
        logMessage(kModule, this, 1, "clGetProgramBuildInfo error %s (%d).", openCLErrorName(error), error);
        return KT_SETUP_FAILED();
    }
    logMessage(kModule, this, 3, "retrieving build log with size: %d.", int32_t(logSize));
    std::vector<char> buildLog(logSize + 1, 0);
    error = VHostCLGetProgramBuildInfo(state->program, state->device, CL_PROGRAM_BUILD_LOG, logSize, buildLog.data(),
        nullptr);
    if (error != CL_SUCCESS) {
        logMessage(kModule, this, 1, "clGetProgramBuildInfo error %s (%d).", openCLErrorName(error), error);
        return KT_SETUP_FAILED();
    }
    logMessage(kModule, this, 3, "build log: %s", buildLog.data());
    if (built != CL_SUCCESS)
        return KT_SETUP_FAILED();
    logMessage(kModule, this, 3, "build succeeded.");

    logMessage(kModule, this, 3, "creating kernel: [%s].", kKernelName);
    state->kernel = VHostCLCreateKernel(state->program, kKernelName, &error);
    if (!state->kernel) {
        logMessage(kModule, this, 1, "clCreateKernel error %s (%d).", openCLErrorName(error), error);
        return KT_SETUP_FAILED();
    }
    cl_uint tilesPerWorkgroup = kKTPVVSOpenCLTilesPerWorkgroup;
    logMessage(kModule, this, 3, "setting kernel arg 0 (tilesPerWorkgroup = %d).", int32_t(tilesPerWorkgroup));
    error = VHostCLSetKernelArg(state->kernel, 0, sizeof(tilesPerWorkgroup), &tilesPerWorkgroup);
    if (error != CL_SUCCESS) {
        logMessage(kModule, this, 1, "clSetKernelArg error %d.", error);
        return KT_SETUP_FAILED();
    }
    cl_uint bytesPerTile = kKTPVVSOpenCLBytesPerTile;
    logMessage(kModule, this, 3, "setting kernel arg 1 (dataBytesPerTile = %d).", int32_t(bytesPerTile));
    error = VHostCLSetKernelArg(state->kernel, 1, sizeof(bytesPerTile), &bytesPerTile);
    if (error != CL_SUCCESS) {
        logMessage(kModule, this, 1, "clSetKernelArg error %d.", error);
        return KT_SETUP_FAILED();
    }

    state->dataSize = size_t(m_columns) * size_t(m_rows) * kKTPVVSOpenCLBytesPerTile;
    logMessage(kModule, this, 3, "creating buffer object: data, size: %d.", int32_t(state->dataSize));
    state->data = VHostCLCreateBuffer(state->context, CL_MEM_WRITE_ONLY, state->dataSize, nullptr, &error);
    if (!state->data) {
        logMessage(kModule, this, 1, "clCreateBuffer error %s (%d).", openCLErrorName(error), error);
        return KT_SETUP_FAILED();
    }
    logMessage(kModule, this, 3, "creating buffer object: quantTable, size: %d.", int32_t(kKTPVVSOpenCLQuantTableSize));
    state->quantTable
        = VHostCLCreateBuffer(state->context, CL_MEM_READ_ONLY, kKTPVVSOpenCLQuantTableSize, nullptr, &error);
    if (!state->quantTable) {
        logMessage(kModule, this, 1, "clCreateBuffer error %s (%d).", openCLErrorName(error), error);
        return KT_SETUP_FAILED();
    }
    m_openCL = std::move(state);
    m_openCLActive = true;
    return kVResultOK;
}

std::string KTPVVSEncoder::openCLDeviceName() const
{
    return m_openCL ? m_openCL->deviceName : std::string();
}

VResult KTPVVSEncoder::writeQuantTable(const uint16_t* luminance, const uint16_t* chrominance)
{
    logMessage(kModule, this, 3, "creating host buffer: quantTable.");
    uint32_t table[64];
    for (int32_t i = 0; i < 64; ++i)
        table[i] = uint32_t(luminance[i]) << 16 | chrominance[i];
    cl_int error = VHostCLEnqueueWriteBuffer(m_openCL->queue, m_openCL->quantTable, CL_TRUE, 0, sizeof(table), table,
        0, nullptr, nullptr);
    if (error != CL_SUCCESS) {
        logMessage(kModule, this, 1, "clEnqueueWriteBuffer error %s (%d).", openCLErrorName(error), error);
        V_FAILED(kVResultFail);
        return kVResultFail;
    }
    return kVResultOK;
}

VResult KTPVVSEncoder::encodeWithOpenCL(VMediaSample* sample, int64_t x0, int64_t y0, int64_t width, int64_t height)
{
    if (!m_openCL || !sample || !sample->type())
        return kVResultFail;
    // The box starts on a tile and is clipped to the frame.
    if (x0 < 0 || y0 < 0 || x0 % 8 || y0 % 8 || x0 >= m_width || y0 >= m_height || width <= 0 || height <= 0) {
        V_FAILED(kVResultInvalidArguments);
        return kVResultInvalidArguments;
    }
    width = std::min(width, m_width - x0);
    height = std::min(height, m_height - y0);

    VHostIOSurface* surface = surfaceOf(sample);
    if (!surface) {
        logMessage(kModule, this, 1, "no IOSurface in sample.");
        V_FAILED(kVResultFail);
        return kVResultFail;
    }
    // The payload keeps its surface locked from here until it is destroyed.
    V_RETURN_IF_FAILED(vCast<VMediaSampleBufferIOSurface>(sample->buffer().get())->lock());
    VHostIOSurface* lastSurface = nullptr;
    if (m_previousSample && !m_invalidate) {
        lastSurface = surfaceOf(m_previousSample.get());
        if (lastSurface
            && V_FAILED(vCast<VMediaSampleBufferIOSurface>(m_previousSample->buffer().get())->lock()))
            lastSurface = nullptr;
    }
    cl_uint checkLastImage = lastSurface ? 1 : 0;

    const cl_image_format format { CL_BGRA, CL_UNORM_INT8 };
    size_t imageWidth = size_t(sample->type()->int64ForProperty(kVMediaTypeWidth));
    size_t imageHeight = size_t(sample->type()->int64ForProperty(kVMediaTypeHeight));
    cl_int error = CL_SUCCESS;
    cl_mem image = nullptr, lastImage = nullptr;
    void* mapped = nullptr;
    VResult result = kVResultFail;
    auto fail = [&](int32_t line) {
        (void)vCheckFailed(kVResultFail, __FILE__, line);
        result = kVResultFail;
    };
    do {
        image = VHostCLCreateImageFromIOSurface2D(m_openCL->context, CL_MEM_READ_ONLY, &format, imageWidth,
            imageHeight, surface, &error);
        if (image && lastSurface) {
            lastImage = VHostCLCreateImageFromIOSurface2D(m_openCL->context, CL_MEM_READ_ONLY, &format, imageWidth,
                imageHeight, lastSurface, &error);
        }
        if (!image || (lastSurface && !lastImage)) {
            logMessage(kModule, this, 1, "clCreateImageFromIOSurface2DAPPLE error %s (%d).", openCLErrorName(error),
                error);
            fail(__LINE__);
            break;
        }
        cl_mem previous = lastImage ? lastImage : image;
        cl_uint box[4] = { cl_uint(x0), cl_uint(y0), cl_uint(width), cl_uint(height) };
        struct Argument {
            size_t size;
            const void* value;
        } arguments[] = { { sizeof(cl_mem), &m_openCL->data }, { sizeof(cl_mem), &image },
            { sizeof(cl_mem), &previous }, { sizeof(cl_uint), &checkLastImage }, { sizeof(cl_uint), &box[0] },
            { sizeof(cl_uint), &box[1] }, { sizeof(cl_uint), &box[2] }, { sizeof(cl_uint), &box[3] },
            { sizeof(cl_mem), &m_openCL->quantTable } };
        bool argumentsSet = true;
        for (cl_uint i = 0; i < 9 && argumentsSet; ++i) {
            error = VHostCLSetKernelArg(m_openCL->kernel, i + 2, arguments[i].size, arguments[i].value);
            if (error != CL_SUCCESS) {
                logMessage(kModule, this, 1, "clSetKernelArg(%d) error %s (%d).", int32_t(i + 2),
                    openCLErrorName(error), error);
                argumentsSet = false;
            }
        }
        if (!argumentsSet) {
            fail(__LINE__);
            break;
        }

        size_t tilesW = size_t((width + 7) >> 3), tilesH = size_t((height + 7) >> 3);
        size_t global[2] = { tilesW * tilesH / kKTPVVSOpenCLTilesPerWorkgroup + 1, 64 };
        size_t local[2] = { 1, 64 };
        cl_event event = nullptr;
        error = VHostCLEnqueueNDRangeKernel(m_openCL->queue, m_openCL->kernel, 2, nullptr, global, local, 0, nullptr,
            &event);
        if (error != CL_SUCCESS) {
            logMessage(kModule, this, 1, "clEnqueueNDRangeKernel error %s (%d).", openCLErrorName(error), error);
            fail(__LINE__);
            break;
        }
        error = VHostCLWaitForEvents(1, &event);
        cl_int released = VHostCLReleaseEvent(event);
        if (error != CL_SUCCESS) {
            logMessage(kModule, this, 1, "clWaitForEvents error %d.", error);
            fail(__LINE__);
            break;
        }
        if (released != CL_SUCCESS) {
            logMessage(kModule, this, 1, "clReleaseEvent error %d.", released);
            fail(__LINE__);
            break;
        }

        mapped = VHostCLEnqueueMapBuffer(m_openCL->queue, m_openCL->data, CL_TRUE, CL_MAP_READ, 0,
            m_openCL->dataSize, 0, nullptr, nullptr, &error);
        if (!mapped) {
            logMessage(kModule, this, 1, "clEnqueueMapBuffer error %s (%d).", openCLErrorName(error), error);
            fail(__LINE__);
            break;
        }
        result = readTileRecords(static_cast<const uint8_t*>(mapped), int32_t(x0 / 8), int32_t(y0 / 8), int32_t(tilesW),
            int32_t(tilesH));
    } while (false);

    if (mapped) {
        error = VHostCLEnqueueUnmapMemObject(m_openCL->queue, m_openCL->data, mapped, 0, nullptr, nullptr);
        if (error == CL_SUCCESS)
            error = VHostCLFinish(m_openCL->queue);
        if (error != CL_SUCCESS) {
            logMessage(kModule, this, 1, "clEnqueueUnmapMemObject error %s (%d).", openCLErrorName(error), error);
            fail(__LINE__);
        }
    }
    for (cl_mem object : { image, lastImage }) {
        if (!object)
            continue;
        error = VHostCLReleaseMemObject(object);
        if (error != CL_SUCCESS) {
            logMessage(kModule, this, 1, "clReleaseMemObject error %s (%d).", openCLErrorName(error), error);
            fail(__LINE__);
        }
    }
    return result;
}

VResult KTPVVSEncoder::readTileRecords(const uint8_t* records, int32_t left, int32_t top, int32_t tilesW,
    int32_t tilesH)
{
    if (left < 0 || top < 0 || tilesW < 0 || tilesH < 0 || left + tilesW > m_columns || top + tilesH > m_rows)
        return kVResultInvalidArguments;
    for (int32_t y = 0; y < tilesH; ++y) {
        for (int32_t x = 0; x < tilesW; ++x) {
            const uint8_t* record = records + (size_t(y) * size_t(tilesW) + size_t(x)) * kKTPVVSOpenCLBytesPerTile;
            int32_t column = left + x, row = top + y;
            Tile& tile = m_tiles[size_t(row) * m_columns + column];
            tile.dirty = 0;
            uint8_t type = record[0];
            switch (type) {
            case kTileSkip:
                continue;
            case kTileFillBlack:
            case kTileFillWhite:
                break;
            case kTileFillColor:
                memcpy(tile.payload.bytes, record + 1, 3);
                break;
            case kTileBitmaskBW:
                memcpy(tile.payload.bytes, record + 1, 8);
                break;
            case kTileBitmaskColor:
                memcpy(tile.payload.bytes, record + 1, 14);
                break;
            case kTileJpeg:
                tile.sent = 0;
                for (int32_t i = 0; i < 192; ++i)
                    tile.payload.coefficients[i] = int16_t(uint16_t(record[2 + 2 * i] | record[3 + 2 * i] << 8));
                tile.hash = uint32_t(record[386]) | uint32_t(record[387]) << 8 | uint32_t(record[388]) << 16
                    | uint32_t(record[389]) << 24;
                break;
            default:
                logMessage(kModule, this, 1, "assert: @%d:%d, unknown OpenCL tileType: %d.", column, row, type);
                V_FAILED(kVResultFail);
                return kVResultFail;
            }
            tile.type = type;
            tile.classifiedInFrame = m_frameCounter;
            tile.upToDate = 0;
        }
    }
    return kVResultOK;
}
