/*
 * Translates between the wire, the backend's JSON and the strings a notification server handles,
 * without calling the server itself. A NOTIFY line becomes a request whose action list stays JSON
 * text until parse_notif_actions reads it at delivery. action_key and action_id_of_key are a pair:
 * the prefix one adds is what the other checks and strips when the server reports a click.
 */
#include "services/notify.h"

#include <nlohmann/json.hpp>

#include "core/wire.h"

namespace kivo {

bool parse_notify(std::string_view line, std::unique_ptr<Req>& out) {
  const auto f = split_tabs(line.substr(7));
  auto r = std::make_unique<NotifReq>();
  // Missing fields read as empty, so a line with just an id and a title is accepted, without sound
  // or actions.
  auto field = [&f](size_t i) { return i < f.size() ? f[i] : std::string(); };
  r->id = field(0);
  r->title = field(1);
  r->body = field(2);
  r->subtitle = field(3);
  r->sound = field(4) == "1";
  r->actions = wire_unescape(field(5));
  out = std::move(r);
  return true;
}

std::vector<NotifAction> parse_notif_actions(std::string_view json) {
  std::vector<NotifAction> out;
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an array and
  // so ends in an empty list.
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_array()) return out;
  auto str = [](const nlohmann::json& o, const char* key, std::string& to) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    to = it->get<std::string>();
    return true;
  };
  for (const auto& el : doc) {
    if (!el.is_object()) continue;
    NotifAction a;
    if (!str(el, "id", a.id)) continue;
    // The fallbacks chain, so their order matters: {"id":"x"} alone gets "x" as its title and then
    // as its button title.
    if (!str(el, "title", a.title)) a.title = a.id;
    const auto reply = el.find("reply");
    a.reply = reply != el.end() && reply->is_boolean() && reply->get<bool>();
    if (!str(el, "buttonTitle", a.button_title)) a.button_title = a.title;
    str(el, "placeholder", a.placeholder);
    out.push_back(std::move(a));
  }
  return out;
}

std::string action_key(std::string_view action_id) { return "kivo:" + std::string(action_id); }

bool action_id_of_key(std::string_view key, std::string& action_id) {
  if (key.substr(0, 5) != "kivo:") return false;
  action_id = key.substr(5);
  return true;
}

std::string markup_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Each input character is looked at once, so the "&" of an entity just written is not escaped
    // again.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string notif_body(std::string_view subtitle, std::string_view body, bool markup) {
  std::string text(subtitle);
  // The line break appears only between two non-empty parts, so neither part alone gets a blank
  // line.
  if (!subtitle.empty() && !body.empty()) text += '\n';
  text += body;
  return markup ? markup_escape(text) : text;
}

std::string notifyaction_line(std::string_view id, std::string_view action,
                              std::string_view reply) {
  return "NOTIFYACTION " + std::string(id) + "\t" + std::string(action) + "\t" +
         wire_escape(reply);
}

}  // namespace kivo
