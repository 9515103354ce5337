// Feeds arbitrary bytes through the reader, cut at arbitrary read
// boundaries, and checks the wire helpers on every line it sees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/reader.h"
#include "core/wire.h"
#include "menus/menu_model.h"
#include "windows/window_cmds.h"
#include "windows/winop.h"
#include "windows/winopen.h"

namespace {

using namespace kivo;

// What the reader handed over, in order, written out field by field.
std::vector<std::string>* g_trace = nullptr;

std::string items_of(const std::vector<MenuItemSpec>& items) {
  std::string out = "[";
  for (const auto& it : items)
    out += it.role + "|" + it.id + "|" + it.label + "|" + it.key + "|" +
           std::to_string(it.separator) + std::to_string(it.checked) +
           std::to_string(it.disabled) + items_of(it.submenu) + ";";
  return out + "]";
}

std::string describe(const Task& t) {
  if (auto* r = dynamic_cast<const MenuBlockReq*>(t.req.get())) {
    std::string out = "M|" + r->target;
    for (const auto& m : r->menus)
      out += "|" + m.title + "|" + m.role + std::to_string(m.nostd) + items_of(m.items);
    return out;
  }
  if (auto* r = dynamic_cast<const TraySpec*>(t.req.get()))
    return "Y|" + r->title + "|" + r->icon + "|" + r->tooltip + "|" +
           std::to_string(r->is_template) + std::to_string(r->primaryAction) +
           std::to_string(r->remove) + items_of(r->items);
  if (auto* r = dynamic_cast<const CtxReq*>(t.req.get()))
    return "X|" + std::to_string(r->active) + items_of(r->items);
  if (auto* r = dynamic_cast<const MenuUpdReq*>(t.req.get()))
    return "U|" + r->win + "|" + r->id + "|" + r->label + "|" + r->checked + "|" + r->enabled;
  if (auto* r = dynamic_cast<const MenuResetReq*>(t.req.get())) return "R0|" + r->win;
  if (auto* r = dynamic_cast<const CtxSuppressReq*>(t.req.get()))
    return "P|" + std::to_string(r->value);
  if (auto* r = dynamic_cast<const GetReq*>(t.req.get())) return "G|" + r->qid + "|" + r->key;
  if (auto* r = dynamic_cast<const TitleReq*>(t.req.get())) return "T|" + r->win + "|" + r->title;
  if (auto* r = dynamic_cast<const ReplyReq*>(t.req.get()))
    return "R|" + r->id + "|" + std::to_string(r->flag) + "|" + r->json;
  if (auto* r = dynamic_cast<const EvalReq*>(t.req.get())) return "E|" + r->win + "|" + r->script;
  if (auto* r = dynamic_cast<const WinOpenReq*>(t.req.get()))
    return "O|" + r->id + "|" + r->url + "|" + r->title + "|" + std::to_string(r->width) + "x" +
           std::to_string(r->height) + "|" + std::to_string(r->has_pos) + "|" +
           std::to_string(r->x) + "," + std::to_string(r->y) + "|" + r->parent;
  if (auto* r = dynamic_cast<const WinCloseReq*>(t.req.get())) return "C|" + r->id;
  if (auto* r = dynamic_cast<const WinopReq*>(t.req.get())) return "W|" + r->win + "|" + r->op;
  if (auto* r = dynamic_cast<const DragReq*>(t.req.get())) return "D|" + r->win;
  if (auto* r = dynamic_cast<const ResizeReq*>(t.req.get())) return "Z|" + r->win + "|" + r->edge;
  if (auto* r = dynamic_cast<const SizeReq*>(t.req.get()))
    return "S|" + r->win + "|" + std::to_string(r->width) + "|" + std::to_string(r->height);
  return t.req ? "?" : "-";
}

void consume(std::vector<Task>& batch) {
  for (const auto& t : batch) g_trace->push_back(describe(t));
  batch.clear();  // records are freed here, as a handler would
}

void noop(webview_t, std::unique_ptr<Req>) {}

void check_helpers(std::string_view line) {
  if (wire_unescape(wire_escape(line)) != line) std::abort();
  std::string j = json_escape(line);
  if (j.size() < 2 || j.front() != '"' || j.back() != '"') std::abort();
  size_t tabs = 0;
  for (char c : line) tabs += c == '\t';
  if (split_tabs(line).size() != tabs + 1) std::abort();
  wire_unescape(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    g_handlers.fill(noop);
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  // The first byte seeds the read sizes: 1..256 bytes per read.
  uint32_t seed = data[0] * 2654435761u + 1;
  data++, size--;

  // The same bytes in one read: where reads split must not matter.
  std::vector<std::string> whole, split;
  g_trace = &whole;
  {
    LineReader reader(consume);
    reader.feed(reinterpret_cast<const char*>(data), size);
  }
  g_trace = &split;
  LineReader reader(consume);
  size_t off = 0;
  while (off < size) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 256;
    if (n > size - off) n = size - off;
    reader.feed(reinterpret_cast<const char*>(data) + off, n);
    off += n;
  }
  if (whole != split) std::abort();

  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= all.size()) {
    size_t lf = all.find('\n', start);
    if (lf == std::string_view::npos) lf = all.size();
    check_helpers(all.substr(start, lf - start));
    start = lf + 1;
  }
  return 0;
}
