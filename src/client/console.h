// What moleway tells its user. Everything goes to standard error, because in
// --stdio mode standard output carries the stream itself.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tunnel::client {

// One line with the local time in front, written whole even when several
// threads report at once.
void sayLine(std::string_view text);

template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  sayLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tunnel::client
