// Find, print, PDF and reload on the toolkit side.
#pragma once

#include <memory>

#include "core/dispatch.h"

namespace kivo {

void do_find(webview_t w, std::unique_ptr<Req> req);
void do_stopfind(webview_t w, std::unique_ptr<Req> req);
void do_print(webview_t w, std::unique_ptr<Req> req);
void do_pdf(webview_t w, std::unique_ptr<Req> req);
void do_reload(webview_t w, std::unique_ptr<Req> req);

// The print dialog runs its own loop; ending the app cancels it first, or
// the end would wait for a person to close it.
void cancel_print_dialogs();

}  // namespace kivo
