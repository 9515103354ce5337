// "SHARE" on Linux. There is no share picker on this desktop (the portal
// offers e-mail only), so the launcher shows a menu of what this machine
// can do with the items, pointing at the page's point: e-mail (through the
// desktop portal, else the default mail handler), copy (as the clipboard
// writer writes text and files) and, for files, open with a chosen app.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <string>

#include "services/clipboard.h"
#include "services/services_gtk.h"
#include "services/share.h"
#include "windows/windows.h"

namespace kivo {

namespace {

// The menu shown last; it goes when another is shown.
GtkWidget* g_share_menu = nullptr;

struct Shared {
  ShareItems items;
  GtkWindow* parent = nullptr;  // weak
  ~Shared() {
    if (parent)
      g_object_remove_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
  }
};

std::string joined_text(const ShareItems& s) {
  if (s.url.empty()) return s.text;
  return s.text.empty() ? s.url : s.text + "\n" + s.url;
}

void mail_by_handler(const ShareItems& s) {
  g_app_info_launch_default_for_uri(share_mailto(s).c_str(), nullptr, nullptr);
}

void on_composed(GObject* bus, GAsyncResult* res, gpointer data) {
  std::unique_ptr<ShareItems> s(static_cast<ShareItems*>(data));
  GError* err = nullptr;
  GVariant* out =
      g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(bus), nullptr, res, &err);
  if (out) {
    g_variant_unref(out);
    return;
  }
  // No portal on this bus: the mail handler gets what a mailto: URI carries.
  g_error_free(err);
  mail_by_handler(*s);
}

void share_email(const Shared& sh) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    mail_by_handler(sh.items);
    return;
  }
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
  const std::string body = joined_text(sh.items);
  if (!body.empty()) g_variant_builder_add(&opts, "{sv}", "body", g_variant_new_string(body.c_str()));
  GUnixFDList* fds = g_unix_fd_list_new();
  GVariantBuilder handles;
  g_variant_builder_init(&handles, G_VARIANT_TYPE("ah"));
  bool any = false;
  for (const std::string& f : sh.items.files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const int idx = g_unix_fd_list_append(fds, fd, nullptr);
    ::close(fd);
    if (idx < 0) continue;
    g_variant_builder_add(&handles, "h", idx);
    any = true;
  }
  if (any)
    g_variant_builder_add(&opts, "{sv}", "attachment_fds", g_variant_builder_end(&handles));
  else
    g_variant_builder_clear(&handles);
  g_dbus_connection_call_with_unix_fd_list(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Email", "ComposeEmail", g_variant_new("(sa{sv})", "", &opts),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, fds, nullptr, on_composed,
      new ShareItems(sh.items));
  g_object_unref(fds);
  g_object_unref(bus);
}

void share_copy(const Shared& sh) {
  auto w = std::make_unique<ClipWriteReq>();
  w->text = joined_text(sh.items);
  w->paths = sh.items.files;
  do_clip_write(nullptr, std::move(w));
}

void share_open_with(const Shared& sh) {
  if (sh.items.files.empty()) return;
  GFile* first = g_file_new_for_path(sh.items.files[0].c_str());
  GtkWidget* dlg = gtk_app_chooser_dialog_new(sh.parent, GTK_DIALOG_MODAL, first);
  g_object_unref(first);
  auto* files = new std::vector<std::string>(sh.items.files);
  g_signal_connect_data(
      dlg, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* paths = static_cast<std::vector<std::string>*>(data);
        if (response == GTK_RESPONSE_OK)
          if (GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(d))) {
            GList* list = nullptr;
            for (const std::string& p : *paths) list = g_list_append(list, g_file_new_for_path(p.c_str()));
            g_app_info_launch(app, list, nullptr, nullptr);
            g_list_free_full(list, g_object_unref);
            g_object_unref(app);
          }
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      files, [](gpointer data, GClosure*) { delete static_cast<std::vector<std::string>*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dlg);
}

void add_item(GtkWidget* menu, const char* label, void (*act)(const Shared&),
              const std::shared_ptr<Shared>& sh) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  struct Act {
    void (*fn)(const Shared&);
    std::shared_ptr<Shared> sh;
  };
  g_signal_connect_data(
      item, "activate",
      G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* a = static_cast<Act*>(data);
        a->fn(*a->sh);
      }),
      new Act{act, sh}, [](gpointer data, GClosure*) { delete static_cast<Act*>(data); },
      GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
}

}  // namespace

void do_share(webview_t w, std::unique_ptr<Req> req) {
  auto* r = static_cast<ShareReq*>(req.get());
  WebKitWebView* view = webview_for_id(w, r->window);
  const ShareItems items = share_items(*r);
  const auto actions = share_actions(items);
  if (!view || actions.empty()) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(view));
  if (!gw || !gtk_widget_get_mapped(GTK_WIDGET(view))) return;

  auto sh = std::make_shared<Shared>();
  sh->items = items;
  if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view)); GTK_IS_WINDOW(top)) {
    sh->parent = GTK_WINDOW(top);
    g_object_add_weak_pointer(G_OBJECT(top), reinterpret_cast<gpointer*>(&sh->parent));
  }
  if (g_share_menu) gtk_widget_destroy(g_share_menu);
  GtkWidget* menu = gtk_menu_new();
  g_share_menu = menu;
  g_object_add_weak_pointer(G_OBJECT(menu), reinterpret_cast<gpointer*>(&g_share_menu));
  for (ShareAction a : actions) {
    switch (a) {
      case ShareAction::Email: add_item(menu, "_Email", share_email, sh); break;
      case ShareAction::Copy: add_item(menu, "_Copy", share_copy, sh); break;
      case ShareAction::OpenWith: add_item(menu, "_Open With…", share_open_with, sh); break;
    }
  }
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(view), nullptr);
  // The view's own window may start where the view does not (a menu bar
  // above it shares the toplevel's window): page coordinates are made
  // relative to the view's allocation.
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(view), &a);
  int ox = 0, oy = 0;
  if (!gtk_widget_get_has_window(GTK_WIDGET(view))) {
    ox = a.x;
    oy = a.y;
  }
  // Far off the page is as far as the toolkit goes.
  constexpr int kFar = 1 << 20;
  const GdkRectangle at{ox + std::clamp(r->x, -kFar, kFar), oy + std::clamp(r->y, -kFar, kFar), 1, 1};
  // Above the point when there is room, below it otherwise.
  g_object_set(menu, "anchor-hints", GDK_ANCHOR_FLIP_Y | GDK_ANCHOR_SLIDE | GDK_ANCHOR_RESIZE,
               nullptr);
  gtk_menu_popup_at_rect(GTK_MENU(menu), gw, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_SOUTH_WEST,
                         nullptr);
}

}  // namespace kivo
