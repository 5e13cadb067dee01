#pragma once

#include <cstdint>

// A result code: 0 success, negative failure, positive success carrying a
// count or value where an operation says so. Functions that can fail return a
// VResult, and the type itself is [[nodiscard]].
class [[nodiscard]] VResult {
public:
    constexpr VResult(int32_t code = 0) : m_code(code) { }
    constexpr operator int32_t() const { return m_code; }
    constexpr int32_t code() const { return m_code; }
    constexpr bool isFailure() const { return m_code < 0; }
    constexpr bool isSuccess() const { return m_code >= 0; }

    int32_t m_code;
};

// The text of a code from the one table of shared codes; "Unknown" for others.
const char* resultCodeName(int32_t code);

// Prints the console failure line "Fail %s:%d with %d (%s)" for a negative
// code (when the console verbosity is at least 3).
void reportFailure(int32_t code, const char* file, int line);

inline bool vCheckFailed(int32_t code, const char* file, int line)
{
    if (code >= 0)
        return false;
    reportFailure(code, file, line);
    return true;
}

// The inline failure check: true (after printing the failure line with this
// file and line) when the code is negative.
#define V_FAILED(code) vCheckFailed(int32_t(code), __FILE__, __LINE__)

// Evaluates expression once; on a negative result reports it and returns it.
#define V_RETURN_IF_FAILED(expression)                                  \
    do {                                                                \
        VResult vResultOfCheck_ = (expression);                         \
        if (vCheckFailed(vResultOfCheck_.m_code, __FILE__, __LINE__))   \
            return vResultOfCheck_;                                     \
    } while (0)
