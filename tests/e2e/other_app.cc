// Another app for the tests: an X client that is not the launcher.
//
//   other_app [--window TITLE] [--primary] [--stall] [--ready FILE]
//             [TARGET=TEXT | TARGET=@FILE | TARGET=%16HEX ...]
//
// With --window it shows a normal window titled TITLE. With targets it
// takes the CLIPBOARD (or PRIMARY with --primary) and offers them: the
// text as is, a file's bytes, or (for "%16") hex bytes as 16-bit data.
// With --stall it never answers a request for the content (its loop
// blocks), as a hung app would. FILE is written once all is in place. It
// runs until it is killed or another client takes its selection.
#include <gtk/gtk.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Offer {
  std::string target, bytes;
  int format = 8;
};
std::vector<Offer> g_offers;
bool g_stall = false;

void get(GtkClipboard*, GtkSelectionData* sd, guint info, gpointer) {
  if (g_stall) {
    for (;;) g_usleep(G_USEC_PER_SEC);
  }
  const Offer& o = g_offers[info];
  gtk_selection_data_set(sd, gdk_atom_intern(o.target.c_str(), FALSE), o.format,
                         reinterpret_cast<const guchar*>(o.bytes.data()),
                         static_cast<gint>(o.bytes.size()));
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string title, ready;
  bool primary = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--window" && i + 1 < argc) {
      title = argv[++i];
    } else if (a == "--ready" && i + 1 < argc) {
      ready = argv[++i];
    } else if (a == "--primary") {
      primary = true;
    } else if (a == "--stall") {
      g_stall = true;
    } else if (size_t eq = a.find('='); eq != std::string::npos) {
      Offer o{a.substr(0, eq), a.substr(eq + 1)};
      if (o.bytes.rfind("@", 0) == 0) {
        std::ifstream in(o.bytes.substr(1), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        o.bytes = ss.str();
      } else if (o.bytes.rfind("%16", 0) == 0) {
        o.bytes = from_hex(o.bytes.substr(3));
        o.format = 16;
      }
      g_offers.push_back(o);
    }
  }
  g_set_prgname("kivo-other-app");
  gtk_init(&argc, &argv);
  if (!title.empty()) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w), 300, 200);
    gtk_window_move(GTK_WINDOW(w), 600, 300);
    gtk_widget_show_all(w);
    // Mapped and known to the window manager before anyone is told.
    while (!gtk_widget_get_mapped(w)) gtk_main_iteration();
  }
  if (!g_offers.empty()) {
    std::vector<GtkTargetEntry> entries;
    for (size_t i = 0; i < g_offers.size(); ++i)
      entries.push_back({const_cast<gchar*>(g_offers[i].target.c_str()), 0, guint(i)});
    GtkClipboard* cb = gtk_clipboard_get(primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
    if (!gtk_clipboard_set_with_data(cb, entries.data(), guint(entries.size()), get,
                                     [](GtkClipboard*, gpointer) { gtk_main_quit(); }, nullptr))
      return 1;
  }
  gdk_display_sync(gdk_display_get_default());
  if (!ready.empty()) std::ofstream(ready) << "ready\n";
  gtk_main();
  return 0;
}
