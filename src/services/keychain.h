// "SECRET": small secrets of the app in the user's secret store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kivo {

struct SecretReq : Req {
  std::string qid;
  std::string op;  // "get", "set" or "del"
  std::string service;
  std::string account;
  std::string value;  // for "set"
};

bool parse_secret(std::string_view line, std::unique_ptr<Req>& out);

enum class SecretOp { Get, Set, Del, Unknown };
SecretOp secret_op(std::string_view op);

// How a call to the secret store went wrong, as far as the app can act on
// it; each has the status code of the same meaning that apps already
// know from other systems' keychains.
enum class KeychainFailure {
  NoService,      // no secret store answers
  UnlockRefused,  // the store stays locked
  Cancelled,      // the person dismissed the unlock prompt
  Other,
};
int keychain_status(KeychainFailure f);

// Replies: a value read (null when absent or not UTF-8), success, a
// failure, an unknown op.
std::string secret_value_json(const std::optional<std::string>& bytes);
std::string secret_ok_json();
std::string keychain_error_json(KeychainFailure f);
std::string secret_unknown_op_json();

void do_secret(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
