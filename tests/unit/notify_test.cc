/*
 * Checks notifications from the incoming line to the texts sent on. The first test finds a line's
 * keyword row, runs the matching entry of g_parsers and reads the record; the others call the
 * helpers for actions, action keys and bodies directly.
 */
#include <gtest/gtest.h>

#include "core/reader.h"
#include "services/notify.h"

namespace kivo {
namespace {

TEST(Notify, Lines) {
  struct Case {
    const char* line;
    const char* id;
    const char* title;
    const char* body;
    const char* subtitle;
    // Set by the text 1; the word true leaves it false.
    bool sound;
    // This field is unescaped: the line carries a backslash and a t, the record a real tab. A
    // field after it is ignored.
    const char* actions;
  } cases[] = {
      {"NOTIFY a\tT\tB\tS\t1\t[{\"id\":\"x\\ty\"}]", "a", "T", "B", "S", true, "[{\"id\":\"x\ty\"}]"},
      {"NOTIFY a", "a", "", "", "", false, ""},
      {"NOTIFY \tT", "", "T", "", "", false, ""},
      {"NOTIFY a\tT\tB\\n\tS\ttrue", "a", "T", "B\\n", "S", false, ""},  // raw, not unescaped
      {"NOTIFY a\t\t\t\t1\t\textra", "a", "", "", "", true, ""},
  };
  for (const Case& c : cases) {
    const std::string line = c.line;
    const KeywordRow* row = match_command(line, BlockState{});
    ASSERT_TRUE(row);
    std::unique_ptr<Req> out;
    // Stops here if the parser refuses the line, since out could then be null when dereferenced
    // below.
    ASSERT_TRUE(g_parsers[static_cast<size_t>(row->cmd)](line, out)) << line;
    auto& r = static_cast<NotifReq&>(*out);
    EXPECT_EQ(r.id, c.id) << line;
    EXPECT_EQ(r.title, c.title) << line;
    EXPECT_EQ(r.body, c.body) << line;
    EXPECT_EQ(r.subtitle, c.subtitle) << line;
    EXPECT_EQ(r.sound, c.sound) << line;
    EXPECT_EQ(r.actions, c.actions) << line;
  }
}

TEST(Notify, Actions) {
  struct Case {
    const char* json;
    // An absent title falls back to the id, and an absent button title to the title. Entries that
    // are no object or lack a string id are skipped without spoiling the rest, and reply needs a
    // JSON true, not a string.
    const char* want;  // id/title/reply/button/placeholder; ...
  } cases[] = {
      {R"([{"id":"a"}])", "a/a/0/a/;"},
      {R"([{"id":"a","title":"A","destructive":true}])", "a/A/0/A/;"},
      {R"([{"title":"no id"},{"id":"b","reply":true,"placeholder":"P","buttonTitle":"Go"}])",
       "b/b/1/Go/P;"},
      {R"([{"id":"r","title":"R","reply":"yes"}])", "r/R/0/R/;"},
      {R"([5,"x",null,[],{"id":7},{"id":"ok"}])", "ok/ok/0/ok/;"},
      {R"([])", ""},
      {R"({"id":"a"})", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string got;
    for (const NotifAction& a : parse_notif_actions(c.json))
      got += a.id + "/" + a.title + "/" + (a.reply ? "1" : "0") + "/" + a.button_title + "/" +
             a.placeholder + ";";
    EXPECT_EQ(got, c.want) << c.json;
  }
}

// Round-trips ids through their keys, including the empty id and the two reserved names
// themselves.
TEST(Notify, ActionKeysNeverCollideWithTheServersOwn) {
  std::string id;
  for (const char* action : {"default", "inline-reply", "", "kivo:x", "a b"}) {
    const std::string key = action_key(action);
    EXPECT_NE(key, "default");
    EXPECT_NE(key, "inline-reply");
    ASSERT_TRUE(action_id_of_key(key, id)) << action;
    EXPECT_EQ(id, action);
  }
  EXPECT_FALSE(action_id_of_key("default", id));
  EXPECT_FALSE(action_id_of_key("inline-reply", id));
}

// The line break appears only between two non-empty parts, and markup escapes both of them.
TEST(Notify, Bodies) {
  struct Case {
    const char* subtitle;
    const char* body;
    bool markup;
    const char* want;
  } cases[] = {
      {"", "", false, ""},
      {"sub", "", false, "sub"},
      {"", "body", false, "body"},
      {"sub", "body", false, "sub\nbody"},
      {"<i>s</i>", "a & b 'q' \"d\"", true, "&lt;i&gt;s&lt;/i&gt;\na &amp; b &apos;q&apos; &quot;d&quot;"},
      {"", "<b>", false, "<b>"},
  };
  for (const Case& c : cases) EXPECT_EQ(notif_body(c.subtitle, c.body, c.markup), c.want);
  // The line break and the backslash in the reply are escaped, which keeps the message on one
  // line.
  EXPECT_EQ(notifyaction_line("n", "r", "a\nb\\c"), "NOTIFYACTION n\tr\ta\\nb\\\\c");
}

}  // namespace
}  // namespace kivo
