#pragma once

#include <cstdint>

// The OpenCL C source of the kernel "EncodeVectorized", built at set-up.
extern const char* const kKTPVVSOpenCLProgram;

// The OpenCL standard name of an error code ("CL_SUCCESS",
// "CL_INVALID_VALUE" ...), or "CL_UNKNOWN_ERROR_CODE".
const char* openCLErrorName(int32_t code);

// The layout of the kernel's per-tile records.
constexpr uint32_t kKTPVVSOpenCLTilesPerWorkgroup = 192;
constexpr uint32_t kKTPVVSOpenCLBytesPerTile = 390;
constexpr uint32_t kKTPVVSOpenCLQuantTableSize = 256;
