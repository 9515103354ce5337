// What the link, popup and download tests share: a desktop of their own
// (home, downloads folder, a default handler for web, mail and a custom
// scheme that writes down what it was given) and ways to read the lines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"

namespace kivo::test {

class TestDesktop {
 public:
  TestDesktop();
  ~TestDesktop();
  TestDesktop(const TestDesktop&) = delete;
  TestDesktop& operator=(const TestDesktop&) = delete;
  // HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_DOWNLOAD_DIR of the
  // desktop, plus `more`.
  Env env(const Env& more = {}) const;
  const std::string& downloads() const { return downloads_; }
  const std::string& root() const { return root_; }
  // The URLs the default handler was started with, in order.
  std::vector<std::string> opened() const;
  bool wait_opened(const std::string& url, std::chrono::milliseconds within = 15s) const;

 private:
  std::string root_, home_, data_, config_, downloads_, log_;
};

// Reads lines until one satisfies `pred`; gives every line read, the
// matching one last (none matched when the deadline passed first).
std::vector<std::string> lines_until(Backend& b, const std::function<bool(const std::string&)>& pred,
                                     std::chrono::milliseconds within = 20s);
bool matched(const std::vector<std::string>& lines,
             const std::function<bool(const std::string&)>& pred);
// The line beginning with `prefix` and containing `part`, if any.
std::optional<std::string> find_line(const std::vector<std::string>& lines,
                                     const std::string& prefix, const std::string& part = "");
std::function<bool(const std::string&)> starts_with_and_has(const std::string& prefix,
                                                            const std::string& part = "");

// Asks the main page to run `script` and waits until it has (the page calls
// back); false when it never did.
bool run_in_page(Backend& b, const std::string& script, const std::string& win = "main");

// Clicks the middle of the process's window titled `title` (its first
// window when empty) the way a person would: a gesture the engine lets
// open windows.
bool click_window(pid_t pid, const std::string& title = "");

// Has the main page run `script` on its first click, then clicks it until
// it has (a click can land on nothing while windows come and go). Gives
// every line read meanwhile, the page's word that it ran last; empty when
// it never did.
std::vector<std::string> click_page(Backend& b, const std::string& script);

// The first line for which `pred` holds: taken from `pending` (lines read
// earlier, dropped up to it) or else read.
std::optional<std::string> next_line(Backend& b, std::vector<std::string>& pending,
                                     const std::function<bool(const std::string&)>& pred);

}  // namespace kivo::test
