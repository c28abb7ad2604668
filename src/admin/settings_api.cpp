/*
 * Serves the public domain and the certificate settings: each handler picks the operation by
 * method, and the saving functions decode, trim and validate the body before they write to the
 * store. Failures end the request at once with an error reply, so nothing is stored from a body
 * that fails a check. Replies are built by plain functions from what the store returned, with the
 * key passed through maskKey() first.
 */
#include "admin/settings_api.h"

#include "admin/auth.h"
#include "admin/replies.h"
#include "admin/request_body.h"
#include "wire/wire_format.h"
#include "core/json_reply.h"
#include "relay/name_rules.h"
#include "store/settings.h"

namespace tunnel {
namespace {

boost::json::object domainSavedObject(const boost::json::object& saved) {
  boost::json::object o = successObject();
  const auto* domain = saved.if_contains("domain");
  // A saved record without a domain is answered with null, so the member is present either way.
  o["domain"] = domain != nullptr ? *domain : boost::json::value();
  return o;
}

boost::json::object sslSavedObject(const store::SSLConfig& saved, const std::string& mask) {
  boost::json::object o = successObject();
  o["domain"] = saved.Domain;
  o["ali_key_mask"] = mask;
  return o;
}

awaitable<void> setDomain(Server& server, HttpContext& ctx) {
  // Tested here and not in configHandler(), which also serves GET and asks for no session there.
  if (!checkSession(server, ctx.req())) {
    co_await replyNotLoggedIn(ctx);
    co_return;
  }
  auto body = decodeStringMembers(ctx.req().body(), {"domain"});
  if (!body) {
    co_await replyError(ctx, 400, "invalid JSON");
    co_return;
  }
  std::string domain(wire::trimSpace(body->find("domain")->second));
  if (domain.empty()) {
    co_await replyError(ctx, 400, "missing domain field");
    co_return;
  }
  NameCheck check = validateDomain(domain);
  if (!check.valid) {
    std::string error = "invalid domain: " + check.message;
    co_await replyError(ctx, 400, error);
    co_return;
  }
  auto saved = co_await server.store(&store::SetConfig, domain);
  if (!saved) {
    co_await replyError(ctx, 500, saved.error());
    co_return;
  }
  boost::json::value reply = domainSavedObject(*saved);
  co_await writeJSON(ctx, 200, reply);
}

// Relies on sslConfigHandler() having tested the session; a new caller would have to do the same
// first.
awaitable<void> saveSSLSettings(Server& server, HttpContext& ctx) {
  auto body = decodeStringMembers(ctx.req().body(), {"domain", "ali_key", "ali_secret"});
  if (!body) {
    co_await replyError(ctx, 400, "invalid JSON");
    co_return;
  }
  std::string domain(wire::trimSpace(body->find("domain")->second));
  std::string key(wire::trimSpace(body->find("ali_key")->second));
  std::string secret(wire::trimSpace(body->find("ali_secret")->second));
  if (domain.empty()) {
    co_await replyError(ctx, 400, "missing domain");
    co_return;
  }
  NameCheck check = validateDomain(domain);
  if (!check.valid) {
    std::string error = "invalid domain: " + check.message;
    co_await replyError(ctx, 400, error);
    co_return;
  }
  // Only when both are empty is the stored pair used. A key sent without its secret, or the
  // reverse, is never completed from the store and gets the 400 below.
  if (key.empty() && secret.empty()) {
    // The console never receives the stored secret, so an administrator who
    // only changes the domain sends neither field: the stored pair stays.
    auto stored = co_await server.store(&store::GetSSLConfig);
    if (!stored) {
      co_await replyError(ctx, 500, stored.error());
      co_return;
    }
    // GetSSLConfig gives a result around an optional: an error was handled above, and an empty
    // optional means no settings are stored. Half a stored pair is not taken over either, so both
    // fields stay empty and the request is refused.
    if (stored->has_value() && !(*stored)->AliKey.empty() && !(*stored)->AliSecret.empty()) {
      key = (*stored)->AliKey;
      secret = (*stored)->AliSecret;
    }
  }
  if (key.empty() || secret.empty()) {
    co_await replyError(ctx, 400, "missing Aliyun AccessKey");
    co_return;
  }
  auto saved = co_await server.store(&store::SaveSSLConfig, domain, key, secret);
  if (!saved) {
    co_await replyError(ctx, 500, saved.error());
    co_return;
  }
  // By now `key` may be the stored one, so the mask is right for a change of domain alone as well.
  std::string mask = maskKey(key);
  server.log->printf("SSL config saved: domain=%s, ali_key=%s", domain, mask);
  boost::json::value reply = sslSavedObject(*saved, mask);
  co_await writeJSON(ctx, 200, reply);
}

}  // namespace

std::string maskKey(std::string_view key) {
  // Also keeps the subtractions below from wrapping around. A key "abcdefghij" of 10 bytes becomes
  // "abcd****ij".
  if (key.size() <= 6) return "****";
  std::string mask(key.substr(0, 4));
  mask.append(key.size() - 6, '*');
  mask.append(key.substr(key.size() - 2));
  return mask;
}

boost::json::object sslSettingsView(const std::optional<store::SSLConfig>& config) {
  boost::json::object view;
  // With nothing stored the view has just these members; the key, path and date members are
  // absent, not empty.
  if (!config) {
    view["has_config"] = false;
    view["domain"] = "";
    view["cert_exists"] = false;
    return view;
  }
  // Built member by member, never from SSLConfig::toJSON(), which carries
  // the secret.
  view["has_config"] = true;
  view["domain"] = config->Domain;
  view["ali_key_set"] = !config->AliKey.empty();
  view["ali_key_mask"] = maskKey(config->AliKey);
  view["cert_path"] = config->CertPath;
  view["key_path"] = config->KeyPath;
  view["not_before"] = config->NotBefore;
  view["not_after"] = config->NotAfter;
  view["last_renew"] = config->LastRenew;
  view["renew_log"] = config->RenewLog;
  // Judged from the stored start date alone; the certificate file itself is not looked for.
  view["cert_exists"] = !config->NotBefore.empty();
  return view;
}

awaitable<void> configHandler(Server& server, HttpContext& ctx) {
  auto method = ctx.req().method();
  if (method == http::verb::get) {
    boost::json::value reply = co_await server.store(&store::GetConfig);
    co_await writeJSON(ctx, 200, reply);
  } else if (method == http::verb::post) {
    co_await setDomain(server, ctx);
  } else {
    co_await replyMethodNotAllowed(ctx);
  }
}

awaitable<void> sslConfigHandler(Server& server, HttpContext& ctx) {
  // The session comes before the method, so a caller without one gets 401 whatever the method.
  if (!checkSession(server, ctx.req())) {
    co_await replyNotLoggedIn(ctx);
    co_return;
  }
  auto method = ctx.req().method();
  if (method == http::verb::get) {
    auto config = co_await server.store(&store::GetSSLConfig);
    if (!config) {
      co_await replyError(ctx, 500, config.error());
      co_return;
    }
    // `*config` is itself an optional, empty before the first save; sslSettingsView() handles that
    // case.
    boost::json::value reply = sslSettingsView(*config);
    co_await writeJSON(ctx, 200, reply);
  } else if (method == http::verb::post) {
    co_await saveSSLSettings(server, ctx);
  } else {
    co_await replyMethodNotAllowed(ctx);
  }
}

}  // namespace tunnel
