// Standard base64 (RFC 4648 alphabet, "=" padding), the encoding of every
// body and payload carried inside control messages. Decoding accepts exactly
// what a Go peer's base64.StdEncoding accepts, and on bad input keeps what was
// decoded before the fault, because relayed bodies use whatever part decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tunnel {

// Length of the padded encoding of `n` bytes.
size_t base64EncodedSize(size_t n);

// Padded encoding of `in`.
std::string base64Encode(std::string_view in);

// Appends the padded encoding of `in` to `out`, writing straight into `out`'s
// buffer (grown once) without a temporary string.
void base64EncodeAppend(std::string& out, std::string_view in);

// Replaces `out` with the bytes encoded in `in`. '\r' and '\n' anywhere in the
// input are ignored. Returns false on malformed input (a character outside
// the alphabet, missing or misplaced padding, data after the padding); `out`
// then holds every complete 4-character group decoded before the fault, and
// also the group that ends with the padding when only trailing data is wrong.
bool base64Decode(std::string_view in, std::string& out);

}  // namespace tunnel
