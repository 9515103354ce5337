// "NOTIFY": notifications with action buttons and replies, and the events
// their use sends back ("NOTIFYCLICK", "NOTIFYACTION").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kivo {

struct NotifReq : Req {
  std::string id;  // empty: the launcher makes one up
  std::string title;
  std::string body;
  std::string subtitle;
  std::string actions;  // JSON array, empty for none
  bool sound = false;
};

bool parse_notify(std::string_view line, std::unique_ptr<Req>& out);

struct NotifAction {
  std::string id;
  std::string title;
  bool reply = false;
  std::string button_title;  // of the reply's send button
  std::string placeholder;
};

// The usable actions of the backend's JSON text: objects with an "id";
// anything else gives none.
std::vector<NotifAction> parse_notif_actions(std::string_view json);

// The key an action is posted under. The server reserves "default" (the
// banner itself) and "inline-reply" (the reply field); no key made here
// can be either, whatever the backend calls its actions.
std::string action_key(std::string_view action_id);
// The action id of a key made by action_key; false for any other key.
bool action_id_of_key(std::string_view key, std::string& action_id);

// Text shown as plain text even by a server that reads markup.
std::string markup_escape(std::string_view s);

// The body the server gets: the subtitle on a line of its own, then the
// body; escaped when the server reads markup.
std::string notif_body(std::string_view subtitle, std::string_view body, bool markup);

// The "NOTIFYACTION" line: the reply text is wire-escaped, the rest as is.
std::string notifyaction_line(std::string_view id, std::string_view action,
                              std::string_view reply);

void do_notify(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
