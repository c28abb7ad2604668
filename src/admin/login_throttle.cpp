/*
 * Counts wrong passwords per address key and decides whether the next attempt may start. admit()
 * reserves a place in the entry's inFlight, one of failed(), succeeded() or abandoned() settles
 * it, and the locks grow out of the failures that failed() records. These calls share one table,
 * touched only under mu_; expired() and makeRoom() take no lock and rely on the caller holding it.
 * throttleKey() stands apart from the table and shapes its keys.
 */
#include "admin/login_throttle.h"

#include <algorithm>

#include <boost/asio/ip/address_v6.hpp>

namespace tunnel {

bool LoginThrottle::expired(const Entry& e, Clock::time_point now) const {
  // An attempt in flight or a running lock keeps the entry, however old its last failure is.
  if (e.inFlight > 0 || now < e.lockedUntil) return false;
  return e.failures == 0 || now - e.lastFailure >= limits_.window;
}

void LoginThrottle::makeRoom(Clock::time_point now) {
  if (entries_.size() < limits_.maxAddresses) return;
  std::erase_if(entries_, [&](const auto& item) { return expired(item.second, now); });
  if (entries_.size() < limits_.maxAddresses || entries_.empty()) return;
  // Nothing had expired, so a live entry goes, even a locked one or one with attempts in flight;
  // failed() and abandoned() therefore accept that their entry is missing.
  auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.lastFailure < b.second.lastFailure;
  });
  entries_.erase(oldest);
}

LoginThrottle::Admission LoginThrottle::admit(const std::string& who, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(who);
  if (it != entries_.end() && expired(it->second, now)) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    makeRoom(now);
    it = entries_.emplace(who, Entry{}).first;
  }
  Entry& e = it->second;
  if (now < e.lockedUntil) return Admission{false, e.lockedUntil - now};
  // Attempts still being checked count as failures to come: only as many
  // run at once as failures are left before a lock (one, once past it).
  int budget = std::max(1, limits_.freeFailures - e.failures);
  // With 5 free failures and 3 on record, two attempts may run at once and a third is told to wait
  // firstLock.
  if (e.inFlight >= budget) return Admission{false, limits_.firstLock};
  ++e.inFlight;
  return Admission{true, {}};
}

std::optional<LoginThrottle::Clock::duration> LoginThrottle::failed(const std::string& who,
                                                                    Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(who);
  if (it == entries_.end()) {
    // Pushed out while its attempt was being checked.
    makeRoom(now);
    it = entries_.emplace(who, Entry{}).first;
  }
  Entry& e = it->second;
  if (e.inFlight > 0) --e.inFlight;
  if (e.failures > 0 && now - e.lastFailure >= limits_.window && now >= e.lockedUntil) {
    // Old failures kept only because another attempt was in flight.
    int inFlight = e.inFlight;
    e = Entry{};
    e.inFlight = inFlight;
  }
  ++e.failures;
  e.lastFailure = now;
  if (e.failures < limits_.freeFailures) return std::nullopt;
  // With the default limits the fifth failure locks for 1 s, later ones for 2, 4, 8 s and so on up
  // to 5 minutes.
  Clock::duration length = e.nextLock > Clock::duration::zero() ? e.nextLock : limits_.firstLock;
  length = std::min(length, limits_.longestLock);
  // The later end wins, so a parallel attempt that fails during a lock cannot shorten it.
  e.lockedUntil = std::max(e.lockedUntil, now + length);
  e.nextLock = std::min(length * 2, limits_.longestLock);
  return length;
}

void LoginThrottle::succeeded(const std::string& who) {
  std::lock_guard lock(mu_);
  entries_.erase(who);
}

void LoginThrottle::abandoned(const std::string& who) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(who);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.inFlight > 0) --e.inFlight;
  if (e.failures == 0 && e.inFlight == 0) entries_.erase(it);
}

size_t LoginThrottle::tracked() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::string throttleKey(std::string_view remoteAddr) {
  std::string_view host = remoteAddr;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    boost::system::error_code ec;
    auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::string(host);
    auto bytes = v6.to_bytes();
    // Clearing the lower 8 bytes turns "[2001:db8:1:2:3::9]:443" into "2001:db8:1:2::/64".
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  return std::string(host);
}

}  // namespace tunnel
