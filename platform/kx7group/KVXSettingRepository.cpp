/*
 * Holds one process-wide mode character, atomic so that threads may share it.
 */
#include "KVXSettingRepository.h"

#include <atomic>

namespace {
std::atomic<char> settingsMode{'\0'};
}

void KVXSettingRepository::SetMode(char mode) noexcept { settingsMode = mode; }
char KVXSettingRepository::GetMode() noexcept { return settingsMode; }
