// The app's web context (GTK side of core/web_data.h).
#pragma once

#include <glib.h>

#include "core/web_data.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace kivo {

// Where the web context keeps its data; set before its first use.
void set_web_data_dirs(const WebDataDirs& dirs);

// The one web context of the app's web views, created on first use with a
// website data manager for the directories set above (created 0700). When
// they cannot be created, the data is kept in memory only, with a
// diagnostic: never in a place another app reads.
WebKitWebContext* app_web_context();

// At exit, after every web view is gone: drops the context and lets
// WebKit's helper processes end (the network process writes the stores on
// its way out), for at most `budget_us`.
void release_web_context_and_wait(gint64 budget_us);

}  // namespace kivo
