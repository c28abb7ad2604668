/*
 * Answers the check, setup, login and logout requests and decides whether a request carries a live
 * session. Setup and login both run their password hash on the blocking pool while holding a hash
 * slot, then call openSession, which files a random token in server.adminSessions, and send that
 * token back as a cookie. checkSession looks the token up on later requests and removes it once it
 * is too old. The session map is shared between connections, so it is read and changed here under
 * server.mu.
 */
#include "admin/auth.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "admin/login_throttle.h"
#include "admin/password.h"
#include "admin/replies.h"
#include "admin/request_body.h"
#include "core/async_mutex.h"
#include "core/json_reply.h"
#include "util/random.h"

namespace tunnel {
namespace {

constexpr size_t kSessionTokenBytes = 32;

// Each Argon2id run takes 64 MiB and most of a core. Runs are spread over a
// fixed number of slots, one run per slot, so a burst of logins queues here
// instead of exhausting memory or taking every worker thread from the store.
constexpr size_t kHashSlots = 2;

// Hands the slots out in turn: calls 0, 1 and 2 get slots 0, 1 and 0. Relaxed order is enough
// because the counter guards no other data.
AsyncMutex& hashSlot() {
  static std::array<AsyncMutex, kHashSlots> slots;
  static std::atomic<size_t> next{0};
  return slots[next.fetch_add(1, std::memory_order_relaxed) % kHashSlots];
}

// One for the process, like the hash slots: failed logins are counted per
// caller address across every connection.
const std::shared_ptr<LoginThrottle>& loginThrottle() {
  // Built on first use; C++ runs the initialiser of a local static once, so simultaneous first
  // logins share one throttle.
  static const auto throttle = std::make_shared<LoginThrottle>();
  return throttle;
}

// Rounds milliseconds up, so the stated wait is not cut to the second below: 1000 ms gives 1, 1001
// ms gives 2. The floor of 1 covers a zero or negative duration.
int64_t wholeSecondsUp(LoginThrottle::Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::max<int64_t>(1, (ms + 999) / 1000);
}

Response throttledResponse(int64_t retryAfter, unsigned version) {
  std::string sentence = fmt::format("Too many failed logins from this address; try again in {} s.", retryAfter);
  boost::json::value body = errorObject("too many attempts", sentence);
  Response res = jsonResponse(429, body, version);
  res.set(http::field::retry_after, std::to_string(retryAfter));
  return res;
}

struct SetupOutcome {
  // Starts as a failure, so storePassword can return early on a hashing error by filling in the
  // text alone.
  CreateOutcome outcome = CreateOutcome::kFailed;
  std::string error;
};

// Blocking: runs on the worker pool.
SetupOutcome storePassword(const std::string& path, const std::string& password) {
  SetupOutcome out;
  auto hash = hashPassword(password);
  if (!hash) {
    out.error = hash.error();
    return out;
  }
  out.outcome = createPasswordFile(path, *hash, out.error);
  return out;
}

// Blocking like storePassword, and run the same way: on the pool, with a hash slot held.
bool matchesStoredPassword(const std::string& path, const std::string& submitted) {
  return verifyPassword(readPasswordFile(path), submitted);
}

// Accepts space to '~' except the double quote, semicolon and backslash. The cast gives bytes from
// 0x80 up the same large value whether or not char is signed, so the upper bound rejects them.
bool validCookieValueByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

// The result points into the caller's text and must not outlive it.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

boost::json::object checkObject(bool setupDone, bool loggedIn) {
  boost::json::object o;
  o["setup_done"] = setupDone;
  o["logged_in"] = loggedIn;
  return o;
}

// Takes the cookie by value, so the coroutine owns the text while the send is suspended.
awaitable<void> replyWithCookie(HttpContext& ctx, std::string cookie) {
  boost::json::value body = successObject();
  Response res = jsonResponse(200, body, ctx.req().version());
  res.set(http::field::set_cookie, cookie);
  co_await ctx.send(std::move(res));
}

}  // namespace

std::string genSessionToken() { return secureRandomHex(kSessionTokenBytes); }

// Wall-clock time, so a step of the system clock shifts the age of open sessions too.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isSetupDone(const Server& server) { return passwordFileExists(server.pwdFile); }

std::string readPassword(const Server& server) { return readPasswordFile(server.pwdFile); }

// A cookie whose value holds a forbidden byte is passed over and the search goes on. An empty
// value is still a find: "name=" gives an empty string, not nullopt.
std::optional<std::string> requestCookie(const Request& req, std::string_view name) {
  auto [first, last] = req.equal_range(http::field::cookie);
  for (auto field = first; field != last; ++field) {
    std::string_view line = field->value();
    // Each pass first cuts one part off the line, so the continue statements below cannot loop
    // forever.
    while (!line.empty()) {
      std::string_view part;
      if (auto semi = line.find(';'); semi != std::string_view::npos) {
        part = line.substr(0, semi);
        line.remove_prefix(semi + 1);
      } else {
        part = line;
        line = {};
      }
      part = trimBlanks(part);
      // Splits at the first '=', so a value may contain more of them.
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // The length test keeps a lone quote from counting as both ends; it then fails the byte
      // test.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (char c : value) valid = valid && validCookieValueByte(c);
      if (!valid) continue;
      return std::string(value);
    }
  }
  return std::nullopt;
}

bool checkSession(Server& server, const Request& req) { return checkSessionAt(server, req, unixNow()); }

bool checkSessionAt(Server& server, const Request& req, int64_t now) {
  std::string token = requestCookie(req, kSessionCookie).value_or("");
  if (token.empty()) {
    auto header = req.find(kSessionHeader);
    if (header != req.end()) token = std::string(header->value());
  }
  if (token.empty()) return false;
  // Copied out so the shared lock ends with this block. Taking the unique lock below while still
  // holding the shared one would deadlock.
  double createdAt = 0;
  {
    std::shared_lock lock(server.mu);
    auto it = server.adminSessions.find(token);
    if (it == server.adminSessions.end()) return false;
    createdAt = it->second->CreatedAt;
  }
  // An age of exactly 604800 s still passes; 604801 s does not.
  int64_t age = now - static_cast<int64_t>(createdAt);
  if (age <= kSessionLifetime) return true;
  // Another request may have removed the token between the two locks; erasing a missing key does
  // nothing.
  std::unique_lock lock(server.mu);
  server.adminSessions.erase(token);
  return false;
}

std::string openSession(Server& server, int64_t now) {
  std::string token = genSessionToken();
  auto session = std::make_shared<AdminSession>();
  session->CreatedAt = static_cast<double>(now);
  // Locked only now, so drawing random bytes does not hold up other requests.
  std::unique_lock lock(server.mu);
  server.adminSessions[token] = std::move(session);
  return token;
}

std::string sessionCookie(std::string_view token) {
  return std::string(kSessionCookie) + "=" + std::string(token) + "; Path=/; Max-Age=" +
         std::to_string(kSessionLifetime) + "; HttpOnly; SameSite=Lax";
}

std::string clearedSessionCookie() {
  // Name and path must match those in sessionCookie, or the browser keeps the old cookie;
  // Max-Age=0 makes it expire at once.
  return std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
}

// Needs no session itself: a caller who is not logged in gets a 200 with logged_in false.
awaitable<void> authCheckHandler(Server& server, HttpContext& ctx) {
  bool setupDone = isSetupDone(server);
  bool loggedIn = checkSession(server, ctx.req());
  boost::json::value reply = checkObject(setupDone, loggedIn);
  co_await writeJSON(ctx, 200, reply);
}

awaitable<void> authSetupHandler(Server& server, HttpContext& ctx) {
  if (ctx.req().method() != http::verb::post) {
    co_await replyMethodNotAllowed(ctx);
    co_return;
  }
  // An early answer that saves a hash run. It does not settle the matter, since another setup may
  // finish while this one waits for its slot; createPasswordFile decides.
  if (isSetupDone(server)) {
    co_await replyError(ctx, 400, "password already set");
    co_return;
  }
  auto body = decodeStringMembers(ctx.req().body(), {"password"});
  if (!body) {
    co_await replyError(ctx, 400, "invalid request");
    co_return;
  }
  std::string password = body->find("password")->second;
  if (password.size() < 4) {
    co_await replyError(ctx, 400, "password must be at least 4 characters");
    co_return;
  }

  // Declared outside the block so that the slot is free again before any reply is sent.
  SetupOutcome outcome;
  {
    AsyncMutex& slot = hashSlot();
    co_await slot.lock();
    AsyncLockGuard guard(slot);
    // The closure owns its path and password, so the worker thread uses none of this coroutine's
    // locals.
    auto work = [path = server.pwdFile, password = std::move(password)] { return storePassword(path, password); };
    outcome = co_await offload(server.blockingPool, std::move(work));
  }
  // Another setup created the file after the early test, so the answer is the same.
  if (outcome.outcome == CreateOutcome::kExists) {
    co_await replyError(ctx, 400, "password already set");
    co_return;
  }
  if (outcome.outcome == CreateOutcome::kFailed) {
    co_await replyError(ctx, 500, outcome.error);
    co_return;
  }
  std::string token = openSession(server, unixNow());
  server.log->print("Admin password set");
  co_await replyWithCookie(ctx, sessionCookie(token));
}

awaitable<void> authLoginHandler(Server& server, HttpContext& ctx) {
  if (ctx.req().method() != http::verb::post) {
    co_await replyMethodNotAllowed(ctx);
    co_return;
  }
  if (!isSetupDone(server)) {
    co_await replyError(ctx, 400, "please set password first");
    co_return;
  }
  // Refused before the body is looked at: a locked-out address learns
  // nothing about its guess.
  const std::string who = throttleKey(ctx.remoteAddr());
  auto admission = loginThrottle()->admit(who, LoginThrottle::Clock::now());
  if (!admission.allowed) {
    Response refusal = throttledResponse(wholeSecondsUp(admission.retryAfter), ctx.req().version());
    co_await ctx.send(std::move(refusal));
    co_return;
  }
  // Told of a result only after the password has been checked; a malformed body returns without
  // calling failed or succeeded.
  LoginAttempt attempt(loginThrottle(), who);
  auto body = decodeStringMembers(ctx.req().body(), {"password"});
  if (!body) {
    co_await replyError(ctx, 400, "invalid request");
    co_return;
  }
  std::string password = body->find("password")->second;

  bool match = false;
  {
    AsyncMutex& slot = hashSlot();
    co_await slot.lock();
    AsyncLockGuard guard(slot);
    auto work = [path = server.pwdFile, password = std::move(password)] {
      return matchesStoredPassword(path, password);
    };
    match = co_await offload(server.blockingPool, std::move(work));
  }
  if (!match) {
    // A value comes back when this failure starts a lock, so the log gets a line then and not for
    // each wrong password. The reply is still 401; 429 comes only from the admission test above.
    if (auto lock = attempt.failed(LoginThrottle::Clock::now())) {
      server.log->printf("Admin login: repeated wrong passwords from %s, refusing it for %ds", who,
                         wholeSecondsUp(*lock));
    }
    co_await replyError(ctx, 401, "wrong password");
    co_return;
  }
  attempt.succeeded();
  std::string token = openSession(server, unixNow());
  server.log->print("Admin login successful");
  co_await replyWithCookie(ctx, sessionCookie(token));
}

// Asks for no valid session: an unknown or missing token gets the same reply, and the browser's
// cookie is cleared either way.
awaitable<void> authLogoutHandler(Server& server, HttpContext& ctx) {
  if (ctx.req().method() != http::verb::post) {
    co_await replyMethodNotAllowed(ctx);
    co_return;
  }
  // Only the cookie ends a session; a token used through the header stays
  // valid until it expires.
  if (auto token = requestCookie(ctx.req(), kSessionCookie)) {
    std::unique_lock lock(server.mu);
    server.adminSessions.erase(*token);
  }
  co_await replyWithCookie(ctx, clearedSessionCookie());
}

}  // namespace tunnel
