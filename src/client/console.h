// What moleway tells its user. Everything goes to standard error, because in
// --stdio mode standard output carries the stream itself.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tunnel::client {

// One line with the local time in front, written whole even when several
// threads report at once.
void sayLine(std::string_view text);

// Text from outside (a URL, a method, a server's message) as it may appear
// in a line for the user: control bytes, which could drive the terminal,
// become '?', and anything past `max` bytes is cut with "...".
std::string shown(std::string_view text, size_t max = 200);

template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  sayLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tunnel::client
