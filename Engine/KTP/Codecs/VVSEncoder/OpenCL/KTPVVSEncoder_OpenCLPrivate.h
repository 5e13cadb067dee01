#pragma once

#include "host/OpenCL/VHostOpenCL.h"

#include <string>

// The OpenCL objects of one encoder: null until set up, released with it.
struct KTPVVSEncoderOpenCLState {
    cl_context context = nullptr;
    cl_device_id device = nullptr;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;
    cl_kernel kernel = nullptr;
    cl_mem data = nullptr;
    cl_mem quantTable = nullptr;
    size_t dataSize = 0;
    std::string deviceName;

    ~KTPVVSEncoderOpenCLState();
};
