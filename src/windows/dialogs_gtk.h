// Native dialogs shown without a nested loop: the commands behind one wait
// (hold_commands) until its answer has been handed over; timers, drawing
// and the end of the app go on meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/dispatch.h"
#include "windows/dialogs.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkFileFilter GtkFileFilter;

namespace kivo {

// Where a page's own dialog shows: over that page's window (a message box
// is modal to that window only), and for a file input with the filter the
// page asked for.
struct DialogHost {
  GtkWindow* parent = nullptr;  // none: the focused launcher window, app-modal
  GtkFileFilter* filter = nullptr;  // not taken; a chooser adds it first
};

// Shows the dialog of `plan` modal and transient for the focused launcher
// window (or as `host` says), arms the automatic test answer, and calls `done` once with the
// outcome (a dialog that goes away unanswered counts as cancelled). The
// commands are held from now until `done` has returned.
void run_dialog(const DialogPlan& plan, std::function<void(const DialogResult&)> done,
                const DialogHost& host = {});

// A save chooser for a file named `name` in `folder`: `done` gets the chosen
// path, or nothing when it was cancelled. Commands are held meanwhile.
void run_save_chooser(const std::string& name, const std::string& folder,
                      std::function<void(std::optional<std::string>)> done);

// The window the person is working in: a dialog stays above it (a window
// manager keeps a transient window over its parent). Null when the app
// shows no window.
GtkWindow* focused_launcher_window();

void do_dialog(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
