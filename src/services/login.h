// "LOGIN": starting the app at login through an XDG autostart entry.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kivo {

struct LoginReq : Req {
  std::string qid;
  int action = -1;  // 1 enable, 0 disable, -1 only report
};

bool parse_login(std::string_view line, std::unique_ptr<Req>& out);

// The bundle's identifier, in bundle mode; empty otherwise.
extern std::string g_bundle_id;

// "<id>.desktop", with every byte a file name should not hold made "_".
std::string autostart_file_name(std::string_view bundle_id);

// One argument of an Exec value, quoted by the Desktop Entry rules and
// with "%" doubled, so it reaches the program as one argument, as it is.
std::string exec_quote(std::string_view arg);
// The first argument of an Exec value as the rules read it (after the
// key file's own escapes); empty when it does not parse.
std::string exec_program(std::string_view exec);

// A key file value with its escapes (\\, \n, \t, \r, \s) and back.
std::string keyfile_escape(std::string_view value);
std::string keyfile_unescape(std::string_view value);

// The entry this launcher writes.
std::string autostart_entry(std::string_view name, std::string_view launcher);
// The same entry hidden: it turns off an entry of the same name that the
// system provides.
std::string hidden_entry(std::string_view name, std::string_view launcher);

// Whether an entry's text starts `launcher` at login: not hidden, not
// disabled, and its Exec runs that launcher.
bool entry_enabled(std::string_view text, std::string_view launcher);
// Whether an entry's Exec runs `launcher`, hidden or not.
bool entry_names(std::string_view text, std::string_view launcher);

// {"status":...,"ok":...,"error":...}; an empty error is null.
std::string login_json(std::string_view status, bool ok, std::string_view error);

void do_login(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
