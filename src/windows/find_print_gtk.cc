/*
 * Carries out find, print, PDF and reload on WebKitGTK views. Finds and their stops wait in a
 * queue per view: a search ends in a signal, a match then starts the counting script, and the
 * reply starts the next job. PDFs wait in one queue for the whole app and go through measuring,
 * printing to a temporary file and moving the result into place. Both queues keep the running job
 * at the front until it is done, and starting the next one depends on that. Printing with a dialog
 * blocks in a nested loop, and reload acts at once.
 */
#include "windows/find_print_gtk.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <set>

#include "core/bridge.h"
#include "core/bridge_gtk.h"
#include "core/link.h"
#include "core/settings.h"
#include "core/utf8.h"
#include "windows/find_print.h"
#include "windows/windows.h"

namespace kivo {

namespace {

// Scripts of the launcher's own run here, apart from the page's globals.
const char kWorld[] = "kivo-launcher";

// The engine's find highlights up to this many matches; the answer's
// count comes from the counting script, not from here.
constexpr guint kEngineMatchLimit = 1000;

// GVariant strings must be valid UTF-8, and the engine's search text is UTF-8 too, so a malformed
// term is mended before it reaches either.
std::string valid_utf8(const std::string& s) {
  return utf8_well_formed(s) ? s : utf8_mended(s);
}

// ---- Find ----

// The engine reports finds per web view, not per request: the requests of
// a view wait here and run one at a time, each answered once.
struct FindJob {
  std::string qid;
  std::string term;
  bool forward = true;
  bool match_case = false;
  bool stop = false;  // a "STOPFIND", kept in line with the finds
};

struct FindQueue {
  WebKitWebView* view = nullptr;
  webview_t w = nullptr;
  std::deque<FindJob> jobs;
  // Searching lasts from the engine call to its signal, Counting from there to the script's
  // result. The job stays at the front of `jobs` through both. Callbacks compare the phase to tell
  // whether they are still expected.
  enum { Idle, Searching, Counting } phase = Idle;
  // Set when the view is destroyed. A count still under way keeps the queue in memory, so its
  // callback can read this and stop.
  bool gone = false;
};

const char kFindKey[] = "kivo-find-queue";

void run_next(FindQueue* q);

// Takes the job out and goes back to Idle before replying, because run_next starts nothing in
// another phase and would otherwise start the same job again.
void finish_front(FindQueue* q, const std::string& json) {
  if (q->jobs.empty()) return;
  FindJob job = std::move(q->jobs.front());
  q->jobs.pop_front();
  q->phase = FindQueue::Idle;
  reply_to_call(q->w, job.qid, 0, json);
  run_next(q);
}

struct CountCall {
  // A share in the queue for the time the script runs: the view's own share may be gone before the
  // result arrives.
  std::shared_ptr<FindQueue> q;
};

// Answers the front job with the script's text. A failed call or a result that is not a string
// leaves the fallback, which says found without a count.
void on_counted(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<CountCall> call(static_cast<CountCall*>(data));
  GError* err = nullptr;
  JSCValue* v =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
  std::string json = find_uncounted_json();
  if (v && jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    json = text;
    g_free(text);
  }
  if (v) g_object_unref(v);
  g_clear_error(&err);
  FindQueue* q = call->q.get();
  // After abandon the phase is Idle and the job has been dealt with, so a count that arrives then
  // must not answer again.
  if (q->gone || q->phase != FindQueue::Counting) return;
  finish_front(q, json);
}

void on_found(WebKitFindController*, guint, gpointer data) {
  auto* q = static_cast<FindQueue*>(data);
  // The signal is per view and carries no request, so the phase decides whether it belongs to the
  // front job. Moving to Counting also makes a repeated signal harmless.
  if (q->phase != FindQueue::Searching || q->jobs.empty()) return;
  q->phase = FindQueue::Counting;
  const FindJob& job = q->jobs.front();
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "term", g_variant_new_string(valid_utf8(job.term).c_str()));
  // Arguments carry numbers, strings and dictionaries only.
  g_variant_builder_add(&args, "{sv}", "matchCase", g_variant_new_string(job.match_case ? "1" : "0"));
  // The signal data is a bare pointer, so the shared owner is fetched from the view to give the
  // script call its own share.
  auto holder = static_cast<std::shared_ptr<FindQueue>*>(g_object_get_data(G_OBJECT(q->view), kFindKey));
  webkit_web_view_call_async_javascript_function(q->view, kFindCountJs, -1,
                                                 g_variant_builder_end(&args), kWorld, nullptr,
                                                 nullptr, on_counted, new CountCall{*holder});
}

void on_not_found(WebKitFindController*, gpointer data) {
  auto* q = static_cast<FindQueue*>(data);
  if (q->phase != FindQueue::Searching) return;
  finish_front(q, find_no_match_json());
}

// Works through the queue until a search is under way. Stops are answered on the spot and the loop
// goes on; a search leaves Idle, which ends the loop until finish_front calls again. With "stop,
// find, stop" queued, the first stop is answered, the find starts, and the last stop waits for its
// answer.
void run_next(FindQueue* q) {
  while (q->phase == FindQueue::Idle && !q->jobs.empty() && !q->gone) {
    FindJob& job = q->jobs.front();
    WebKitFindController* fc = webkit_web_view_get_find_controller(q->view);
    if (job.stop) {
      // Clearing the selection alone would leave the engine's highlights.
      webkit_find_controller_search_finish(fc);
      const char* js = "window.getSelection().removeAllRanges()";
      webkit_web_view_evaluate_javascript(q->view, js, -1, kWorld, nullptr, nullptr, nullptr,
                                          nullptr);
      // Copied because `job` refers to the front element, which pop_front destroys.
      const std::string qid = job.qid;
      q->jobs.pop_front();
      reply_to_call(q->w, qid, 0, "true");
      continue;
    }
    guint32 opts = WEBKIT_FIND_OPTIONS_WRAP_AROUND;
    if (!job.match_case) opts |= WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE;
    if (!job.forward) opts |= WEBKIT_FIND_OPTIONS_BACKWARDS;
    q->phase = FindQueue::Searching;
    webkit_find_controller_search(fc, valid_utf8(job.term).c_str(), opts, kEngineMatchLimit);
  }
}

// A view that goes (or whose page dies) answers what waits for it. The
// calls of a page that goes with its view have nobody left to answer.
void abandon(FindQueue* q, bool view_going) {
  // The jobs are taken out first, so the queue is already empty and Idle while the replies go out,
  // and a late signal from the engine finds no job to answer.
  std::deque<FindJob> jobs;
  jobs.swap(q->jobs);
  q->phase = FindQueue::Idle;
  for (const FindJob& j : jobs) {
    // The id tells who asked. When the view itself goes, only ids of kind Query still get a reply;
    // when just its web process died, all of them do.
    if (view_going && reply_target(j.qid).kind != ReplyTarget::Query) continue;
    reply_to_call(q->w, j.qid, 0, j.stop ? "true" : find_nothing_json());
  }
}

// Gives the view's queue, made on first use and stored on the view under kFindKey. The signals are
// connected only at that point, so each is handled once however many finds follow. The returned
// pointer is borrowed from the view.
FindQueue* queue_for(webview_t w, WebKitWebView* view) {
  if (auto* h = static_cast<std::shared_ptr<FindQueue>*>(g_object_get_data(G_OBJECT(view), kFindKey)))
    return h->get();
  auto q = std::make_shared<FindQueue>();
  q->view = view;
  q->w = w;
  FindQueue* raw = q.get();
  g_object_set_data_full(G_OBJECT(view), kFindKey, new std::shared_ptr<FindQueue>(std::move(q)),
                         [](gpointer p) { delete static_cast<std::shared_ptr<FindQueue>*>(p); });
  WebKitFindController* fc = webkit_web_view_get_find_controller(view);
  g_signal_connect(fc, "found-text", G_CALLBACK(on_found), raw);
  g_signal_connect(fc, "failed-to-find-text", G_CALLBACK(on_not_found), raw);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* q = static_cast<FindQueue*>(data);
                     q->gone = true;
                     abandon(q, true);
                   }),
                   raw);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     abandon(static_cast<FindQueue*>(data), false);
                   }),
                   raw);
  return raw;
}

// ---- PDF ----

struct PdfJob {
  std::string qid;
  std::string path;
  std::string tmp;
  bool answered = false;
  // GObject writes null to this field's address, so a PdfJob must stay where it was allocated; the
  // queue therefore holds pointers.
  WebKitWebView* view = nullptr;  // weak: null once the view is gone
};

// Two print operations at once on one page leave one of them without
// output: PDFs are made one at a time, in the order asked.
std::deque<PdfJob*> g_pdf_jobs;

void start_pdf(PdfJob* job);

// Ends the job at the front of the queue, which must be `job`, and starts the next. The weak
// pointer has to be removed before the delete, or the view would later write into freed memory.
void pdf_done(PdfJob* job) {
  if (job->view) g_object_remove_weak_pointer(G_OBJECT(job->view), reinterpret_cast<gpointer*>(&job->view));
  if (!job->tmp.empty()) ::unlink(job->tmp.c_str());
  delete job;
  g_pdf_jobs.pop_front();
  if (!g_pdf_jobs.empty()) start_pdf(g_pdf_jobs.front());
}

// The first answer wins: after a failure the "finished" signal still comes, and must not add a
// second line.
void pdf_answer(PdfJob* job, const std::string& json) {
  if (job->answered) return;
  job->answered = true;
  sock_write_line("GOT " + job->qid + " " + json);
}

// Copies the finished PDF next to its destination and renames it there, so
// the destination is either the old file or the whole new one.
bool place_atomically(const std::string& from, const std::string& to) {
  gchar* data = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(from.c_str(), &data, &len, nullptr)) return false;
  bool ok = false;
  // The temporary name extends the destination's, which puts it in the same directory: rename
  // cannot move a file across file systems, and the print output may lie on another one.
  std::string tmpl = to + ".kivojs-XXXXXX";
  // An empty print output counts as a failure, so it never replaces an existing file.
  int fd = len > 0 ? g_mkstemp_full(tmpl.data(), O_WRONLY | O_CLOEXEC, 0644) : -1;
  if (fd >= 0) {
    gsize off = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. An error
    // or a zero ends it short, and `off == len` then fails.
    while (off < len) {
      ssize_t n = ::write(fd, data + off, len - off);
      if (n <= 0) break;
      off += static_cast<gsize>(n);
    }
    // The data is flushed to disk before the rename makes it visible under the final name.
    ok = off == len && ::fsync(fd) == 0;
    // close stands first so that it runs even after a failed write; its own error counts too.
    ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(tmpl.c_str(), to.c_str()) == 0;
    if (!ok) ::unlink(tmpl.c_str());
  }
  g_free(data);
  return ok;
}

// Only answers. The operation and the job are released in on_pdf_finished, as WebKit emits
// "finished" after "failed" as well.
void on_pdf_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  auto* job = static_cast<PdfJob*>(data);
  pdf_answer(job, pdf_error_json(error && error->message ? error->message : "pdf write failed"));
}

// Moves the output into place unless a failure was answered already, then drops the operation's
// reference and ends the job, which also removes the temporary file.
void on_pdf_finished(WebKitPrintOperation* op, gpointer data) {
  auto* job = static_cast<PdfJob*>(data);
  if (!job->answered)
    pdf_answer(job, place_atomically(job->tmp, job->path) ? pdf_ok_json(job->path)
                                                          : pdf_error_json("pdf write failed"));
  g_object_unref(op);
  pdf_done(job);
}

// Prints without a dialog to a temporary file, on paper of exactly the measured size. `job` must
// be the front of the queue, since a failure here ends it through pdf_done.
void print_pdf(WebKitWebView* view, PdfJob* job, const PdfPage& page) {
  gchar* tmp = nullptr;
  // Opened only to reserve a unique name; the print operation writes to it by URI, so the
  // descriptor is closed at once.
  int fd = g_file_open_tmp("kivojs-XXXXXX.pdf", &tmp, nullptr);
  if (fd < 0) {
    pdf_answer(job, pdf_error_json("pdf write failed"));
    pdf_done(job);
    return;
  }
  ::close(fd);
  // Recorded before printing starts, so that pdf_done removes the file however the job ends.
  job->tmp = tmp;
  gchar* uri = g_filename_to_uri(tmp, nullptr, nullptr);
  g_free(tmp);

  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  GtkPageSetup* setup = gtk_page_setup_new();
  GtkPaperSize* paper =
      gtk_paper_size_new_custom("kivo-page", "Page", page.width_pt, page.height_pt, GTK_UNIT_POINTS);
  gtk_page_setup_set_paper_size(setup, paper);
  gtk_paper_size_free(paper);
  gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
  // With no margins the printable width equals the paper's: a viewport of 800 CSS pixels gets all
  // of its 600 points.
  gtk_page_setup_set_top_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_left_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_right_margin(setup, 0, GTK_UNIT_POINTS);

  WebKitPrintOperation* op = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(op, settings);
  webkit_print_operation_set_page_setup(op, setup);
  // The operation holds its own references to both by now.
  g_object_unref(settings);
  g_object_unref(setup);
  g_signal_connect(op, "failed", G_CALLBACK(on_pdf_failed), job);
  g_signal_connect(op, "finished", G_CALLBACK(on_pdf_finished), job);
  webkit_print_operation_print(op);
}

// Continues a PDF job once the page is measured. A script that failed leaves the text empty, and
// pdf_page_for turns that into a Letter page, so the PDF is still made.
void on_measured(GObject* src, GAsyncResult* res, gpointer data) {
  auto* job = static_cast<PdfJob*>(data);
  GError* err = nullptr;
  JSCValue* v =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
  std::string measured;
  if (v && jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    measured = text;
    g_free(text);
  }
  if (v) g_object_unref(v);
  g_clear_error(&err);
  // The view may have gone while the script ran; the weak pointer shows it.
  if (!job->view) {
    pdf_answer(job, pdf_error_json("no webview"));
    pdf_done(job);
    return;
  }
  print_pdf(job->view, job, pdf_page_for(measured));
}

// A job may have waited behind others for a while, so its view is checked again here. Without one,
// the job is answered and pdf_done moves on to the next.
void start_pdf(PdfJob* job) {
  if (!job->view) {
    pdf_answer(job, pdf_error_json("no webview"));
    pdf_done(job);
    return;
  }
  webkit_web_view_call_async_javascript_function(job->view, kPdfMeasureJs, -1, nullptr, kWorld,
                                                 nullptr, nullptr, on_measured, job);
}

// ---- Print ----

// One set of print settings and one page setup, kept across print jobs as
// the person left them in the dialog.
GtkPrintSettings* g_print_settings = nullptr;
// Like the settings, null until a print is confirmed in the dialog, and then holding a reference
// of its own.
GtkPageSetup* g_page_setup = nullptr;
// Windows whose print dialog is up.
std::set<GtkWindow*> g_printing;

}  // namespace

// A missing page or an empty term is answered at once, past the queue, and leaves running finds
// alone. Otherwise the job joins the view's queue, and run_next starts it only if nothing is under
// way.
void do_find(webview_t w, std::unique_ptr<Req> req) {
  auto& r = static_cast<FindReq&>(*req);
  WebKitWebView* view = webview_for_id(w, find_window_id(r.qid));
  if (!view || r.term.empty()) {
    reply_to_call(w, r.qid, 0, find_nothing_json());
    return;
  }
  FindQueue* q = queue_for(w, view);
  q->jobs.push_back(FindJob{r.qid, std::move(r.term), r.forward, r.match_case, false});
  run_next(q);
}

// Goes through the same queue as the finds, so it cannot overtake one asked for earlier. Without a
// view there is nothing to clear, and the answer is the same "true".
void do_stopfind(webview_t w, std::unique_ptr<Req> req) {
  auto& r = static_cast<StopFindReq&>(*req);
  WebKitWebView* view = webview_for_id(w, find_window_id(r.qid));
  if (!view) {
    reply_to_call(w, r.qid, 0, "true");
    return;
  }
  FindQueue* q = queue_for(w, view);
  FindJob stop;
  stop.qid = r.qid;
  stop.stop = true;
  q->jobs.push_back(std::move(stop));
  run_next(q);
}

void do_pdf(webview_t w, std::unique_ptr<Req> req) {
  auto& r = static_cast<PdfReq&>(*req);
  WebKitWebView* view = webview_for_id(w, r.win);
  if (!view) {
    sock_write_line("GOT " + r.qid + " " + pdf_error_json("no webview"));
    return;
  }
  auto* job = new PdfJob{r.qid, r.path, "", false, view};
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&job->view));
  g_pdf_jobs.push_back(job);
  // A running job stays in the queue, so a size of one means that nothing else is under way. Any
  // later job is started by pdf_done.
  if (g_pdf_jobs.size() == 1) start_pdf(job);
}

// Sends no reply. A request for a window whose print dialog is up is dropped, not queued.
void do_print(webview_t w, std::unique_ptr<Req> req) {
  auto& r = static_cast<PrintReq&>(*req);
  GtkWindow* window = window_for_id(w, r.win);
  WebKitWebView* view = webview_for_id(w, r.win);
  if (!window || !view || g_printing.count(window)) return;
  WebKitPrintOperation* op = webkit_print_operation_new(view);
  if (g_print_settings) webkit_print_operation_set_print_settings(op, g_print_settings);
  if (g_page_setup) webkit_print_operation_set_page_setup(op, g_page_setup);
  // Only compared, never followed: the window may be gone by the end.
  GtkWindow* const key = window;
  g_printing.insert(key);
  // The dialog runs a loop of its own, in which commands keep running: the
  // dialog holds nothing up but this window's next print.
  WebKitPrintOperationResponse resp = webkit_print_operation_run_dialog(op, window);
  g_printing.erase(key);
  if (resp == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
    if (GtkPrintSettings* s = webkit_print_operation_get_print_settings(op)) {
      g_set_object(&g_print_settings, s);
    }
    if (GtkPageSetup* p = webkit_print_operation_get_page_setup(op)) g_set_object(&g_page_setup, p);
    // The job goes on after the dialog; the operation lives until it ends.
    g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer) {
                       g_object_unref(o);
                     }),
                     nullptr);
    return;
  }
  // Nothing was sent to print, so no "finished" handler was connected and the reference is dropped
  // here.
  g_object_unref(op);
}

// Ends open print dialogs as if cancelled, which lets the nested loops in do_print return.
void cancel_print_dialogs() {
  if (g_printing.empty()) return;
  // Zero until GTK has registered the class, in which case the loop below touches no window.
  const GType dialog_type = g_type_from_name("GtkPrintUnixDialog");
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (dialog_type && G_TYPE_CHECK_INSTANCE_TYPE(l->data, dialog_type))
      gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
  g_list_free(all);
}

// Gathers what the app has now and lets reload_plan choose. A null `w` counts as having no first
// window, and a null or empty URI as having no URL. The reloads go past the cache, so changed
// files are fetched anew.
void do_reload(webview_t w, std::unique_ptr<Req>) {
  WebKitWebView* main = w ? webview_for_id(w, "main") : nullptr;
  const char* uri = main ? webkit_web_view_get_uri(main) : nullptr;
  switch (reload_plan(main != nullptr, uri && *uri, !g_html_path.empty()).action) {
    case ReloadPlan::ReloadMain: webkit_web_view_reload_bypass_cache(main); break;
    case ReloadPlan::LoadFirstPage: load_html_file(w, g_html_path); break;
    case ReloadPlan::ReloadEveryWindow:
      for_each_registered_webview([](WebKitWebView* v) { webkit_web_view_reload_bypass_cache(v); });
      break;
    case ReloadPlan::Nothing: break;
  }
}

}  // namespace kivo
