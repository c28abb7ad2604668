// Timestamps as the whole system writes them: UTC, whole seconds, fixed
// width (so text order is time order), e.g. 2025-01-31T08:05:09Z.
#pragma once

#include <chrono>
#include <string>

namespace tunnel {

std::string formatUTC(std::chrono::system_clock::time_point t);
// formatUTC(now).
std::string nowUTCText();
// Local "YYYY/MM/DD HH:MM:SS" as the logger prefixes its lines.
std::string formatLocalLogStamp(std::chrono::system_clock::time_point t);

}  // namespace tunnel
