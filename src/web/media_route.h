// The loopback route's tickets. Media elements cannot play kivo-media:
// URLs, so a trusted page's element is given a URL on a loopback server
// instead; its path is a ticket that stands for one upstream URL. Only the
// page that was handed a ticket knows it: it is random, never printed, and
// the table of them is bounded.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

class MediaTickets {
 public:
  explicit MediaTickets(size_t capacity = 4096) : capacity_(capacity) {}

  // A ticket for `upstream`: the one it already has, or a new one of 128
  // random bits (32 hex digits); the oldest ticket goes when the table is
  // full. Nothing when the system has no randomness to give.
  std::optional<std::string> mint(const std::string& upstream);
  std::optional<std::string> find(std::string_view ticket) const;
  size_t size() const { return by_ticket_.size(); }

 private:
  size_t capacity_;
  std::map<std::string, std::string, std::less<>> by_ticket_;
  std::map<std::string, std::string> by_url_;
  std::deque<std::string> order_;  // oldest first
};

// GET and HEAD are served; other methods are refused.
bool media_route_method_ok(std::string_view method);

// Upstream headers that describe the upstream connection rather than the
// resource; the route's own server decides those.
bool media_route_hop_header(std::string_view name);

}  // namespace kivo
