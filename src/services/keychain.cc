/*
 * Parses secret requests and builds every JSON reply to them, without calling a secret store
 * itself. The backend queues the parsed request, picks its call through secret_op and maps its own
 * errors to a KeychainFailure, whose number ends up in the error text.
 */
#include "services/keychain.h"

#include "core/utf8.h"
#include "core/wire.h"

namespace kivo {

bool parse_secret(std::string_view line, std::unique_ptr<Req>& out) {
  const std::string_view rest = line.substr(7);
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<SecretReq>();
  r->qid = rest.substr(0, sp);
  const auto f = split_tabs(rest.substr(sp + 1));
  r->op = f[0];
  // Fields after the op are optional and stay empty when missing. Unescaping follows the split, so
  // a tab it yields cannot shift the fields.
  if (f.size() > 1) r->service = wire_unescape(f[1]);
  if (f.size() > 2) r->account = wire_unescape(f[2]);
  if (f.size() > 3) r->value = wire_unescape(f[3]);
  out = std::move(r);
  return true;
}

SecretOp secret_op(std::string_view op) {
  if (op == "get") return SecretOp::Get;
  if (op == "set") return SecretOp::Set;
  if (op == "del") return SecretOp::Del;
  return SecretOp::Unknown;
}

int keychain_status(KeychainFailure f) {
  switch (f) {
    case KeychainFailure::NoService: return -25291;      // no keychain available
    case KeychainFailure::UnlockRefused: return -25308;  // interaction not allowed
    case KeychainFailure::Cancelled: return -128;        // user cancelled
    case KeychainFailure::Other: return -2070;           // internal component
  }
  return -2070;
}

std::string secret_value_json(const std::optional<std::string>& bytes) {
  // JSON strings cannot carry arbitrary bytes, so such a secret reads as null; an empty secret is
  // still a value.
  if (!bytes || !utf8_well_formed(*bytes)) return "{\"ok\":true,\"value\":null}";
  return "{\"ok\":true,\"value\":" + json_escape(*bytes) + "}";
}

std::string secret_ok_json() { return "{\"ok\":true}"; }

std::string keychain_error_json(KeychainFailure f) {
  return "{\"ok\":false,\"error\":\"keychain error " + std::to_string(keychain_status(f)) + "\"}";
}

std::string secret_unknown_op_json() { return "{\"ok\":false,\"error\":\"unknown secret op\"}"; }

}  // namespace kivo
