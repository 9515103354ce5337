/*
 * Keeps a two-way table between upstream URLs and random tickets, and sorts methods and header
 * names for the route. mint fills both maps and the queue together, and find only reads, so
 * looking a ticket up does not make it younger. The three containers must hold the same tickets,
 * or eviction would follow an iterator that is not there.
 */
#include "web/media_route.h"

#include <sys/random.h>

#include <cerrno>

namespace kivo {

std::optional<std::string> MediaTickets::mint(const std::string& upstream) {
  if (auto it = by_url_.find(upstream); it != by_url_.end()) return it->second;
  unsigned char bits[16];
  size_t got = 0;
  while (got < sizeof bits) {
    ssize_t n = ::getrandom(bits + got, sizeof bits - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string ticket;
  for (unsigned char b : bits) {
    ticket += digits[b >> 4];
    ticket += digits[b & 15];
  }
  // Room is made before the insert, so the table stays within a nonzero capacity. by_url_ goes
  // first because its key is read from the by_ticket_ entry.
  while (!order_.empty() && order_.size() >= capacity_) {
    auto it = by_ticket_.find(order_.front());
    by_url_.erase(it->second);
    by_ticket_.erase(it);
    order_.pop_front();
  }
  by_ticket_.emplace(ticket, upstream);
  by_url_.emplace(upstream, ticket);
  order_.push_back(ticket);
  return ticket;
}

std::optional<std::string> MediaTickets::find(std::string_view ticket) const {
  auto it = by_ticket_.find(ticket);
  if (it == by_ticket_.end()) return std::nullopt;
  return it->second;
}

bool media_route_method_ok(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool media_route_hop_header(std::string_view name) {
  std::string n(name);
  for (auto& c : n) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return n == "connection" || n == "keep-alive" || n == "transfer-encoding" ||
         n == "content-length" || n == "te" || n == "trailer" || n == "upgrade" ||
         n == "proxy-connection";
}

}  // namespace kivo
