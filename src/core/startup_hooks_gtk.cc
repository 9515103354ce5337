#include "core/startup_hooks.h"

namespace kivo {

void install_notif_delegate() {}
void install_media_scheme_hook() {}
void install_stock_key_fallback() {}
void install_devtools_key_monitor() {}
void install_default_menu_bar(webview_t) {}
void install_key_window_observer() {}

}  // namespace kivo
