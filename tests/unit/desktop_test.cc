/*
 * Checks the permission, shell and login commands without touching the desktop. Lines go through
 * parse_line and are cast to the record their command word implies; the other tests call the
 * functions that classify names and targets, build JSON replies and write or read autostart
 * entries. The login tests build on each other's pieces: a path is quoted, placed in an entry, and
 * read back to decide whether that entry starts this launcher.
 */
#include <gtest/gtest.h>

#include "core/reader.h"
#include "services/login.h"
#include "services/perm.h"
#include "services/shell.h"
#include "parse_line.h"

namespace kivo {
namespace {

// The command word sets the request flag: PERMREQ gives true, PERMCHK false. The name is
// everything after the id, spaces included. The space after the id decides whether there is a
// request: with it the name may be empty, without it the line is refused.
TEST(Perm, Lines) {
  struct Case {
    const char* line;
    bool taken;
    const char* qid;
    const char* name;
    bool request;
  } cases[] = {
      {"PERMCHK q1 camera", true, "q1", "camera", false},
      {"PERMREQ q2 automation:com.x y", true, "q2", "automation:com.x y", true},
      {"PERMCHK q3 ", true, "q3", "", false},
      {"PERMREQ q4", false, "", "", false},
  };
  for (const Case& c : cases) {
    auto r = parse_line(c.line);
    ASSERT_EQ(r != nullptr, c.taken) << c.line;
    if (!r) continue;
    auto& p = static_cast<PermReq&>(*r);
    EXPECT_EQ(p.qid, c.qid);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.request, c.request) << c.line;
  }
}

// Names have to match exactly, so another case or a trailing space makes them Unsupported.
TEST(Perm, Kinds) {
  struct Case {
    const char* name;
    PermKind kind;
  } cases[] = {
      {"accessibility", PermKind::Display},
      {"screen", PermKind::Display},
      {"screen-recording", PermKind::Display},
      {"notifications", PermKind::Notifications},
      {"camera", PermKind::Camera},
      {"microphone", PermKind::Microphone},
      {"automation", PermKind::Unsupported},
      {"automation:com.apple.finder", PermKind::Unsupported},
      {"Camera", PermKind::Unsupported},
      {"camera ", PermKind::Unsupported},
      {"", PermKind::Unsupported},
  };
  for (const Case& c : cases) EXPECT_EQ(perm_kind(c.name), c.kind) << c.name;
  EXPECT_EQ(perm_json("granted"), R"({"status":"granted"})");
}

// A target is a URL only if a scheme stands before the colon: it starts with a letter and holds no
// slash or space, which rules out 1abc:x, docs/a:b and the sentence with blanks. For file URLs the
// host localhost and the fragment are dropped and %20 becomes a space, but the cut-off %2 stays as
// written. The scheme is matched in either case.
TEST(Shell, Targets) {
  const std::string home = "/home/u";
  struct Case {
    const char* target;
    const char* op;
    bool is_url;
    const char* url_or_path;
  } cases[] = {
      {"/tmp/a b.txt", "open", false, "/tmp/a b.txt"},
      {"~", "open", false, "/home/u"},
      {"~/Documents/x", "reveal", false, "/home/u/Documents/x"},
      {"docs/a:b", "open", false, "docs/a:b"},
      {"https://example.com/?q=1", "open", true, "https://example.com/?q=1"},
      {"mailto:someone@example.com", "open", true, "mailto:someone@example.com"},
      {"kivotest:thing", "reveal", true, "kivotest:thing"},
      {"HTTP://x", "open", true, "HTTP://x"},
      {"not a url: really", "open", false, "not a url: really"},
      {"1abc:x", "open", false, "1abc:x"},
      // A file URL opens as a URL; every other operation takes its path.
      {"file:///tmp/a%20b.txt", "open", true, "file:///tmp/a%20b.txt"},
      {"file:///tmp/a%20b.txt", "reveal", false, "/tmp/a b.txt"},
      {"file://localhost/tmp/x#frag", "trash", false, "/tmp/x"},
      {"FILE:/tmp/y%2", "trash", false, "/tmp/y%2"},
  };
  for (const Case& c : cases) {
    const ShellTarget t = shell_target(c.target, c.op, home);
    EXPECT_EQ(t.is_url, c.is_url) << c.target << " " << c.op;
    EXPECT_EQ(t.is_url ? t.url : t.path, c.url_or_path) << c.target << " " << c.op;
  }
}

// The operation ends at the first tab and the target is unescaped. With no tab the target is
// empty, but the line still counts.
TEST(Shell, Lines) {
  auto r = parse_line("SHELL q1 open\t/tmp/a\\tb\\\\c");
  ASSERT_TRUE(r);
  auto& s = static_cast<ShellReq&>(*r);
  EXPECT_EQ(s.qid, "q1");
  EXPECT_EQ(s.op, "open");
  EXPECT_EQ(s.target, "/tmp/a\tb\\c");
  // This replaces the record that s refers to, so s must not be used from here on.
  r = parse_line("SHELL q2 trash");
  ASSERT_TRUE(r);
  EXPECT_EQ(static_cast<ShellReq&>(*r).target, "");
  EXPECT_FALSE(parse_line("SHELL q3"));
  EXPECT_EQ(shell_json(""), R"({"ok":true,"error":null})");
  EXPECT_EQ(shell_json("no \"such\" file"), R"({"ok":false,"error":"no \"such\" file"})");
}

// Only the exact texts set 1 and set 0 change anything; a trailing space or another number falls
// back to -1, like get.
TEST(Login, Lines) {
  struct Case {
    const char* line;
    int action;
  } cases[] = {
      {"LOGIN q set 1", 1}, {"LOGIN q set 0", 0}, {"LOGIN q get", -1},
      {"LOGIN q set 1 ", -1}, {"LOGIN q set 2", -1}, {"LOGIN q ", -1},
  };
  for (const Case& c : cases) {
    auto r = parse_line(c.line);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(static_cast<LoginReq&>(*r).action, c.action) << c.line;
  }
  EXPECT_FALSE(parse_line("LOGIN q"));
  EXPECT_EQ(login_json("disabled", false, "x"), R"({"status":"disabled","ok":false,"error":"x"})");
  EXPECT_EQ(login_json("enabled", true, ""), R"({"status":"enabled","ok":true,"error":null})");
}

// Characters such as slashes, blanks and tabs become underscores. An id that is empty or starts
// with a dot gets an underscore in front, so .. becomes _.. before the suffix is added.
TEST(Login, FileNames) {
  struct Case {
    const char* id;
    const char* file;
  } cases[] = {
      {"com.example.App", "com.example.App.desktop"},
      {"com.example/../x", "com.example_.._x.desktop"},
      {"..", "_...desktop"},
      {"", "_.desktop"},
      {"a b\tc", "a_b_c.desktop"},
  };
  for (const Case& c : cases) EXPECT_EQ(autostart_file_name(c.id), c.file) << c.id;
}

TEST(Login, ExecQuotingKeepsOneArgument) {
  const char* paths[] = {
      "/opt/My App.app/Contents/MacOS/kivo-launcher",
      "/opt/a\"b`c$d\\e/kivo-launcher",
      "/opt/100%/kivo-launcher",
      "/plain/kivo-launcher",
      " /lead",
  };
  for (const char* p : paths) {
    // Two layers are applied in the order an entry needs them: quoting for the command line, then
    // escaping for the key file. exec_program undoes both, so each path has to come back whole,
    // blanks and percent signs included.
    const std::string exec = keyfile_escape(exec_quote(p));
    EXPECT_EQ(exec_program(exec), p) << exec;
    // An entry is read line by line, so a raw newline would cut the command short.
    EXPECT_EQ(exec.find('\n'), std::string::npos);
  }
  EXPECT_EQ(exec_quote("/opt/My App/x"), "\"/opt/My App/x\"");
  // The one backslash is doubled by the quoting and doubled again by the key file, so four stand
  // in the result; the literal needs eight for that.
  EXPECT_EQ(keyfile_escape(exec_quote("/a\\b")), "\"/a\\\\\\\\b\"");
  // Unquoted, the first word is the program.
  EXPECT_EQ(exec_program("/opt/My App/x"), "/opt/My");
  EXPECT_EQ(exec_program("\"/unclosed"), "");
}

// An entry counts as enabled only if Exec in the Desktop Entry group starts this launcher and no
// key switches it off. Arguments, blanks around the equals sign and CRLF endings do no harm.
// Unquoted, the path breaks at its blank and names /opt/Demo.
TEST(Login, EntryStatus) {
  const std::string me = "/opt/Demo App.app/Contents/MacOS/kivo-launcher";
  const std::string mine = autostart_entry("Demo", me);
  struct Case {
    const char* what;
    std::string text;
    bool enabled;
  } cases[] = {
      {"as written", mine, true},
      {"hidden", hidden_entry("Demo", me), false},
      {"hidden added", mine + "Hidden=true\n", false},
      {"disabled for GNOME", "[Desktop Entry]\nExec=\"" + me + "\"\nX-GNOME-Autostart-enabled=false\n", false},
      {"another launcher", autostart_entry("Demo", "/usr/bin/other"), false},
      {"same path unquoted runs something else", "[Desktop Entry]\nExec=" + me + "\n", false},
      {"keys of another group", "[Other]\nExec=\"" + me + "\"\n", false},
      {"with arguments and CRLF", "[Desktop Entry]\r\nExec = \"" + me + "\" --hidden %U\r\n", true},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(entry_enabled(c.text, me), c.enabled) << c.what;
  // Naming the launcher and being enabled are separate questions: a hidden entry still names it.
  EXPECT_TRUE(entry_names(hidden_entry("Demo", me), me));
  EXPECT_FALSE(entry_enabled(mine, ""));
}

}  // namespace
}  // namespace kivo
