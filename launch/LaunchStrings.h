// The launch panel's own string resources (English) and their one-"%s" formatting.
#pragma once

#include <cstdint>

#include "WideString.h"

constexpr std::uint32_t kStrDefFileError = 536;
constexpr std::uint32_t kStrKitError = 537;
constexpr std::uint32_t kStrUnknownQualifier = 540;
constexpr std::uint32_t kStrExtraParameter = 541;
constexpr std::uint32_t kStrMissingKeyword = 542;
constexpr std::uint32_t kStrInvalidKeyword = 543;
constexpr std::uint32_t kStrLanguageLoadError = 544;
constexpr std::uint32_t kStrPostsInMemory = 551;
constexpr std::uint32_t kStrModelsInMemory = 552;
constexpr std::uint32_t kStrJobFileError = 600;

// The text of a string resource; empty when there is none.
CWideString LoadLaunchString(std::uint32_t id);
// The resource with its first "%s" replaced by `argument` (the text is never
// used as a printf format).
CWideString FormatLaunchString(std::uint32_t id, const CWideString& argument);
