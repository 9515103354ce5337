// GTK side of web/page_prompts.h.
#pragma once

typedef struct _WebKitWebView WebKitWebView;

namespace kivo {

// Media settings and the permission handler of one web view.
void install_page_prompts(WebKitWebView* view);

}  // namespace kivo
