#include "fuzz/checks.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "core/bridge.h"
#include "core/wire.h"
#include "web/download.h"
#include "web/nav.h"
#include "web/popup.h"
#include "windows/chrome.h"
#include "windows/window_cmds.h"
#include "windows/winop.h"
#include "windows/winopen.h"

namespace kivo::fuzz {

namespace {

std::string items_of(const std::vector<MenuItemSpec>& items) {
  std::string out = "[";
  for (const auto& it : items)
    out += it.role + "|" + it.id + "|" + it.label + "|" + it.key + "|" +
           std::to_string(it.separator) + std::to_string(it.checked) +
           std::to_string(it.disabled) + items_of(it.submenu) + ";";
  return out + "]";
}

std::string chrome_of(const ChromeSettings& c) {
  return c.frame + "|" + c.window_controls + "|" + c.transparent + "|" + c.vibrancy + "|" +
         c.square_corners + "|" + c.accepts_first_mouse + "|" + c.window_controls_pos;
}

// The display the clamps are checked against: the test screen, and a wall
// of large monitors.
const SizeBounds kSmall = size_bounds_for({{1280, 800}});
const SizeBounds kHuge = size_bounds_for({{30000, 30000}, {7680, 4320}});

void check_extent(int32_t page, int32_t extra) {
  for (const SizeBounds& b : {kSmall, kHuge}) {
    const int w = clamp_extent(page, extra, b.max_w);
    const int h = clamp_extent(page, extra, b.max_h);
    check(w >= 1 && w <= b.max_w && h >= 1 && h <= b.max_h);
    check(b.max_w <= SizeBounds::kMaxWindowExtent && b.max_h <= SizeBounds::kMaxWindowExtent);
    // What fits is left alone.
    const int64_t want = int64_t{page} + extra;
    if (want >= 1 && want <= b.max_w) check(w == want);
  }
}

void check_coordinate(int32_t wire) {
  for (int32_t offset : {0, 1280, -1920, 30000}) {
    const int c = clamp_coordinate(offset, wire);
    check(c >= -32768 && c <= 32767);
    const int64_t want = int64_t{offset} + wire;
    if (want >= -32768 && want <= 32767) check(c == want);
  }
}

void check_chrome(const ChromeSettings& c, const std::string& id) {
  const Controls k = controls_for(c.window_controls);
  if (c.window_controls == "all") check(k.close && k.minimize && k.maximize);
  if (c.window_controls == "none") check(!k.any());
  const int m = material_for(c.vibrancy);
  check(m >= 3 && m <= 22);
  for (bool dark : {false, true}) {
    const Tint t = vibrancy_tint(m, dark);
    check(t.a > 0 && t.a <= 1 && t.r >= 0 && t.r <= 1 && t.g >= 0 && t.g <= 1 && t.b >= 0 &&
          t.b <= 1);
  }
  if (auto p = parse_traffic_pos(c.window_controls_pos)) {
    check(std::isfinite(p->first) && std::isfinite(p->second));
    // Where the controls go: whole pixels, for any spacing between them.
    for (double spacing : {0.0, 24.0, 1e308}) {
      const int x = clamp_pixel(p->first + spacing * 2), y = clamp_pixel(p->second);
      check(x >= -32768 && x <= 32767 && y >= -32768 && y <= 32767);
    }
    g_traffic_pos[id] = *p;
    const std::string j = traffic_pos_json(id);
    check_json_document(j);
    const auto doc = nlohmann::json::parse(j, nullptr, false);
    check(doc.is_object() && doc.size() == 2 && doc["x"].is_number() && doc["y"].is_number());
    forget_traffic_pos(id);
  }
  check(traffic_pos_json(id) == "null");
}

size_t depth_of(const std::vector<MenuItemSpec>& items) {
  size_t d = 0;
  for (const auto& it : items)
    if (!it.submenu.empty()) d = std::max(d, 1 + depth_of(it.submenu));
  return d;
}

size_t depth_of(const std::vector<PlannedItem>& items) {
  size_t d = 0;
  for (const auto& it : items)
    if (!it.submenu.empty()) d = std::max(d, 1 + depth_of(it.submenu));
  return d;
}

void check_accel(std::string_view text) {
  const Accel a = split_accel(text);
  check(a.mods & kModCommand);
  // Only modifier words and their plus signs are taken off the front.
  check(a.key.size() <= text.size() && text.substr(text.size() - a.key.size()) == a.key);
}

void check_accels(const std::vector<MenuItemSpec>& items) {
  for (const auto& it : items) {
    if (!it.key.empty()) check_accel(it.key);
    check_accels(it.submenu);
  }
}

void check_registry(std::vector<PlannedItem>& planned, PlanRegistry& reg) {
  // Blocks may hold tens of thousands of items: the JSON of a few is enough.
  size_t json_checks = 8;
  for (auto& [id, item] : reg) {
    check(item && item->id == id && !id.empty() && item->action == ItemAction::Item);
    MenuUpdReq u;
    u.label = id;
    u.checked = "1";
    u.enabled = "0";
    apply_update(*item, u);
    check(item->label == id && item->checked && item->checkable && item->disabled);
    if (json_checks > 0 && json_checks--)
      check_json_document(item_json(true, item->label, item->checked, !item->disabled));
  }
  (void)planned;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

void check_json_string(std::string_view text, std::string_view bytes) {
  check(text.size() >= 2 && text.front() == '"' && text.back() == '"');
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    check(c >= 0x20 && c != '"');
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    check(i + 2 < text.size());
    switch (text[++i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        check(i + 5 < text.size());
        uint32_t cp = 0;
        for (int k = 0; k < 4; ++k) {
          const char h = text[++i];
          const int v = h >= '0' && h <= '9'   ? h - '0'
                        : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                               : -1;
          check(v >= 0);
          cp = cp * 16 + static_cast<uint32_t>(v);
        }
        // Only control bytes are written as \u escapes.
        check(cp < 0x20);
        out += static_cast<char>(cp);
        break;
      }
      default: fail();
    }
  }
  check(out == bytes);
  if (valid_utf8(bytes)) {
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    check(!doc.is_discarded() && doc.is_string() && doc.get<std::string>() == bytes);
  }
}

void check_json_document(std::string_view text) {
  if (!valid_utf8(text)) return;
  check(!nlohmann::json::parse(text, nullptr, false).is_discarded());
}

void check_items(const std::vector<MenuItemSpec>& items) {
  check(depth_of(items) <= MenuParser::kMaxMenuDepth);
  check_accels(items);
  for (bool stock : {true, false}) {
    std::vector<PlannedItem> planned;
    plan_items(items, stock, planned);
    check(depth_of(planned) <= depth_of(items));
    PlanRegistry reg;
    register_items(planned, reg);
    check_registry(planned, reg);
  }
}

std::string describe(const Req* req) {
  if (auto* r = dynamic_cast<const MenuBlockReq*>(req)) {
    std::string out = "M|" + r->target;
    for (const auto& m : r->menus)
      out += "|" + m.title + "|" + m.role + std::to_string(m.nostd) + items_of(m.items);
    return out;
  }
  if (auto* r = dynamic_cast<const TraySpec*>(req))
    return "Y|" + r->title + "|" + r->icon + "|" + r->tooltip + "|" +
           std::to_string(r->is_template) + std::to_string(r->primaryAction) +
           std::to_string(r->remove) + items_of(r->items);
  if (auto* r = dynamic_cast<const CtxReq*>(req))
    return "X|" + std::to_string(r->active) + items_of(r->items);
  if (auto* r = dynamic_cast<const MenuUpdReq*>(req))
    return "U|" + r->win + "|" + r->id + "|" + r->label + "|" + r->checked + "|" + r->enabled;
  if (auto* r = dynamic_cast<const MenuResetReq*>(req)) return "R0|" + r->win;
  if (auto* r = dynamic_cast<const CtxSuppressReq*>(req)) return "P|" + std::to_string(r->value);
  if (auto* r = dynamic_cast<const GetReq*>(req)) return "G|" + r->qid + "|" + r->key;
  if (auto* r = dynamic_cast<const TitleReq*>(req)) return "T|" + r->win + "|" + r->title;
  if (auto* r = dynamic_cast<const ReplyReq*>(req))
    return "R|" + r->id + "|" + std::to_string(r->flag) + "|" + r->json;
  if (auto* r = dynamic_cast<const EvalReq*>(req)) return "E|" + r->win + "|" + r->script;
  if (auto* r = dynamic_cast<const WinOpenReq*>(req))
    return "O|" + r->id + "|" + r->url + "|" + r->title + "|" + std::to_string(r->width) + "x" +
           std::to_string(r->height) + "|" + std::to_string(r->has_pos) + "|" +
           std::to_string(r->x) + "," + std::to_string(r->y) + "|" + r->parent + "|" +
           chrome_of(r->chrome);
  if (auto* r = dynamic_cast<const ChromeReq*>(req)) return "H|" + r->win + "|" + chrome_of(*r);
  if (auto* r = dynamic_cast<const WinCloseReq*>(req)) return "C|" + r->id;
  if (auto* r = dynamic_cast<const WinopReq*>(req)) return "W|" + r->win + "|" + r->op;
  if (auto* r = dynamic_cast<const DragReq*>(req)) return "D|" + r->win;
  if (auto* r = dynamic_cast<const ResizeReq*>(req)) return "Z|" + r->win + "|" + r->edge;
  if (auto* r = dynamic_cast<const SizeReq*>(req))
    return "S|" + r->win + "|" + std::to_string(r->width) + "|" + std::to_string(r->height);
  if (auto* r = dynamic_cast<const NavrReq*>(req)) return "N|" + r->qid + "|" + r->decision;
  if (auto* r = dynamic_cast<const PopuprReq*>(req)) return "Q|" + r->qid + "|" + r->decision;
  return req ? "?" : "-";
}

void second_stage(const Req* req) {
  if (!req) return;
  if (auto* r = dynamic_cast<const WinopReq*>(req)) {
    const WinOpCmd c = parse_winop_op(r->op);
    switch (c.kind) {
      case WinOpCmd::MinSize:
        check(c.a > 0 && c.b > 0);
        check_extent(c.a, 0);
        check_extent(c.b, 0);
        break;
      case WinOpCmd::Pos: {
        check_coordinate(c.a);
        check_coordinate(c.b);
        // Wherever it was put, a window can be brought back, at its size.
        const Rect f{clamp_coordinate(0, c.a), clamp_coordinate(0, c.b), kSmall.max_w, kSmall.max_h};
        const std::vector<Rect> screens{{0, 0, 1280, 800}, {1280, 0, 1920, 1080}};
        if (auto to = rescue_frame(f, screens)) check(to->w == f.w && to->h == f.h);
        break;
      }
      case WinOpCmd::ZoomFactor: check(c.factor >= 0.25 && c.factor <= 5); break;
      case WinOpCmd::None: break;
      case WinOpCmd::Level: break;
      default:
        // Everything else is one of a fixed set of texts.
        check(r->op.size() <= 16);
    }
  } else if (auto* r = dynamic_cast<const SizeReq*>(req)) {
    check_extent(r->width, 0);
    check_extent(r->height, 25);
  } else if (auto* r = dynamic_cast<const WinOpenReq*>(req)) {
    check_extent(r->width, 0);
    check_extent(r->height, 25);
    if (r->has_pos) {
      check_coordinate(r->x);
      check_coordinate(r->y);
    }
    check_chrome(r->chrome, r->id);
  } else if (auto* r = dynamic_cast<const ChromeReq*>(req)) {
    check_chrome(*r, r->win);
    if (titlebar_hidden_after(*r, false)) check(r->frame == "0" && r->window_controls == "none");
  } else if (auto* r = dynamic_cast<const MenuBlockReq*>(req)) {
    for (const auto& m : r->menus) check_items(m.items);
    BarContext ctx;
    ctx.app_name = r->target;
    ctx.debug = r->target.size() % 2;
    ctx.help_book = r->target.size() % 3 == 0;
    auto bar = plan_bar(r->menus, ctx);
    check(!bar.empty() && bar.front().items.size() >= 3);
    for (const auto& pm : bar) check(depth_of(pm.items) <= MenuParser::kMaxMenuDepth);
    PlanRegistry reg;
    register_menus(bar, reg);
    for (auto& pm : bar) check_registry(pm.items, reg);
  } else if (auto* r = dynamic_cast<const TraySpec*>(req)) {
    check_items(r->items);
    TrayFacts f;
    f.exists = true;
    f.title = r->title;
    check_json_document(tray_debug_json(f));
  } else if (auto* r = dynamic_cast<const CtxReq*>(req)) {
    check_items(r->items);
    std::vector<MenuItemSpec> copy = r->items;
    if (!copy.empty()) {
      MenuItemSpec* found = find_ctx_spec(copy, copy.front().id);
      check(found && found->id == copy.front().id);
    }
  } else if (auto* r = dynamic_cast<const MenuUpdReq*>(req)) {
    PlannedItem p;
    apply_update(p, *r);
    MenuItemSpec s;
    apply_update(s, *r);
    check(s.label == r->label && p.label == r->label);
    check_json_document(item_json(true, s.label, s.checked, !s.disabled));
  } else if (auto* r = dynamic_cast<const GetReq*>(req)) {
    if (auto k = parse_item_key(r->key)) {
      if (k->scope.empty() && r->key.rfind("item:", 0) == 0) check(r->key == "item:" + k->id);
      else check(r->key.rfind("item@" + k->scope, 0) == 0);
      check_json_document(item_json(true, k->id));
    }
  } else if (auto* r = dynamic_cast<const ReplyReq*>(req)) {
    const ReplyTarget t = reply_target(r->id);
    if (t.kind == ReplyTarget::Nowhere) return;
    check(!t.number.empty());
    for (char c : t.number) check(c >= '0' && c <= '9');
    if (t.kind == ReplyTarget::Query) check(r->id == "q" + t.number);
    if (t.kind == ReplyTarget::PageCall) check(r->id == t.win + ":" + t.number);
    const std::string js = resolve_script(t.number, r->flag, r->json);
    const std::string head =
        "window.__kivoResolve(" + t.number + (r->flag == 0 ? ",true," : ",false,");
    check(js.size() > head.size() + 1 && js.compare(0, head.size(), head) == 0 && js.back() == ')');
    check_json_string(std::string_view(js).substr(head.size(), js.size() - head.size() - 1),
                      r->json);
  } else if (auto* r = dynamic_cast<const NavrReq*>(req)) {
    check(r->qid.find(' ') == std::string::npos);
    const int d = nav_decision_for_word(r->decision);
    check(d == kNavAllow || d == kNavDeny || d == kNavExternal);
    // Texts from the wire in every event the answer can lead to.
    check_json_document(nav_event_json(r->qid, "fail", r->decision, &r->decision));
    const std::string name = download_safe_name(r->decision);
    check(!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..");
    for (char c : name) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    DownloadEvent e;
    e.url = r->qid;
    e.filename = name;
    e.path = &r->decision;
    e.state = "failed";
    e.error = &r->decision;
    check_json_document(download_event_json(e));
  } else if (auto* r = dynamic_cast<const PopuprReq*>(req)) {
    check(r->qid.find(' ') == std::string::npos);
    // The mode's own text is the action when the answer is none of the two.
    const std::string action = popup_action(r->decision, r->qid);
    check(action == "external" || action == "deny" || action == popup_mode_or_default(r->qid));
    check_json_document(popup_event_json(&r->qid, r->decision, action));
    check_json_document(popup_event_json(nullptr, r->qid, r->decision));
  } else if (auto* r = dynamic_cast<const EvalReq*>(req)) {
    check(kivo_shim_js(r->win).find(json_escape(r->win)) != std::string::npos);
    // What a page would post back with this text, from either frame.
    for (bool main_frame : {true, false}) {
      auto line = call_line(r->win, "1:" + r->script, main_frame, r->win);
      check(line.has_value());
      const size_t sp = line->find(" [", 5 + r->win.size());
      check(sp != std::string::npos);
      check_json_document(std::string_view(*line).substr(sp + 1));
    }
  }
}

}  // namespace kivo::fuzz
