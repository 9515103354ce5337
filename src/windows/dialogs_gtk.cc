/*
 * Shows a DialogPlan with GTK and passes its outcome to a callback, without waiting in place.
 * run_dialog holds the commands and puts a Showing on the heap, then a chooser or a message box
 * carries that pointer through its signals. Whichever signal ends the dialog goes through
 * hand_over, which calls the callback and releases the commands, and the Showing is deleted after
 * that. do_dialog and run_save_chooser are thin callers that turn the outcome into a reply or a
 * single path.
 */
#include "windows/dialogs_gtk.h"

#include <gtk/gtk.h>

#include "core/bridge_gtk.h"
#include "core/settings.h"
#include "web/autodlg_gtk.h"
#include "windows/windows.h"

namespace kivo {

namespace {

// One dialog on screen; answered once, however it ends.
struct Showing {
  // A copy, since the dialog outlives the call that asked for it and the caller's plan may be gone
  // by then.
  DialogPlan plan;
  std::function<void(const DialogResult&)> done;
  bool answered = false;
  GtkWidget* entry = nullptr;  // the prompt's field
};

// Pairs with the hold_commands in run_dialog, so the release must happen exactly once per dialog.
// A message box gets here twice, from its response and then from its destruction; the flag makes
// the second call do nothing. It is set before `done` runs, so a dialog destroyed from inside
// `done` is not answered again.
void hand_over(Showing* s, const DialogResult& result) {
  if (s->answered) return;
  s->answered = true;
  s->done(result);
  release_commands();
}

// shared-mime-info's type for a file name ending in ".<ext>", when it is
// sure of one.
std::optional<std::string> mime_for_extension(const std::string& ext) {
  const std::string name = "x." + ext;
  gboolean uncertain = TRUE;
  // With no data given, the guess rests on the name alone and no file is opened.
  gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
  std::optional<std::string> out;
  if (type && !uncertain) {
    if (gchar* mime = g_content_type_get_mime_type(type)) {
      out = mime;
      g_free(mime);
    }
  }
  g_free(type);
  return out;
}

// Ends a chooser: collects the paths, answers, then frees the dialog and the Showing. Nothing may
// use `s` after this.
void on_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* s = static_cast<Showing*>(data);
  DialogResult r;
  r.confirmed = response == GTK_RESPONSE_ACCEPT;
  if (r.confirmed) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
    for (GSList* l = files; l; l = l->next) {
      // A file without a local path gives null and is left out. A confirmed result can therefore
      // have no paths, which dialog_answer_json answers with null.
      if (char* path = g_file_get_path(G_FILE(l->data))) {
        r.paths.push_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  hand_over(s, r);
  gtk_native_dialog_destroy(native);
  // Destroying a native dialog does not drop the caller's reference, unlike destroying a window,
  // so the one from gtk_file_chooser_native_new is released here.
  g_object_unref(native);
  delete s;
}

void show_chooser(Showing* s, GtkWindow* parent, GtkFileFilter* own_filter) {
  const DialogPlan& p = s->plan;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = "Open";
  const char* accept = "_Open";
  if (p.kind == DialogPlan::PickFolder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    title = "Choose a Folder";
    accept = "_Choose";
  } else if (p.kind == DialogPlan::SaveFile) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    title = "Save";
    accept = "_Save";
  }
  // A native chooser is not a widget and no parent owns it: this reference keeps it alive until
  // on_chooser_response drops it.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title, parent, action, accept, "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_local_only(fc, TRUE);
  gtk_file_chooser_set_select_multiple(fc, p.kind == DialogPlan::OpenFiles);
  if (p.kind == DialogPlan::SaveFile) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (!p.folder.empty()) {
    gtk_file_chooser_set_current_folder(fc, p.folder.c_str());
  } else if (p.kind == DialogPlan::PickFolder) {
    // GTK opens on the recent files, where no folder can be chosen.
    gtk_file_chooser_set_current_folder(fc, g_get_home_dir());
  }
  if (p.kind == DialogPlan::SaveFile && !p.file_name.empty())
    gtk_file_chooser_set_current_name(fc, p.file_name.c_str());
  // A filter from the host wins over the plan's own. A folder chooser gets none from the plan, and
  // a plan filter with no known type adds none, so every file stays selectable.
  if (own_filter) {
    gtk_file_chooser_add_filter(fc, own_filter);
  } else if (p.kind != DialogPlan::PickFolder) {
    const std::vector<std::string> types = filter_types(p.filter, mime_for_extension);
    if (!types.empty()) {
      GtkFileFilter* f = gtk_file_filter_new();
      // The person sees the filter under its raw text, such as "png,jpg".
      gtk_file_filter_set_name(f, p.filter.c_str());
      for (const auto& t : types) gtk_file_filter_add_mime_type(f, t.c_str());
      gtk_file_chooser_add_filter(fc, f);  // takes the floating reference
    }
  }
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), s);
  kivo_test_autodlg_arm();
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void on_box_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* s = static_cast<Showing*>(data);
  DialogResult r;
  r.confirmed = response == GTK_RESPONSE_OK;
  // Read before the box is destroyed, because the entry is its child and goes with it. The text is
  // filled in on cancel too; `confirmed` tells the two apart.
  if (s->entry) r.text = gtk_entry_get_text(GTK_ENTRY(s->entry));
  hand_over(s, r);
  // Runs the "destroy" handler connected in show_box, which deletes `s`, so this has to be the
  // last step.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_box(Showing* s, GtkWindow* parent, bool page_modal) {
  const DialogPlan& p = s->plan;
  const GtkMessageType type = p.kind == DialogPlan::Alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION;
  // The message goes in through "%s", so a percent sign in it is shown as it is and not read as a
  // format.
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                        p.message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), p.title.empty() ? g_app_name.c_str() : p.title.c_str());
  if (page_modal) {
    // Modal to its page's window only: a group of its own keeps its grab
    // off the other windows, and it goes with its window. That window can
    // still be closed under it with its close button, which answers the
    // dialog as cancelled.
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, GTK_WINDOW(d));
    // The box, as a member, keeps the group alive once this reference is gone.
    g_object_unref(group);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
  }
  if (!p.detail.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", p.detail.c_str());
  // The platform's order: the affirmative button last. Escape closes the
  // box, which answers as the cancel button does, whatever its title.
  if (!p.cancel_label.empty())
    gtk_dialog_add_button(GTK_DIALOG(d), p.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(d), p.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  if (p.kind == DialogPlan::Prompt) {
    s->entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(s->entry), p.initial.c_str());
    // Enter in the field then gives the default response, which is OK.
    gtk_entry_set_activates_default(GTK_ENTRY(s->entry), TRUE);
    gtk_widget_set_size_request(s->entry, 260, 24);
    gtk_widget_set_halign(s->entry, GTK_ALIGN_START);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d));
    gtk_box_pack_start(GTK_BOX(area), s->entry, FALSE, FALSE, 0);
    // The entry needs its own show, as gtk_widget_show on the box does not reach down to children
    // added here.
    gtk_widget_show(s->entry);
  }
  g_signal_connect(d, "response", G_CALLBACK(on_box_response), s);
  // Gone without a response (destroyed from outside): still answered once.
  g_signal_connect(d, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<Showing*>(data);
                     // After a normal response this finds the dialog answered already and only the
                     // delete counts. Otherwise the default result, unconfirmed, answers it as
                     // cancelled.
                     hand_over(s, DialogResult{});
                     delete s;
                   }),
                   s);
  kivo_test_autodlg_arm();
  gtk_widget_show(d);
  if (s->entry) gtk_widget_grab_focus(s->entry);
  gtk_window_present(GTK_WINDOW(d));
}

}  // namespace

// Prefers an active window to a merely visible one, and the main window within each of the two
// groups. With main visible but another launcher window active, that other window is returned.
GtkWindow* focused_launcher_window() {
  GtkWindow* main = g_w ? window_for_id(g_w, "main") : nullptr;
  if (main && gtk_window_is_active(main)) return main;
  for (const auto& [id, e] : g_windows)
    if (e.window && gtk_window_is_active(e.window)) return e.window;
  if (main && gtk_widget_get_visible(GTK_WIDGET(main))) return main;
  for (const auto& [id, e] : g_windows)
    if (e.window && gtk_widget_get_visible(GTK_WIDGET(e.window))) return e.window;
  return nullptr;
}

void run_dialog(const DialogPlan& plan, std::function<void(const DialogResult&)> done,
                const DialogHost& host) {
  hold_commands();
  auto* s = new Showing{plan, std::move(done)};
  GtkWindow* parent = host.parent ? host.parent : focused_launcher_window();
  if (plan.is_file_chooser())
    show_chooser(s, parent, host.filter);
  else
    show_box(s, parent, host.parent != nullptr);
}

void run_save_chooser(const std::string& name, const std::string& folder,
                      std::function<void(std::optional<std::string>)> done) {
  DialogPlan p;
  p.kind = DialogPlan::SaveFile;
  p.file_name = name;
  p.folder = folder;
  // Calls `done` on either branch, so a chooser confirmed without a usable path reports nothing,
  // just like a cancelled one.
  run_dialog(p, [done = std::move(done)](const DialogResult& r) {
    if (r.confirmed && !r.paths.empty())
      done(r.paths.front());
    else
      done(std::nullopt);
  });
}

void do_dialog(webview_t w, std::unique_ptr<Req> req) {
  auto& r = static_cast<DlgReq&>(*req);
  DialogPlan plan = dialog_plan(r.kind, r.args, g_app_name);
  // The request is freed when this function returns, so the qid and the plan are captured as
  // copies for the later answer.
  run_dialog(plan, [w, qid = r.qid, plan](const DialogResult& result) {
    reply_to_call(w, qid, 0, dialog_answer_json(plan, result));
  });
}

}  // namespace kivo
