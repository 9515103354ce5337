// Secrets in the Secret Service (gnome-keyring, KWallet) through libsecret:
// the default collection, items of our own schema. The schema's name is
// part of every search, so items other programs keep under the same
// attributes are never read, replaced or removed.
#include <libsecret/secret.h>
#include <string.h>

#include <cstdio>
#include <deque>
#include <memory>

#include "core/link.h"
#include "services/keychain.h"

namespace kivo {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.kivojs.Secret",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// One call at a time, in the order they came: an unlock prompt may keep
// the first one waiting for a person, and a "get" behind a "set" of the
// same key must see what was set.
std::deque<std::unique_ptr<SecretReq>> g_secret_queue;
bool g_secret_busy = false;

void wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

KeychainFailure classify(const GError* e) {
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return KeychainFailure::Cancelled;
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED)
    return KeychainFailure::UnlockRefused;
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
        return KeychainFailure::NoService;
      default:
        return KeychainFailure::Other;
    }
  }
  // No session bus to reach a service on.
  if (e->domain == G_IO_ERROR &&
      (e->code == G_IO_ERROR_NOT_FOUND || e->code == G_IO_ERROR_CONNECTION_REFUSED ||
       e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_TIMED_OUT ||
       e->code == G_IO_ERROR_FAILED))
    return KeychainFailure::NoService;
  return KeychainFailure::Other;
}

void start_next();

// The error's text names the call and the service, never the value.
void finish(const std::string& json, GError* error) {
  if (error) {
    std::fprintf(stderr, "launcher: secret store: %s\n", error->message);
    g_error_free(error);
  }
  std::unique_ptr<SecretReq> r = std::move(g_secret_queue.front());
  g_secret_queue.pop_front();
  sock_write_line("GOT " + r->qid + " " + json);
  wipe(r->value);
  g_secret_busy = false;
  start_next();
}

void on_lookup(GObject*, GAsyncResult* res, gpointer) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_finish(res, &error);
  if (error) return finish(keychain_error_json(classify(error)), error);
  std::optional<std::string> bytes;
  if (value) {
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    bytes.emplace(data, len);
    secret_value_unref(value);
  }
  std::string json = secret_value_json(bytes);
  if (bytes) wipe(*bytes);
  finish(json, nullptr);
  wipe(json);
}

void on_store(GObject*, GAsyncResult* res, gpointer) {
  GError* error = nullptr;
  if (!secret_password_store_finish(res, &error) || error)
    return finish(keychain_error_json(error ? classify(error) : KeychainFailure::Other), error);
  finish(secret_ok_json(), nullptr);
}

void on_clear(GObject*, GAsyncResult* res, gpointer) {
  GError* error = nullptr;
  secret_password_clear_finish(res, &error);  // false without error: nothing was there
  if (error) return finish(keychain_error_json(classify(error)), error);
  finish(secret_ok_json(), nullptr);
}

void start_next() {
  while (!g_secret_busy && !g_secret_queue.empty() &&
         secret_op(g_secret_queue.front()->op) == SecretOp::Unknown) {
    sock_write_line("GOT " + g_secret_queue.front()->qid + " " + secret_unknown_op_json());
    wipe(g_secret_queue.front()->value);
    g_secret_queue.pop_front();
  }
  if (g_secret_busy || g_secret_queue.empty()) return;
  SecretReq& r = *g_secret_queue.front();
  const char* svc = r.service.c_str();
  const char* acc = r.account.c_str();
  switch (secret_op(r.op)) {
    case SecretOp::Get:
      g_secret_busy = true;
      secret_password_lookup(schema(), nullptr, on_lookup, nullptr, "service", svc,
                             "account", acc, nullptr);
      return;
    case SecretOp::Set: {
      g_secret_busy = true;
      // The store replaces an item with the same attributes: one item per key.
      SecretValue* value = secret_value_new(r.value.data(), static_cast<gssize>(r.value.size()),
                                            "text/plain");
      wipe(r.value);
      const std::string label = r.service + " " + r.account;
      secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                   nullptr, on_store, nullptr, "service", svc, "account", acc,
                                   nullptr);
      secret_value_unref(value);
      return;
    }
    case SecretOp::Del:
      g_secret_busy = true;
      secret_password_clear(schema(), nullptr, on_clear, nullptr, "service", svc, "account", acc,
                            nullptr);
      return;
    case SecretOp::Unknown:
      return;  // answered above
  }
}

}  // namespace

void do_secret(webview_t, std::unique_ptr<Req> req) {
  g_secret_queue.emplace_back(static_cast<SecretReq*>(req.release()));
  start_next();
}

}  // namespace kivo
