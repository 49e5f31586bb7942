// The result codes of the product-data-management model: 0 (or a positive
// value) for success, a negative value for a failure.
#pragma once

#include <cstdint>

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
// The general failure.
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
// A pointer argument that may not be null was.
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);

inline constexpr bool SUCCEEDED(HRESULT result) noexcept { return result >= 0; }
inline constexpr bool FAILED(HRESULT result) noexcept { return result < 0; }
