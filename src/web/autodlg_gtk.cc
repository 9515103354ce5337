/*
 * Runs a repeating timer on the UI loop that looks for a mapped modal window and answers it. A
 * message box is answered once and ends the timer. A chooser may need several tries, so the timer
 * goes on until it is cancelled or no modal window is found any more. The Armed record carries the
 * state from one look to the next and belongs to the timer.
 */
#include "web/autodlg_gtk.h"

#include <gtk/gtk.h>

#include <vector>

#include "web/autodlg.h"

namespace kivo {

namespace {

struct Armed {
  AutoAnswer answer;
  int looks_left;
  GtkWindow* chooser = nullptr;  // compared only: the chooser last answered
  int attempt = 0;
};

void collect_buttons(GtkWidget* w, std::vector<GtkWidget*>& out) {
  if (GTK_IS_BUTTON(w) && gtk_widget_get_visible(w) && gtk_widget_get_sensitive(w))
    out.push_back(w);
  // gtk_container_forall also visits internal children, which gtk_container_foreach would skip.
  if (GTK_IS_CONTAINER(w))
    gtk_container_forall(
        GTK_CONTAINER(w),
        [](GtkWidget* kid, gpointer data) {
          collect_buttons(kid, *static_cast<std::vector<GtkWidget*>*>(data));
        },
        &out);
}

GtkWindow* modal_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_modal(w) && gtk_widget_get_mapped(GTK_WIDGET(w))) found = w;
  }
  // Only the list is freed; the windows still belong to GTK.
  g_list_free(all);
  return found;
}

// True when the chooser has been dealt with for good.
bool answer_chooser(GtkWindow* w, Armed* armed) {
  // A different chooser starts again at attempt 0, so it gets Return first.
  armed->attempt = w == armed->chooser ? armed->attempt + 1 : 0;
  armed->chooser = w;
  GtkFileChooser* fc = GTK_FILE_CHOOSER(w);
  bool nothing = false;
  // Other chooser actions, such as saving, leave `nothing` false and are not cancelled on that
  // account.
  if (gtk_file_chooser_get_action(fc) == GTK_FILE_CHOOSER_ACTION_OPEN) {
    GSList* files = gtk_file_chooser_get_files(fc);
    nothing = files == nullptr;
    g_slist_free_full(files, g_object_unref);
  }
  switch (autodlg_chooser_action(armed->answer, armed->attempt, nothing)) {
    case ChooserAction::Cancel:
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
      return true;
    case ChooserAction::PressReturn:
      // When the window has no default to activate, the accept response stands in for Return.
      if (!gtk_window_activate_default(w)) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
      return false;
    case ChooserAction::Accept:
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
      return false;
  }
  return true;
}

void answer_box(GtkWindow* w, AutoAnswer answer) {
  std::vector<GtkWidget*> buttons;
  collect_buttons(GTK_WIDGET(w), buttons);
  std::vector<AutoButton> seen;
  // One entry is added per button in the same order, so the index chosen from `seen` is also valid
  // in `buttons`.
  for (GtkWidget* b : buttons) {
    AutoButton a;
    a.is_default = gtk_widget_has_default(b);
    a.cancels = GTK_IS_DIALOG(w) &&
                gtk_dialog_get_response_for_widget(GTK_DIALOG(w), b) == GTK_RESPONSE_CANCEL;
    seen.push_back(a);
  }
  if (auto i = autodlg_button(answer, seen)) gtk_button_clicked(GTK_BUTTON(buttons[*i]));
}

gboolean look(gpointer data) {
  auto* armed = static_cast<Armed*>(data);
  if (GtkWindow* w = modal_window()) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w)) {
      answer_box(w, armed->answer);
      return G_SOURCE_REMOVE;
    }
    // Looked at again next time: a chooser that took the answer is gone.
    if (answer_chooser(w, armed)) return G_SOURCE_REMOVE;
    return G_SOURCE_CONTINUE;
  }
  // A chooser was answered earlier and no modal window is left, so stop here rather than answer
  // some later dialog.
  if (armed->chooser) return G_SOURCE_REMOVE;
  // Only looks that find nothing count down: from 31, the thirty-first reaches 0 and ends the
  // timer.
  return --armed->looks_left > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

void kivo_test_autodlg_arm() {
  const AutoAnswer answer = autodlg_answer(g_getenv("KIVOJS_TEST_AUTODLG"));
  if (answer == AutoAnswer::Off) return;
  // The destroy callback frees Armed whenever the source is removed, so look must not delete it.
  g_timeout_add_full(G_PRIORITY_DEFAULT, kAutodlgIntervalMs, look,
                     new Armed{answer, kAutodlgLooks},
                     [](gpointer p) { delete static_cast<Armed*>(p); });
}

}  // namespace kivo
