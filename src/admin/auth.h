// The administrator's password and login sessions. Setup and login open a
// session: a random token kept in memory (a restart ends every session) and
// handed to the browser in the "tunnel_admin" cookie; clients without
// cookies send it in "X-Admin-Token". Every protected endpoint asks
// checkSession.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_server.h"
#include "core/server.h"

namespace tunnel {

struct AdminSession {
  double CreatedAt = 0;  // Unix seconds, whole
};

inline constexpr int64_t kSessionLifetime = 604800;  // 7 days; use does not extend it
inline constexpr std::string_view kSessionCookie = "tunnel_admin";
inline constexpr std::string_view kSessionHeader = "X-Admin-Token";

// 32 bytes from the secure source as 64 lower-case hex digits.
std::string genSessionToken();

int64_t unixNow();

bool isSetupDone(const Server& server);
std::string readPassword(const Server& server);

// The first cookie called `name` across the request's Cookie headers.
std::optional<std::string> requestCookie(const Request& req, std::string_view name);

// The session test of every protected endpoint. The cookie's token wins;
// the header is read only when there is no cookie or it is empty. A token
// presented after its lifetime is removed.
bool checkSession(Server& server, const Request& req);
// The same at a given time, so expiry can be tested without waiting.
bool checkSessionAt(Server& server, const Request& req, int64_t now);

// Stores a new session created at `now`; returns its token.
std::string openSession(Server& server, int64_t now);

// Set-Cookie values that open and end a session in the browser. SameSite=Lax
// keeps other sites from posting to the API with the administrator's cookie.
std::string sessionCookie(std::string_view token);
std::string clearedSessionCookie();

awaitable<void> authCheckHandler(Server& server, HttpContext& ctx);
awaitable<void> authSetupHandler(Server& server, HttpContext& ctx);
awaitable<void> authLoginHandler(Server& server, HttpContext& ctx);
awaitable<void> authLogoutHandler(Server& server, HttpContext& ctx);

}  // namespace tunnel
