/*
 * Checks the lines and JSON answers for stored secrets, user authentication and script requests.
 * Lines go through the shared parse_line helper, and the resulting request is examined by type and
 * field. The answers are built by separate functions from plain values and compared as exact text,
 * so key order and escaping are part of what is fixed here.
 */
#include <gtest/gtest.h>

#include "core/reader.h"
#include "services/auth.h"
#include "services/keychain.h"
#include "services/osa.h"
#include "parse_line.h"

namespace kivo {
namespace {

// Splitting at tabs comes before unescaping, so a service name can contain a tab. Missing fields
// are empty and a surplus one is ignored.
TEST(Keychain, Lines) {
  struct Case {
    const char* line;
    bool parsed;
    const char* op;
    const char* service;
    const char* account;
    const char* value;
  } cases[] = {
      {"SECRET q1 set\torg.ex.App\ttoken\ts3cr3t", true, "set", "org.ex.App", "token", "s3cr3t"},
      {"SECRET q1 set\ta\tb\tx\\ty\\nz\\\\", true, "set", "a", "b", "x\ty\nz\\"},
      {"SECRET q1 get\ta\\tb\tk", true, "get", "a\tb", "k", ""},
      {"SECRET q1 del", true, "del", "", "", ""},
      {"SECRET q1 set\ta\tb\tv\textra", true, "set", "a", "b", "v"},
      {"SECRET q1 \\get\ta\tb", true, "\\get", "a", "b", ""},  // the op is raw
      {"SECRET q1", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto r = parse_line(c.line);
    // A refused line and a request of another type both give null here, so the parsed flag covers
    // both.
    auto* s = dynamic_cast<SecretReq*>(r.get());
    ASSERT_EQ(s != nullptr, c.parsed) << c.line;
    if (!s) continue;
    EXPECT_EQ(s->qid, "q1");
    EXPECT_EQ(s->op, c.op);
    EXPECT_EQ(s->service, c.service);
    EXPECT_EQ(s->account, c.account);
    EXPECT_EQ(s->value, c.value) << c.line;
  }
  // Operation names must match exactly, including case.
  EXPECT_EQ(secret_op("get"), SecretOp::Get);
  EXPECT_EQ(secret_op("set"), SecretOp::Set);
  EXPECT_EQ(secret_op("del"), SecretOp::Del);
  EXPECT_EQ(secret_op("delete"), SecretOp::Unknown);
  EXPECT_EQ(secret_op("GET"), SecretOp::Unknown);
}

// No value at all is null, while an empty value stays "". The length of 3 is needed because a
// string built from the literal alone would stop at its zero byte. Bytes that are not UTF-8 cannot
// be put in JSON and are answered with null.
TEST(Keychain, Replies) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {secret_value_json("tok\"en\t1"), "{\"ok\":true,\"value\":\"tok\\\"en\\t1\"}"},
      {secret_value_json(std::string("a\0b", 3)), "{\"ok\":true,\"value\":\"a\\u0000b\"}"},
      {secret_value_json(""), "{\"ok\":true,\"value\":\"\"}"},
      {secret_value_json(std::nullopt), "{\"ok\":true,\"value\":null}"},
      {secret_value_json("\xff\xfe"), "{\"ok\":true,\"value\":null}"},  // not UTF-8
      {secret_ok_json(), "{\"ok\":true}"},
      {secret_unknown_op_json(), "{\"ok\":false,\"error\":\"unknown secret op\"}"},
      {keychain_error_json(KeychainFailure::NoService),
       "{\"ok\":false,\"error\":\"keychain error -25291\"}"},
      {keychain_error_json(KeychainFailure::UnlockRefused),
       "{\"ok\":false,\"error\":\"keychain error -25308\"}"},
      {keychain_error_json(KeychainFailure::Cancelled),
       "{\"ok\":false,\"error\":\"keychain error -128\"}"},
      {keychain_error_json(KeychainFailure::Other),
       "{\"ok\":false,\"error\":\"keychain error -2070\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The reason is unescaped but its markup is left as it came. It may be empty, provided the space
// after the query id is present.
TEST(Auth, LinesAndReplies) {
  struct Case {
    const char* line;
    bool parsed;
    const char* reason;
  } cases[] = {
      {"AUTH q1 Unlock the vault", true, "Unlock the vault"},
      {"AUTH q1 ", true, ""},
      {"AUTH q1 <b>bold</b>\\nline", true, "<b>bold</b>\nline"},
      {"AUTH q1", false, ""},
  };
  for (const Case& c : cases) {
    auto r = parse_line(c.line);
    auto* a = dynamic_cast<AuthReq*>(r.get());
    ASSERT_EQ(a != nullptr, c.parsed) << c.line;
    if (!a) continue;
    EXPECT_EQ(a->qid, "q1");
    EXPECT_EQ(a->reason, c.reason);
  }
  // An empty reason is replaced by a fixed word, so the prompt is not blank.
  EXPECT_EQ(auth_prompt(""), "authenticate");
  EXPECT_EQ(auth_prompt("Sign"), "Sign");
  EXPECT_EQ(auth_json(true, std::nullopt), "{\"ok\":true,\"error\":null}");
  EXPECT_EQ(auth_json(false, std::string("Authentication failure")),
            "{\"ok\":false,\"error\":\"Authentication failure\"}");
}

// The source is the rest of the line, spaces and quotes included; an escaped line feed is what
// lets a script of several lines travel on one.
TEST(Osa, LinesAndReply) {
  auto r = parse_line("OSA q3 return 1 + 1\\ndisplay dialog \"x\"");
  auto* o = dynamic_cast<OsaReq*>(r.get());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->qid, "q3");
  EXPECT_EQ(o->source, "return 1 + 1\ndisplay dialog \"x\"");
  EXPECT_FALSE(parse_line("OSA q3"));
  EXPECT_EQ(osa_json(), "{\"ok\":false,\"error\":\"AppleScript is not available on Linux\"}");
}

}  // namespace
}  // namespace kivo
