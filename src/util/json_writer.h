// The one JSON encoder of the server. Every reply body and every message we
// build goes through here, so that all of them have the bytes Go's
// encoding/json writes, which is what our peers were written against:
// compact, object members sorted by key, "<", ">" and "&" escaped, invalid
// UTF-8 replaced, floats in their shortest round-trip form.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tunnel {

// Appends the encoding of `v` to `out`. Object members come out in ascending
// byte order of their keys, at every depth. Non-finite doubles become null.
void appendJSON(std::string& out, const boost::json::value& v);

// The encoding of `v` as a fresh string (see appendJSON).
std::string toJSON(const boost::json::value& v);

// Appends `s` as a quoted, escaped JSON string. Each byte that is not part of a
// valid UTF-8 sequence is written as \ufffd.
void appendJSONString(std::string& out, std::string_view s);

// Exactly how many bytes appendJSONString(out, s) appends, quotes included;
// lets builders of large messages reserve their buffer once.
size_t jsonStringSize(std::string_view s);

// Appends a JSON number the way appendJSON writes an integer or a double.
void appendJSONInt(std::string& out, int64_t v);
void appendJSONDouble(std::string& out, double v);

}  // namespace tunnel
