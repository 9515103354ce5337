// The person proves they own the account the app runs as: the account's
// password, asked for in the launcher's own dialog, checked by the user's
// PAM authentication stack (as a screen locker checks it) on a thread of
// its own, since a failed attempt makes PAM wait before it answers.
#include <gtk/gtk.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/link.h"
#include "core/settings.h"
#include "services/auth.h"
#include "web/autodlg_gtk.h"
#include "windows/dialogs_gtk.h"

namespace kivo {

namespace {

// Our own PAM service; systems without a file for it use "other".
constexpr const char* kPamService = "kivojs";

struct Attempt {
  std::string qid;
  std::string user;
  std::string password;  // wiped once PAM is done with it
  bool ok = false;
  std::optional<std::string> error;
  bool answered = false;
};

void wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

// PAM asks; only the password typed into the dialog answers, and only the
// one question that hides what is typed. Anything else it would want
// (a one-time code after the password, a new password) this dialog
// cannot give, and the attempt fails.
int converse(int n, const struct pam_message** msg, struct pam_response** resp, void* data) {
  auto* a = static_cast<Attempt*>(data);
  auto* r = static_cast<pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (!r) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    const int style = msg[i]->msg_style;
    if (style == PAM_PROMPT_ECHO_OFF && !a->answered) {
      a->answered = true;
      r[i].resp = strdup(a->password.c_str());
    } else if (style == PAM_ERROR_MSG || style == PAM_TEXT_INFO) {
      r[i].resp = nullptr;
    } else {
      for (int j = 0; j < i; ++j)
        if (r[j].resp) {
          explicit_bzero(r[j].resp, std::strlen(r[j].resp));
          std::free(r[j].resp);
        }
      std::free(r);
      return PAM_CONV_ERR;
    }
  }
  *resp = r;
  return PAM_SUCCESS;
}

void check_password(Attempt* a) {
  pam_conv conv{converse, a};
  pam_handle_t* pamh = nullptr;
  int rc = pam_start(kPamService, a->user.c_str(), &conv, &pamh);
  if (rc != PAM_SUCCESS) {
    a->error = kAuthUnavailable;
  } else {
    rc = pam_authenticate(pamh, 0);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pamh, 0);
    a->ok = rc == PAM_SUCCESS;
    if (!a->ok) a->error = pam_strerror(pamh, rc);
    pam_end(pamh, rc);
  }
  wipe(a->password);
}

void answer(Attempt* a) {
  sock_write_line("GOT " + a->qid + " " + auth_json(a->ok, a->error));
  delete a;
  release_commands();
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* a = static_cast<Attempt*>(data);
  GtkEntry* entry = GTK_ENTRY(g_object_get_data(G_OBJECT(dialog), "kivo-password"));
  if (response == GTK_RESPONSE_OK) a->password = gtk_entry_get_text(entry);
  // The field's own copy goes with the dialog; cleared first, so the
  // text does not linger in a widget that may outlive this moment.
  gtk_entry_set_text(entry, "");
  g_signal_handlers_disconnect_by_data(dialog, a);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response != GTK_RESPONSE_OK) {
    a->error = kAuthCancelled;
    return answer(a);
  }
  try {
    std::thread([a] {
      check_password(a);
      g_idle_add(
          [](gpointer p) -> gboolean {
            answer(static_cast<Attempt*>(p));
            return G_SOURCE_REMOVE;
          },
          a);
    }).detach();
  } catch (const std::system_error&) {
    wipe(a->password);
    a->error = kAuthUnavailable;
    answer(a);
  }
}

// Gone without an answer (its window closed under it): cancelled.
void on_destroy(GtkWidget*, gpointer data) {
  auto* a = static_cast<Attempt*>(data);
  a->error = kAuthCancelled;
  answer(a);
}

std::optional<std::string> user_name() {
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace

// The commands behind it wait until it is answered, as behind any dialog.
void do_auth(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<AuthReq*>(req.get());
  const auto user = user_name();
  if (!user) {
    sock_write_line("GOT " + r->qid + " " + auth_json(false, std::string(kAuthUnavailable)));
    return;
  }
  hold_commands();
  auto* a = new Attempt;
  a->qid = r->qid;
  a->user = *user;

  GtkWindow* parent = focused_launcher_window();
  GtkWidget* d = gtk_dialog_new_with_buttons(
      "Authenticate", parent,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_Cancel",
      GTK_RESPONSE_CANCEL, "_Authenticate", GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(d));
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  // The app's words, shown as they are: never read as markup.
  GtkWidget* reason = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(reason), auth_prompt(r->reason).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(reason), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(reason), 50);
  gtk_label_set_xalign(GTK_LABEL(reason), 0);
  GtkWidget* who = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(who), ("Password for " + *user + ":").c_str());
  gtk_label_set_xalign(GTK_LABEL(who), 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_box_pack_start(GTK_BOX(box), reason, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), who, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  g_object_set_data(G_OBJECT(d), "kivo-password", entry);
  g_signal_connect(d, "response", G_CALLBACK(on_response), a);
  g_signal_connect(d, "destroy", G_CALLBACK(on_destroy), a);
  gtk_widget_show_all(d);
  gtk_widget_grab_focus(entry);
  kivo_test_autodlg_arm();
}

}  // namespace kivo
