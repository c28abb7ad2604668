#include "wire/stream_notices.h"

#include "wire/flow_messages.h"
#include "wire/wire_format.h"

namespace tunnel::wire {
namespace {

// Reads the text front to back; any step that does not match leaves it
// failed, and every later step then fails too.
class Reader {
public:
  explicit Reader(std::string_view text) : rest_(text) {}

  bool ok() const { return ok_; }

  Reader& literal(std::string_view expected) {
    if (ok_ && rest_.starts_with(expected)) {
      rest_.remove_prefix(expected.size());
    } else {
      ok_ = false;
    }
    return *this;
  }

  // The contents of a string without escapes. A control character or a
  // backslash leaves it to the general parser, which rejects the one and
  // decodes the other.
  Reader& text(std::string_view& out) {
    if (!ok_ || rest_.empty() || rest_.front() != '"') return fail();
    for (size_t i = 1; i < rest_.size(); ++i) {
      const auto c = static_cast<unsigned char>(rest_[i]);
      if (c == '"') {
        out = rest_.substr(1, i - 1);
        rest_.remove_prefix(i + 1);
        return *this;
      }
      if (c < 0x20 || c == '\\') return fail();
    }
    return fail();
  }

  // A whole number as our encoder writes it: no sign, no leading zero, no
  // fraction or exponent, few enough digits to be exact as a double (the
  // general parser reads every number as one).
  Reader& number(uint64_t& out) {
    constexpr size_t kMaxDigits = 15;
    if (!ok_) return *this;
    size_t digits = 0;
    uint64_t value = 0;
    while (digits < rest_.size() && rest_[digits] >= '0' && rest_[digits] <= '9') {
      if (digits == kMaxDigits) return fail();
      value = value * 10 + static_cast<uint64_t>(rest_[digits] - '0');
      ++digits;
    }
    if (digits == 0 || (digits > 1 && rest_.front() == '0')) return fail();
    if (digits < rest_.size() && (rest_[digits] == '.' || rest_[digits] == 'e' || rest_[digits] == 'E')) return fail();
    out = value;
    rest_.remove_prefix(digits);
    return *this;
  }

  // The closing brace, then only what JSON counts as white space.
  bool end() {
    if (!ok_ || rest_.empty() || rest_.front() != '}') return false;
    for (const char c : rest_.substr(1)) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
  }

private:
  Reader& fail() {
    ok_ = false;
    return *this;
  }

  std::string_view rest_;
  bool ok_ = true;
};

// {"stream_id":"S","type":"T"} for tcp_opened, tcp_close and tcp_shutdown.
std::optional<StreamNotice> streamMessage(std::string_view text) {
  std::string_view id, type;
  Reader r(text);
  r.literal("{\"stream_id\":").text(id).literal(",\"type\":").text(type);
  if (!r.end()) return std::nullopt;
  if (type == kTypeTcpOpened) return StreamNotice{StreamNotice::Kind::kTcpOpened, id, 0};
  if (type == kTypeTcpClose) return StreamNotice{StreamNotice::Kind::kTcpClose, id, 0};
  if (type == kTypeTcpShutdown) return StreamNotice{StreamNotice::Kind::kTcpShutdown, id, 0};
  return std::nullopt;
}

// {"local_port":N,"stream_id":"S","type":"tcp_open"}
std::optional<StreamNotice> tcpOpen(std::string_view text) {
  std::string_view id, type;
  uint64_t port = 0;
  Reader r(text);
  r.literal("{\"local_port\":").number(port).literal(",\"stream_id\":").text(id).literal(",\"type\":").text(type);
  if (!r.end() || type != kTypeTcpOpen) return std::nullopt;
  if (id.empty() || port < 1 || port > 65535) return std::nullopt;
  return StreamNotice{StreamNotice::Kind::kTcpOpen, id, port};
}

// {"bytes":N,"id":"S","type":"window_update"}
std::optional<StreamNotice> windowUpdate(std::string_view text) {
  std::string_view id, type;
  uint64_t bytes = 0;
  Reader r(text);
  r.literal("{\"bytes\":").number(bytes).literal(",\"id\":").text(id).literal(",\"type\":").text(type);
  if (!r.end() || type != kTypeWindowUpdate) return std::nullopt;
  if (bytes < 1 || bytes > kMaxWindow) return std::nullopt;
  return StreamNotice{StreamNotice::Kind::kWindowUpdate, id, bytes};
}

}  // namespace

std::optional<StreamNotice> readStreamNotice(std::string_view text) {
  if (text.starts_with("{\"stream_id\":")) return streamMessage(text);
  if (text.starts_with("{\"local_port\":")) return tcpOpen(text);
  if (text.starts_with("{\"bytes\":")) return windowUpdate(text);
  return std::nullopt;
}

}  // namespace tunnel::wire
