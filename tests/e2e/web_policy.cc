/*
 * Builds a throwaway desktop whose URL handler logs what it is given, and drives pages and windows
 * while reading the launcher's lines. TestDesktop writes its files on construction, env() points a
 * launcher at them and opened() reads the log back. The line helpers share one convention:
 * lines_until puts a match last, so matched looks only at the last line. run_in_page and
 * click_page rely on it to wait for a unique token that the page calls back with.
 */
#include "web_policy.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kivo::test {

TestDesktop::TestDesktop() {
  root_ = make_temp_dir();
  home_ = root_ + "/home";
  data_ = root_ + "/data";
  config_ = root_ + "/config";
  downloads_ = root_ + "/dl";
  log_ = root_ + "/opened.txt";
  const std::string handler = root_ + "/handler.sh";
  // The URL arrives as one argument; the handler writes it down whole.
  write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log_ + "'\n", true);
  const char* types[] = {"x-scheme-handler/http", "x-scheme-handler/https",
                         "x-scheme-handler/mailto", "x-scheme-handler/kivotest"};
  // The same types are written in two forms: a list in the desktop entry saying what the handler
  // can open, and one line per type in mimeapps.list making it the default.
  std::string mime, defaults = "[Default Applications]\n";
  for (const char* t : types) {
    mime += std::string(t) + ";";
    defaults += std::string(t) + "=kivo-test-handler.desktop\n";
  }
  write_file(data_ + "/applications/kivo-test-handler.desktop",
             "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + handler +
                 " %u\nMimeType=" + mime + "\nNoDisplay=true\n");
  write_file(config_ + "/mimeapps.list", defaults);
  write_file(home_ + "/.keep", "");
}

TestDesktop::~TestDesktop() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

Env TestDesktop::env(const Env& more) const {
  // emplace leaves existing keys alone, so a HOME given in `more` wins over the desktop's own.
  Env e = more;
  e.emplace("HOME", home_);
  e.emplace("XDG_DATA_HOME", data_);
  e.emplace("XDG_CONFIG_HOME", config_);
  e.emplace("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  e.emplace("XDG_DOWNLOAD_DIR", downloads_);
  return e;
}

std::vector<std::string> TestDesktop::opened() const {
  // Before the handler has first run there is no log; the stream fails to open and the result is
  // empty.
  std::ifstream in(log_);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool TestDesktop::wait_opened(const std::string& url, std::chrono::milliseconds within) const {
  // The handler writes from another process, so the log is read afresh on every try. The whole URL
  // has to match.
  return poll_until([&] {
    for (const auto& u : opened())
      if (u == url) return true;
    return false;
  }, within);
}

std::vector<std::string> lines_until(Backend& b, const std::function<bool(const std::string&)>& pred,
                                     std::chrono::milliseconds within) {
  std::vector<std::string> out;
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    // All reads share one deadline: with 3s allowed and a first line after 2s, the next read gets
    // about 1s.
    auto line = b.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()));
    if (!line) break;
    if (std::getenv("KIVO_TEST_TRACE")) std::fprintf(stderr, "< %s\n", line->c_str());
    out.push_back(*line);
    if (pred(*line)) break;
  }
  return out;
}

bool matched(const std::vector<std::string>& lines,
             const std::function<bool(const std::string&)>& pred) {
  return !lines.empty() && pred(lines.back());
}

std::function<bool(const std::string&)> starts_with_and_has(const std::string& prefix,
                                                            const std::string& part) {
  // The strings are captured by copy, so the predicate can outlive the arguments. An empty `part`
  // is found in any line.
  return [prefix, part](const std::string& l) {
    return l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos;
  };
}

std::optional<std::string> find_line(const std::vector<std::string>& lines,
                                     const std::string& prefix, const std::string& part) {
  auto pred = starts_with_and_has(prefix, part);
  for (const auto& l : lines)
    if (pred(l)) return l;
  return std::nullopt;
}

bool run_in_page(Backend& b, const std::string& script, const std::string& win) {
  // A fresh number per call keeps a late answer to an earlier script from being taken for this
  // one. If the script throws, the token is never sent.
  static int n = 0;
  const std::string token = "kivo:ran:" + std::to_string(++n);
  b.send(eval("(function(){" + script + "})(); __invoke('" + token + "');", win));
  return matched(lines_until(b, starts_with_and_has("CALL ", token)),
                 starts_with_and_has("CALL ", token));
}

bool click_window(pid_t pid, const std::string& title) {
  auto w = title.empty() ? wait_window(pid, [](const XWindowInfo& i) { return i.viewable; })
                        : wait_window_titled(pid, title);
  if (!w || !w->viewable) return false;
  // The middle is in screen coordinates: a window at x 100 and 300 wide is clicked at x 250.
  return xdotool("mousemove " + std::to_string(w->x + w->width / 2) + " " +
                 std::to_string(w->y + w->height / 2) + " click 1");
}

std::vector<std::string> click_page(Backend& b, const std::string& script) {
  static int n = 0;
  const std::string token = "kivo:clicked:" + std::to_string(++n);
  // The listener runs in the capture phase, ahead of the page's own handlers below the document.
  // `once` lets only the first click run the script; later ones are cancelled, so retries do not
  // repeat it. The token goes out before the script, so lines the script causes are still unread
  // on return.
  if (!run_in_page(b, "let once = false; document.addEventListener('click', (e) => {"
                      "if (once) { e.preventDefault(); return; } once = true; __invoke('" +
                          token + "');" + script + "}, true);"))
    return {};
  std::vector<std::string> seen;
  for (int i = 0; i < 10; ++i) {
    // A click that finds no window uses up one of the ten tries.
    if (!click_window(b.launcher().pid())) continue;
    auto more = lines_until(b, starts_with_and_has("CALL ", token), 3s);
    seen.insert(seen.end(), more.begin(), more.end());
    if (matched(more, starts_with_and_has("CALL ", token))) return seen;
  }
  return {};
}

std::optional<std::string> next_line(Backend& b, std::vector<std::string>& pending,
                                     const std::function<bool(const std::string&)>& pred) {
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (!pred(*it)) continue;
    // Copied before the erase, which destroys the element. With A, B, C pending and B wanted, B is
    // returned and only C stays.
    std::string line = *it;
    pending.erase(pending.begin(), it + 1);
    return line;
  }
  pending.clear();
  auto more = lines_until(b, pred);
  if (!matched(more, pred)) return std::nullopt;
  return more.back();
}

}  // namespace kivo::test
