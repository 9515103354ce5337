#include "app/startup_hooks.h"

#include <webkit2/webkit2.h>

#include "core/web_data_gtk.h"

namespace kivo {

void install_notif_delegate() {}

// Every web view of the process knows the media scheme, as a secure origin
// that may be fetched across origins. Until the media proxy is built here,
// a request on it fails plainly instead of hanging or passing as found.
void install_media_scheme_hook() {
  WebKitWebContext* ctx = app_web_context();
  webkit_web_context_register_uri_scheme(
      ctx, "kivo-media",
      [](WebKitURISchemeRequest* request, gpointer) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                                          "the media proxy is not available in this launcher");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
      },
      nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, "kivo-media");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "kivo-media");
}

}  // namespace kivo
