/*
 * Runs one parsed request record through the code that would act on it and tests properties that
 * must hold for whatever bytes the record carries. second_stage is the way in: it passes the
 * record to the service and media checks, then picks a further branch by the record's dynamic
 * type. Those branches lean on shared helpers that test clamped sizes and positions, menu trees,
 * chrome settings and JSON output. describe stands apart from that path and turns a record into
 * one line of text that can be compared. Traffic-light positions are the one piece of global state
 * written directly here, and check_chrome removes its entry again before it returns.
 */
#include "fuzz/checks.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "audio/eq.h"
#include "audio/tap.h"
#include "core/bridge.h"
#include "core/wire.h"
#include "recording/record.h"
#include "services/capture.h"
#include "services/clipboard.h"
#include "services/dock.h"
#include "services/state_query.h"
#include "services/hotkey.h"
#include "services/keys.h"
#include "services/login.h"
#include "services/notify.h"
#include "services/perm.h"
#include "services/share.h"
#include "services/shell.h"
#include "services/spotlight.h"
#include "services/winctrl.h"
#include "services/auth.h"
#include "services/keychain.h"
#include "services/nowplaying.h"
#include "services/osa.h"
#include "services/power.h"
#include "services/sound.h"
#include "services/speech.h"
#include "web/download.h"
#include "web/nav.h"
#include "web/popup.h"
#include "windows/chrome.h"
#include "windows/dialogs.h"
#include "windows/find_print.h"
#include "windows/window_cmds.h"
#include "windows/winop.h"
#include "windows/winopen.h"
#include "llm/ai.h"
#include "llm/chat.h"

namespace kivo::fuzz {

namespace {

// Writes a menu tree as nested brackets by calling itself on each submenu, so two trees that
// differ only in nesting give different text. An item with id a, label Open, no role, key or
// submenu and all flags off gives [|a|Open||000[];], and an empty list gives [].
std::string items_of(const std::vector<MenuItemSpec>& items) {
  std::string out = "[";
  for (const auto& it : items)
    out += it.role + "|" + it.id + "|" + it.label + "|" + it.key + "|" +
           std::to_string(it.separator) + std::to_string(it.checked) +
           std::to_string(it.disabled) + items_of(it.submenu) + ";";
  return out + "]";
}

// Shared by the window-open and chrome records in describe, so that the same settings read the
// same in both.
std::string chrome_of(const ChromeSettings& c) {
  return c.frame + "|" + c.window_controls + "|" + c.transparent + "|" + c.vibrancy + "|" +
         c.square_corners + "|" + c.accepts_first_mouse + "|" + c.window_controls_pos;
}

// The display the clamps are checked against: the test screen, and a wall
// of large monitors.
const SizeBounds kSmall = size_bounds_for({{1280, 800}});
const SizeBounds kHuge = size_bounds_for({{30000, 30000}, {7680, 4320}});

// Clamps the sum of a requested size and an added extent against both display sets. The result
// must stay between 1 and the display's bound, whatever the sign or size of the inputs, since a
// window cannot have a zero or negative extent.
void check_extent(int32_t page, int32_t extra) {
  for (const SizeBounds& b : {kSmall, kHuge}) {
    const int w = clamp_extent(page, extra, b.max_w);
    const int h = clamp_extent(page, extra, b.max_h);
    check(w >= 1 && w <= b.max_w && h >= 1 && h <= b.max_h);
    // The bounds themselves have a ceiling too, so even the large monitors may not raise them past
    // kMaxWindowExtent.
    check(b.max_w <= SizeBounds::kMaxWindowExtent && b.max_h <= SizeBounds::kMaxWindowExtent);
    // What fits is left alone.
    const int64_t want = int64_t{page} + extra;
    // The sum is taken in 64 bits because two int32_t values can overflow: 2147483647 + 25 would
    // wrap if added as 32-bit numbers. A clamp that wrapped internally would show up as a wrong
    // value here or a range failure above.
    if (want >= 1 && want <= b.max_w) check(w == want);
  }
}

// Adds the wire value to several origins, including one left of zero, and expects a result in the
// signed 16-bit range. With offset -1920 and wire 2000 the sum is 80 and must come back exactly;
// with 30000 and 5000 it is 35000, so only the range is tested.
void check_coordinate(int32_t wire) {
  for (int32_t offset : {0, 1280, -1920, 30000}) {
    const int c = clamp_coordinate(offset, wire);
    check(c >= -32768 && c <= 32767);
    const int64_t want = int64_t{offset} + wire;
    if (want >= -32768 && want <= 32767) check(c == want);
  }
}

// Follows chrome settings through controls, vibrancy and traffic-light position. The id is the key
// under which the position is stored for the moment, so it must match the key later given to
// traffic_pos_json and forget_traffic_pos.
void check_chrome(const ChromeSettings& c, const std::string& id) {
  const Controls k = controls_for(c.window_controls);
  if (c.window_controls == "all") check(k.close && k.minimize && k.maximize);
  if (c.window_controls == "none") check(!k.any());
  const int m = material_for(c.vibrancy);
  // Holds for any vibrancy text, known or not, so a material number from 3 to 22 can always be
  // handed on to vibrancy_tint.
  check(m >= 3 && m <= 22);
  for (bool dark : {false, true}) {
    const Tint t = vibrancy_tint(m, dark);
    // A colour channel has to lie between 0 and 1. Alpha must also be above 0, or the tint would
    // not be visible at all.
    check(t.a > 0 && t.a <= 1 && t.r >= 0 && t.r <= 1 && t.g >= 0 && t.g <= 1 && t.b >= 0 &&
          t.b <= 1);
  }
  // A text that does not parse stores nothing and goes straight to the null check at the end.
  if (auto p = parse_traffic_pos(c.window_controls_pos)) {
    check(std::isfinite(p->first) && std::isfinite(p->second));
    // Where the controls go: whole pixels, for any spacing between them.
    for (double spacing : {0.0, 24.0, 1e308}) {
      // Doubling 1e308 exceeds the range of a double and gives infinity, so clamp_pixel has to
      // cope with an infinite coordinate as well as an ordinary one before it converts to int.
      const int x = clamp_pixel(p->first + spacing * 2), y = clamp_pixel(p->second);
      check(x >= -32768 && x <= 32767 && y >= -32768 && y <= 32767);
    }
    // Put into the global map by hand, because traffic_pos_json looks the position up by id
    // instead of taking it as an argument.
    g_traffic_pos[id] = *p;
    const std::string j = traffic_pos_json(id);
    check_json_document(j);
    const auto doc = nlohmann::json::parse(j, nullptr, false);
    check(doc.is_object() && doc.size() == 2 && doc["x"].is_number() && doc["y"].is_number());
    // Must come before the final check, which expects null for this id. Leaving the entry would
    // also carry it into later records that use the same id.
    forget_traffic_pos(id);
  }
  // Reached with and without a parsed position: in one case it shows that forgetting works, in the
  // other that an unparsed text left nothing behind.
  check(traffic_pos_json(id) == "null");
}

// Counts levels below the top list: a flat or empty list is 0, and an item whose submenu holds
// another item with a submenu gives 2. An empty submenu adds no level.
size_t depth_of(const std::vector<MenuItemSpec>& items) {
  size_t d = 0;
  for (const auto& it : items)
    if (!it.submenu.empty()) d = std::max(d, 1 + depth_of(it.submenu));
  return d;
}

// Same count as for the specs, so that the two depths can be compared directly in check_items.
size_t depth_of(const std::vector<PlannedItem>& items) {
  size_t d = 0;
  for (const auto& it : items)
    if (!it.submenu.empty()) d = std::max(d, 1 + depth_of(it.submenu));
  return d;
}

// Every accelerator text must yield the command modifier, even one that names no modifier at all.
void check_accel(std::string_view text) {
  const Accel a = split_accel(text);
  check(a.mods & kModCommand);
  // Only modifier words and their plus signs are taken off the front.
  check(a.key.size() <= text.size() && text.substr(text.size() - a.key.size()) == a.key);
}

// Items without a key are skipped, but their submenus are still walked.
void check_accels(const std::vector<MenuItemSpec>& items) {
  for (const auto& it : items) {
    if (!it.key.empty()) check_accel(it.key);
    check_accels(it.submenu);
  }
}

// Updates every registered item in place and looks at the result. Each pass writes the same
// values, so running it again over the same registry, as the menu bar branch does once per menu,
// still holds.
void check_registry(std::vector<PlannedItem>& planned, PlanRegistry& reg) {
  // Blocks may hold tens of thousands of items: the JSON of a few is enough.
  size_t json_checks = 8;
  for (auto& [id, item] : reg) {
    // Only ordinary items with a non-empty id belong in the registry, and each must sit under its
    // own id, because updates and queries find their item by that key.
    check(item && item->id == id && !id.empty() && item->action == ItemAction::Item);
    MenuUpdReq u;
    u.label = id;
    u.checked = "1";
    u.enabled = "0";
    apply_update(*item, u);
    // The record carries flags as text: checked "1" must also make the item checkable, and enabled
    // "0" must set the inverse flag, disabled.
    check(item->label == id && item->checked && item->checkable && item->disabled);
    // The test for more than zero comes before the decrement, so the unsigned counter stops at 0
    // instead of wrapping. Exactly the first eight items get the JSON check.
    if (json_checks > 0 && json_checks--)
      check_json_document(item_json(true, item->label, item->checked, !item->disabled));
  }
  (void)planned;
}

}  // namespace

// Strict decoder that decides whether a text may be judged by a JSON parser at all. It reads a
// lead byte, collects the continuation bytes into a code point and then rejects values that UTF-8
// does not allow. An empty text is valid.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      // The lead byte has already been stepped over, so the shared code for longer sequences below
      // must not run.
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
    // Here i is below the size, so the subtraction cannot wrap. It gives the bytes after the lead
    // byte; a sequence cut off by the end of the text is invalid and must not be read past.
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as
      // 0x20AC.
      cp = (cp << 6) | (d & 0x3F);
    }
    // The lead byte alone does not rule out everything: E0 80 80 decodes to 0 in three bytes, ED
    // A0 80 to the surrogate 0xD800 and F4 90 80 80 to 0x110000. All three are rejected here.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Decodes a quoted JSON string by hand and compares the result with the bytes it was made from.
// Doing it byte by byte also covers text that is not valid UTF-8, which the JSON library would
// refuse.
void check_json_string(std::string_view text, std::string_view bytes) {
  check(text.size() >= 2 && text.front() == '"' && text.back() == '"');
  std::string out;
  // Runs between the quotes only; the closing quote at the last index is never decoded.
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A bare quote would end the string early, and JSON forbids raw control bytes inside it.
    check(c >= 0x20 && c != '"');
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    // The escaped character at i + 1 must come before the closing quote at size - 1, so a
    // backslash directly before the last quote fails here.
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
        // i now points at the u, so the four hex digits end at i + 4, and that index too has to
        // lie before the closing quote.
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
  // A second opinion from an independent parser, which is possible only for valid UTF-8. The last
  // parse argument turns exceptions off, so a bad text comes back as a discarded value.
  if (valid_utf8(bytes)) {
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    check(!doc.is_discarded() && doc.is_string() && doc.get<std::string>() == bytes);
  }
}

// Asks only whether the text parses, not what it holds. Text that is not valid UTF-8 passes
// without a verdict, since the parser would reject it for its bytes and not for its structure.
void check_json_document(std::string_view text) {
  if (!valid_utf8(text)) return;
  check(!nlohmann::json::parse(text, nullptr, false).is_discarded());
}

// Takes a parsed menu tree through planning and registration, once with the stock setting on and
// once with it off. Each round starts from an empty plan and registry, because check_registry
// changes the planned items.
void check_items(const std::vector<MenuItemSpec>& items) {
  check(depth_of(items) <= MenuParser::kMaxMenuDepth);
  check_accels(items);
  for (bool stock : {true, false}) {
    std::vector<PlannedItem> planned;
    plan_items(items, stock, planned);
    // Planning may drop or replace items but must not nest them deeper than the specs, so the
    // parser's depth limit carries over to the plan.
    check(depth_of(planned) <= depth_of(items));
    PlanRegistry reg;
    register_items(planned, reg);
    check_registry(planned, reg);
  }
}

// Tries the record types one after another and returns the text of the first that matches.
// dynamic_cast on a null pointer gives null, so a null record falls through every test to the last
// line. A new record type needs its own branch here, with every field that should count in a
// comparison.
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
  if (auto* r = dynamic_cast<const ClipWriteReq*>(req)) {
    std::string out = "K|" + r->text + "|" + r->html + "|" + r->image + "|" + r->color;
    for (const auto& p : r->paths) out += "|" + p;
    return out;
  }
  if (auto* r = dynamic_cast<const ClipWatchReq*>(req)) return "J|" + std::to_string(r->interval);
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
  if (auto* r = dynamic_cast<const DlgReq*>(req)) {
    std::string out = "L|" + r->qid + "|" + r->kind;
    for (const auto& a : r->args) out += "\t" + a;
    return out;
  }
  if (auto* r = dynamic_cast<const FindReq*>(req))
    return "F|" + r->qid + "|" + r->term + "|" + std::to_string(r->forward) +
           std::to_string(r->match_case);
  if (auto* r = dynamic_cast<const StopFindReq*>(req)) return "F0|" + r->qid;
  if (auto* r = dynamic_cast<const PdfReq*>(req)) return "V|" + r->win + "|" + r->qid + "|" + r->path;
  if (auto* r = dynamic_cast<const PrintReq*>(req)) return "N|" + r->win;
  if (auto* r = dynamic_cast<const AudioTapReq*>(req))
    return "A|" + r->qid + "|" + r->scope + "|" + std::to_string(r->exclude_self) + "|" +
           std::to_string(r->interval);
  if (auto* r = dynamic_cast<const AudioFiltersReq*>(req)) {
    std::string out = "F";
    for (const auto& f : r->filters)
      out += "|" + f.type + "," + std::to_string(f.freq) + "," + std::to_string(f.q) + "," +
             std::to_string(f.gain) + "," + std::to_string(f.gainR) + "," +
             std::to_string(f.hasGainR);
    return out;
  }
  if (auto* r = dynamic_cast<const AudioFilterSetReq*>(req))
    return "FS|" + std::to_string(r->index) + "|" + std::to_string(r->freq) + "|" +
           std::to_string(r->q) + "|" + std::to_string(r->gain);
  if (auto* r = dynamic_cast<const AudioBalanceReq*>(req))
    return "B|" + std::to_string(r->value);
  if (auto* r = dynamic_cast<const HotkeyReq*>(req)) return "K|" + r->id + "|" + r->combo;
  if (auto* r = dynamic_cast<const KeystrokeReq*>(req)) return "k|" + r->qid + "|" + r->combo;
  if (auto* r = dynamic_cast<const NotifReq*>(req))
    return "Nt|" + r->id + "|" + r->title + "|" + r->body + "|" + r->subtitle + "|" +
           std::to_string(r->sound) + "|" + r->actions;
  if (auto* r = dynamic_cast<const PermReq*>(req))
    return "p|" + r->qid + "|" + r->name + "|" + std::to_string(r->request);
  if (auto* r = dynamic_cast<const ShellReq*>(req)) return "s|" + r->qid + "|" + r->op + "|" + r->target;
  if (auto* r = dynamic_cast<const LoginReq*>(req)) return "Lg|" + r->qid + "|" + std::to_string(r->action);
  if (auto* r = dynamic_cast<const DragOutReq*>(req)) {
    std::string out = "d|" + r->window + "|" + r->image;
    for (const auto& p : r->paths) out += "|" + p;
    return out;
  }
  if (auto* r = dynamic_cast<const NavrReq*>(req)) return "Nr|" + r->qid + "|" + r->decision;
  if (auto* r = dynamic_cast<const PopuprReq*>(req)) return "Q|" + r->qid + "|" + r->decision;
  if (auto* r = dynamic_cast<const BadgeReq*>(req)) return "Bd|" + r->text;
  if (auto* r = dynamic_cast<const AttentionReq*>(req)) return "At|" + std::to_string(r->n);
  if (auto* r = dynamic_cast<const ProgressReq*>(req)) return "Pg|" + std::to_string(r->value);
  if (auto* r = dynamic_cast<const AppIconReq*>(req)) return "Ai|" + r->path;
  if (auto* r = dynamic_cast<const ShareReq*>(req)) {
    std::string out = "Sh|" + r->window + "|" + std::to_string(r->x) + "|" + std::to_string(r->y) +
                      "|" + r->text + "|" + r->url;
    for (const auto& f : r->files) out += "|" + f;
    return out;
  }
  if (auto* r = dynamic_cast<const SpotlightReq*>(req)) return "Sp|" + r->qid + "|" + r->query;
  if (auto* r = dynamic_cast<const WinCtrlReq*>(req))
    return "Wc|" + r->qid + "|" + std::to_string(r->pid) + "|" + std::to_string(r->x) + "|" +
           std::to_string(r->y) + "|" + std::to_string(r->width) + "|" + std::to_string(r->height);
  if (auto* r = dynamic_cast<const CaptureReq*>(req)) return "Cp|" + r->qid + "|" + std::to_string(r->display);
  if (auto* r = dynamic_cast<const OcrReq*>(req)) return "O|" + r->qid + "|" + r->path;
  if (auto* r = dynamic_cast<const ThumbReq*>(req))
    return "Th|" + r->qid + "|" + r->path + "|" + std::to_string(r->size);
  if (auto* r = dynamic_cast<const PickColorReq*>(req)) return "Pc|" + r->qid;
  if (auto* r = dynamic_cast<const QLReq*>(req)) {
    std::string out = "Ql";
    for (const auto& p : r->paths) out += "|" + p;
    return out;
  }
  if (auto* r = dynamic_cast<const RecordReq*>(req))
    return "Rc|" + r->qid + "|" + std::to_string(r->start) + "|" + std::to_string(r->display) + "|" + r->path;
  if (auto* r = dynamic_cast<const NowPlayingReq*>(req)) return "np|" + r->json;
  if (auto* r = dynamic_cast<const SayReq*>(req))
    return "sy|" + r->qid + "|" + r->text + "|" + r->voice + "|" + std::to_string(r->rate);
  if (auto* r = dynamic_cast<const VoicesReq*>(req)) return "vo|" + r->qid;
  if (auto* r = dynamic_cast<const SoundReq*>(req)) return "so|" + r->qid + "|" + r->target;
  if (auto* r = dynamic_cast<const PowerReq*>(req))
    return "pw|" + r->qid + "|" + std::to_string(r->on) + std::to_string(r->display) + "|" + r->reason;
  if (auto* r = dynamic_cast<const SecretReq*>(req))
    return "se|" + r->qid + "|" + r->op + "|" + r->service + "|" + r->account + "|" + r->value;
  if (auto* r = dynamic_cast<const AuthReq*>(req)) return "au|" + r->qid + "|" + r->reason;
  if (auto* r = dynamic_cast<const OsaReq*>(req)) return "os|" + r->qid + "|" + r->source;
  if (auto* r = dynamic_cast<const AiReq*>(req))
    return "AI|" + r->qid + "|" + r->op + "|" + r->prompt + "|" + r->instructions + "|" + r->tools;
  // A record of a type not listed above gives "?", and no record at all gives "-", so the two
  // remain distinguishable.
  return req ? "?" : "-";
}

namespace {

// The JSON after "GOT <qid> " of an answer line.
void check_got_line(const std::string& line, const std::string& qid) {
  // The four letters and blanks of "GOT " plus the blank after the id make five characters beyond
  // the id itself, which is where the JSON starts in the next line.
  check(line.rfind("GOT " + qid + " ", 0) == 0);
  check_json_document(line.substr(5 + qid.size()));
}

// What the image and recording handlers compute from their records.
void check_image_services(const Req* req) {
  // Last stop of check_services: a record that is none of these types passes through without a
  // test.
  if (auto* r = dynamic_cast<const CaptureReq*>(req)) {
    const std::string name = shot_file_name(1, r->qid);
    // The request id becomes part of a file name, so a slash in it must not survive, or the name
    // would point into another folder.
    check(name.find('/') == std::string::npos);
    check_json_document(image_file_json(name, 1, 1));
    check_json_document(capture_fail_json(r->qid));
  } else if (auto* r = dynamic_cast<const OcrReq*>(req)) {
    // Text lengths stand in for arbitrary box numbers, next to a start of -1. The box must still
    // come out as fractions within the unit square; 1e-9 allows for rounding in the sums.
    OcrBlock b = ocr_box(-1, static_cast<int>(r->qid.size()), static_cast<int>(r->path.size()), 7, 5, 9);
    check(b.x >= 0 && b.y >= 0 && b.x + b.width <= 1 + 1e-9 && b.y + b.height <= 1 + 1e-9);
    b.text = r->path;
    check_json_document(ocr_json({b, b}));
  } else if (auto* r = dynamic_cast<const ThumbReq*>(req)) {
    check(r->size >= 0);
    const int box = thumb_box(r->size);
    check(box >= 2);
    // One is added to both lengths so that neither side of the source picture is zero. The fitted
    // size must keep at least one pixel each way, however extreme the proportions.
    const PixelSize s = thumb_fit(static_cast<int>(r->path.size()) + 1, static_cast<int>(r->qid.size()) + 1, box);
    // The width may exceed the box only if the source was already that wide.
    check(s.w >= 1 && s.h >= 1 && s.w <= std::max<int>(box, static_cast<int>(r->path.size()) + 1));
    check(thumb_file_name(1, r->qid).find('/') == std::string::npos);
  } else if (auto* r = dynamic_cast<const QLReq*>(req)) {
    for (const auto& p : r->paths) {
      check(!p.empty());
      check(ql_title(p).size() <= p.size());
    }
  } else if (auto* r = dynamic_cast<const RecordReq*>(req)) {
    // Whatever the fields, each request of a whole recording is answered
    // once, with JSON.
    Recorder rec;
    // The first start only asks for the pipeline to be built; its answer has to wait until the
    // recording really runs.
    RecEffects e = rec.start(r->qid, r->path);
    check(e.lines.empty() && e.act == RecEffects::Act::Build);
    // A second start while the first is under way is answered at once with one line and must not
    // disturb the recording in progress.
    check(rec.start(r->qid, r->path).lines.size() == 1);
    e = rec.stop(r->qid);
    // Stop arrives before the recording has started, so it cannot be answered yet and has to be
    // remembered.
    check(e.lines.empty());
    e = rec.started();
    // Now the first start gets its one answer, and the remembered stop takes effect as the SendEos
    // action.
    check(e.lines.size() == 1 && e.act == RecEffects::Act::SendEos);
    check_got_line(e.lines[0], r->qid);
    // The lowest bit of the display number makes the first argument 0 or 1. Either way the stop
    // gets its single answer and the recorder returns to Idle, ready for another start.
    e = rec.finished(static_cast<uint64_t>(r->display & 1), 0, r->display);
    check(e.lines.size() == 1 && rec.state() == RecState::Idle);
    check_got_line(e.lines[0], r->qid);
  }
}

// What the desktop-service handlers compute from their records.
void check_combo(const std::string& combo) {
  const Combo c = parse_combo(combo);
  check(c.key.find('+') == std::string::npos);
  // Two separate tables name the same keys: 0 means unknown in one and -1 in the other, and a key
  // known to only one of them fails here.
  check((keysym_for(c.key) != 0) == (keycode_for(c.key) != -1));
  // A modifier must not get lost in just one of the two forms: both are zero or neither is.
  check((x_modifiers(c) == 0) == (c.hotkey_mods == 0));
}

// Branches on the record type and passes whatever it does not know to check_image_services.
void check_services(const Req* req) {
  if (auto* r = dynamic_cast<const HotkeyReq*>(req)) {
    check_combo(r->combo);
  } else if (auto* r = dynamic_cast<const KeystrokeReq*>(req)) {
    check_combo(r->combo);
    check(keystroke_json(true, false).size() > 0);
  } else if (auto* r = dynamic_cast<const NotifReq*>(req)) {
    const auto actions = parse_notif_actions(r->actions);
    const auto doc = nlohmann::json::parse(r->actions, nullptr, false);
    // Parsing may leave out array entries but not invent any, and anything that is not an array
    // must give no actions.
    check(actions.size() <= (doc.is_array() ? doc.size() : 0));
    std::string id;
    for (const auto& a : actions) {
      // The id has to come back unchanged from the key made for it, because the key is all that
      // identifies a button when it is pressed.
      check(action_id_of_key(action_key(a.id), id) && id == a.id);
      // These two keys have a meaning of their own in desktop notifications, so a button with the
      // id "default" must still get a different key.
      check(action_key(a.id) != "default" && action_key(a.id) != "inline-reply");
    }
    const std::string body = notif_body(r->subtitle, r->body, true);
    check(body.find('<') == std::string::npos && body.find('>') == std::string::npos);
    const std::string line = notifyaction_line(r->id, r->title, r->body);
    // Titles and bodies may contain line breaks, but the event is a single line, and a raw break
    // would split it in two.
    check(line.find('\n') == std::string::npos);
  } else if (auto* r = dynamic_cast<const PermReq*>(req)) {
    // Cuts off the first ten bytes and the final one: starting at 10 with size - 11 bytes ends
    // just before the last byte. What remains must be the name as a quoted JSON string.
    check_json_string(perm_json(r->name).substr(10, perm_json(r->name).size() - 11), r->name);
  } else if (auto* r = dynamic_cast<const ShellReq*>(req)) {
    const ShellTarget t = shell_target(r->target, r->op, "/home/u");
    // A target counts as a URL only if it has a scheme, and it is then passed on byte for byte.
    if (t.is_url) check(t.url == r->target && !url_scheme(r->target).empty());
    check_json_document(shell_json(r->target));
    check_json_document(login_json(r->op, true, r->target));
    // A launcher at any path runs from its own entry, as itself.
    const std::string exec = keyfile_escape(exec_quote(r->target));
    check(exec.find('\n') == std::string::npos);
    // Quoting for the command line and escaping for the key file are undone together, and the
    // original path must come back, including blanks, quotes and backslashes.
    check(exec_program(exec) == r->target);
    // An entry counts as enabled when it names this very program; only an empty target is expected
    // to fail that.
    check(entry_enabled(autostart_entry(r->op, r->target), r->target) == !r->target.empty());
    const std::string file = autostart_file_name(r->target);
    // A leading dot would make the autostart file hidden. For an empty name, file[0] reads the
    // terminating zero, which std::string permits.
    check(file.find('/') == std::string::npos && file[0] != '.');
  } else if (auto* r = dynamic_cast<const DragOutReq*>(req)) {
    for (const auto& p : r->paths) check(!p.empty());
    const DragRect image{0, 0, static_cast<double>(r->image.size()), static_cast<double>(r->paths.size())};
    // The picture size comes from the text length and the number of paths, so a zero-sized image
    // is covered too. Each item must lie inside the common bounds and measure at most 160 a side.
    const DragPicture pic = drag_picture(r->paths.size(), &image);
    for (const DragRect& it : pic.items)
      check(it.x >= pic.bounds.x && it.y >= pic.bounds.y &&
            it.x + it.width <= pic.bounds.x + pic.bounds.width + 1e-9 &&
            it.y + it.height <= pic.bounds.y + pic.bounds.height + 1e-9 && it.width <= 160 &&
            it.height <= 160);
  } else if (auto* r = dynamic_cast<const BadgeReq*>(req)) {
    const BadgeCount b = badge_count(r->text);
    // An empty text is neither visible nor dropped; any other text is exactly one of the two.
    check(!(b.visible && b.dropped) && (b.visible || b.dropped) == !r->text.empty());
  } else if (auto* r = dynamic_cast<const ProgressReq*>(req)) {
    // The bar stays inside the tile and the fill inside the bar.
    const TileBar b = tile_bar(256, 256, r->value);
    // A negative value hides the bar, while 0 still shows it.
    check(b.shown == (r->value >= 0));
    if (b.shown) check(b.track.x >= 0 && b.track.y + b.track.h <= 256);
    if (b.filled) check(b.fill.x + b.fill.w <= b.track.x + b.track.w);
  } else if (auto* r = dynamic_cast<const ShareReq*>(req)) {
    const ShareItems items = share_items(*r);
    check(share_actions(items).empty() == items.empty());
    // Line breaks, blanks and ampersands from the shared text have to be encoded, since a raw
    // ampersand would begin another field of the mail link.
    check(share_mailto(items).find_first_of("\n &") == std::string::npos);
  } else if (auto* r = dynamic_cast<const SpotlightReq*>(req)) {
    // Folding never grows a text and a folded text folds to itself.
    const std::string f = fold_text(r->query);
    check(f.size() <= r->query.size() && fold_text(f) == f);
    check_json_document(spotlight_json({r->query, f}));
  } else if (auto* r = dynamic_cast<const WinCtrlReq*>(req)) {
    // A request without a usable geometry gives no value, which is allowed; a value that is given
    // must fit a window of 1 to 32767 pixels a side.
    if (auto g = client_geometry(*r, 0, 0, {1, 1, 20, 1}))
      check(g->width >= 1 && g->width <= 32767 && g->height >= 1 && g->height <= 32767);
    check_json_document(winctrl_json(r->qid));
  } else {
    check_image_services(req);
  }
}

// "MEDIAKEY seek" and three decimals, nothing else.
void check_seek_line(double seconds) {
  const std::string line = mediakey_seek_line(seconds);
  check(line.rfind("MEDIAKEY seek\t", 0) == 0);
  // The fixed head is 14 bytes long including the tab. For 1.5 seconds the rest is 1.500: the dot
  // is at 1 and the size is 5, that is, dot + 4. A minus sign or an exponent fails the digit test.
  const std::string n = line.substr(14);
  const size_t dot = n.find('.');
  check(dot != std::string::npos && dot > 0 && n.size() == dot + 4);
  for (size_t i = 0; i < n.size(); ++i) check(i == dot || (n[i] >= '0' && n[i] <= '9'));
}

// Splits the name at its dots and applies the D-Bus rules for bus names to each element: not
// empty, no digit first, and only letters, digits, underscore and hyphen.
void check_bus_name(const std::string& name) {
  check(name.size() <= 255 && name.rfind("org.mpris.MediaPlayer2.", 0) == 0);
  size_t start = 0;
  // The comparison includes the end of the name, so a trailing dot leaves one last empty element,
  // which then fails.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const std::string e = name.substr(start, dot - start);
    check(!e.empty() && !(e[0] >= '0' && e[0] <= '9'));
    for (char c : e)
      check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-');
    start = dot + 1;
  }
}

// What the media, speech, sound, power, secret and password handlers make
// of their records.
void check_media_and_secrets(const Req* req) {
  if (auto* r = dynamic_cast<const NowPlayingReq*>(req)) {
    const NowPlaying np = read_nowplaying(r->json);
    // A record that clears the display must not carry a title, a duration or a playing state as
    // well.
    check(!np.clear || (!np.title && !np.duration && !np.playing));
    // The last value, 1e12 seconds, is 1e18 microseconds, close enough to the 64-bit limit to test
    // the conversion. An overflow would show as a negative number.
    for (double since : {0.0, 1.5, 1e12}) {
      const double pos = position_after(np, since);
      check(pos >= 0 && to_micros(pos) >= 0);
      // However long ago the update was, playback cannot have moved beyond the end of a track of
      // known length.
      if (np.duration && *np.duration > 0) check(pos <= *np.duration);
      check_seek_line(pos);
    }
    if (np.elapsed) check_seek_line(*np.elapsed);
    check(same_track(np, np));
    check_bus_name(mpris_bus_name(r->json));
    check_bus_name(mpris_bus_name(r->json, 99999));
  } else if (auto* r = dynamic_cast<const SayReq*>(req)) {
    const int wpm = words_per_minute(r->rate);
    check(wpm >= 80 && wpm <= 450);
    // The third voice is made from the request's own fields, so a named voice always has a match
    // in the list. Only an empty name may give -1, meaning no choice.
    const std::vector<Voice> voices = {{"gmw/en-US", "English (America)", "en-US"},
                                       {"roa/fr", "French", "fr-FR"}, {r->voice, r->text, "xx"}};
    const int v = choose_voice(voices, r->voice);
    check(v >= -1 && v < 3 && (r->voice.empty() ? v == -1 : v >= 0));
    check(language_tag(r->voice).size() == r->voice.size());
    check_json_document(voices_json({{r->voice, r->text, language_tag(r->voice)}}));
  } else if (auto* r = dynamic_cast<const SoundReq*>(req)) {
    const SoundKind k = sound_kind(r->target);
    check((k == SoundKind::Beep) == r->target.empty());
    check((k == SoundKind::File) == (!r->target.empty() && r->target[0] == '/'));
    // The result is ignored on purpose: any answer is acceptable, and only the call itself is
    // exercised with an arbitrary name.
    decodes_natively(r->target);
  } else if (auto* r = dynamic_cast<const PowerReq*>(req)) {
    check(!power_reason(r->reason).empty());
    check_json_document(power_json(r->on, r->display));
  } else if (auto* r = dynamic_cast<const SecretReq*>(req)) {
    const std::string v = secret_value_json(r->value);
    check_json_document(v);
    if (valid_utf8(r->value)) {
      const auto doc = nlohmann::json::parse(v);
      check(doc["value"].get<std::string>() == r->value);
    } else {
      // A stored secret that is not valid UTF-8 cannot be put in JSON, so the reply still reports
      // success but gives null as the value.
      check(v == "{\"ok\":true,\"value\":null}");
    }
    for (auto f : {KeychainFailure::NoService, KeychainFailure::UnlockRefused,
                   KeychainFailure::Cancelled, KeychainFailure::Other})
      check(keychain_status(f) < 0);
    check((secret_op(r->op) == SecretOp::Unknown) ==
          (r->op != "get" && r->op != "set" && r->op != "del"));
  } else if (auto* r = dynamic_cast<const AuthReq*>(req)) {
    check(!auth_prompt(r->reason).empty());
    check_json_document(auth_json(false, r->reason));
  }
}

}  // namespace

// Runs both groups of service checks on every record and then one branch for its type, so a type
// can be tested in several places. A null record is ignored. Type-specific checks for windows,
// menus, dialogs, audio, pages and the engine belong in the chain below.
void second_stage(const Req* req) {
  if (!req) return;
  check_services(req);
  check_media_and_secrets(req);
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
    // The height is tested with 25 added, so the clamp also sees sums that overflow 32 bits, which
    // an added 0 cannot produce.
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
    // Starting from a visible title bar, only frame "0" together with controls "none" may hide it;
    // either one alone must not.
    if (titlebar_hidden_after(*r, false)) check(r->frame == "0" && r->window_controls == "none");
  } else if (auto* r = dynamic_cast<const MenuBlockReq*>(req)) {
    for (const auto& m : r->menus) check_items(m.items);
    BarContext ctx;
    ctx.app_name = r->target;
    // The length of the target picks the switches, so lengths 0 to 3 cover all four combinations:
    // 0 gives only the help book, 1 only debug, 2 neither and 3 both.
    ctx.debug = r->target.size() % 2;
    ctx.help_book = r->target.size() % 3 == 0;
    auto bar = plan_bar(r->menus, ctx);
    // Even a block without menus must give a bar whose first menu has at least three items.
    check(!bar.empty() && bar.front().items.size() >= 3);
    for (const auto& pm : bar) check(depth_of(pm.items) <= MenuParser::kMaxMenuDepth);
    PlanRegistry reg;
    register_menus(bar, reg);
    // The registry covers the whole bar, so each round goes over all registered items again, not
    // just those of one menu.
    for (auto& pm : bar) check_registry(pm.items, reg);
  } else if (auto* r = dynamic_cast<const TraySpec*>(req)) {
    check_items(r->items);
    TrayFacts f;
    f.exists = true;
    f.title = r->title;
    check_json_document(tray_debug_json(f));
  } else if (auto* r = dynamic_cast<const CtxReq*>(req)) {
    check_items(r->items);
    // The lookup takes a list it may change and returns a pointer into it, so it works on a copy
    // that outlives the pointer.
    std::vector<MenuItemSpec> copy = r->items;
    if (!copy.empty()) {
      MenuItemSpec* found = find_ctx_spec(copy, copy.front().id);
      check(found && found->id == copy.front().id);
    }
  } else if (auto* r = dynamic_cast<const MenuUpdReq*>(req)) {
    // Both kinds of item start blank, so the label must equal the one in the record even when that
    // is empty.
    PlannedItem p;
    apply_update(p, *r);
    MenuItemSpec s;
    apply_update(s, *r);
    check(s.label == r->label && p.label == r->label);
    check_json_document(item_json(true, s.label, s.checked, !s.disabled));
  } else if (auto* r = dynamic_cast<const GetReq*>(req)) {
    if (auto k = parse_item_key(r->key)) {
      // Splitting the key must lose nothing: item:save has no scope and the id save, and putting
      // them together again gives the whole key. A scoped key has to begin with item@ and that
      // scope.
      if (k->scope.empty() && r->key.rfind("item:", 0) == 0) check(r->key == "item:" + k->id);
      else check(r->key.rfind("item@" + k->scope, 0) == 0);
      check_json_document(item_json(true, k->id));
    }
    // Whatever the key, the replies that carry text from elsewhere are
    // well-formed JSON, here with the key's bytes in every text.
    const GetTarget t = classify_get_key(r->key);
    // Only the bare word or the word with a window id may count as a window query, so a key such
    // as window must not be taken for one.
    check(t.key != GetKey::Win || r->key == "win" || r->key == "win:" + t.win);
    const std::string& k = r->key;
    check_json_document(selected_text_json(k));
    check_json_document(frontmost_json(AppFacts{k, k, 1}));
    check_json_document(screens_json({ScreenFacts{1, k, {}, {}, 1}}, RootRect{}));
    check_json_document(other_windows_json({OtherApp{k, k, 1, {OtherWindow{k, {}}}}}, RootRect{}));
    check_json_document(wifi_json(WifiFacts{k, k, 50, 1000, true}));
    WinFacts w;
    w.vibrancy = k;
    check_json_document(win_json(w, RootRect{}));
  } else if (auto* r = dynamic_cast<const ClipWriteReq*>(req)) {
    ClipFacts f;
    f.text = r->text;
    f.html = r->html;
    f.paths = r->paths;
    f.source_url = r->color;
    f.image_path = r->image;
    check_json_document(clipboard_json(f));
    // Files only: what a path names is not read here.
    if (!r->image.empty() && r->image[0] != '/' && r->image[0] != '~')
      if (auto bytes = decode_image_field(r->image, "/")) check(!bytes->empty());
    if (auto c = parse_hex_color(r->color)) {
      // Goes from text to 16-bit channels and back to text. The way back may round each channel,
      // so the second parse is compared with a tolerance of one 8-bit step.
      auto back = color_text_from_rgba16(rgba16_bytes(*c));
      check(back.has_value());
      auto again = parse_hex_color(*back);
      check(again.has_value());
      for (int i = 0; i < 4; ++i) check(std::fabs((*again)[i] - (*c)[i]) < 1.0 / 255 + 1e-9);
    }
    std::vector<std::string> absolute;
    for (const auto& p : r->paths)
      if (!p.empty() && p[0] == '/') absolute.push_back(p);
    check(paths_from_uri_list(uri_list_for_paths(absolute)) == absolute);
  } else if (auto* r = dynamic_cast<const ReplyReq*>(req)) {
    const ReplyTarget t = reply_target(r->id);
    // An id that leads nowhere has no number or script to look at.
    if (t.kind == ReplyTarget::Nowhere) return;
    check(!t.number.empty());
    for (char c : t.number) check(c >= '0' && c <= '9');
    // q12 is a query with number 12, and w2:12 is a call from window w2 with the same number.
    // Rebuilding the id shows that no stray character was dropped.
    if (t.kind == ReplyTarget::Query) check(r->id == "q" + t.number);
    if (t.kind == ReplyTarget::PageCall) check(r->id == t.win + ":" + t.number);
    const std::string js = resolve_script(t.number, r->flag, r->json);
    // The number is pasted into the script unquoted, which is why it was checked to be digits
    // only. Flag 0 means success: number 12 with {} gives window.__kivoResolve(12,true,"{}").
    const std::string head =
        "window.__kivoResolve(" + t.number + (r->flag == 0 ? ",true," : ",false,");
    check(js.size() > head.size() + 1 && js.compare(0, head.size(), head) == 0 && js.back() == ')');
    // What lies between the head and the closing bracket must be exactly one quoted string that
    // decodes to the reply's text, so nothing in that text can end the script argument early.
    check_json_string(std::string_view(js).substr(head.size(), js.size() - head.size() - 1),
                      r->json);
  } else if (auto* r = dynamic_cast<const DlgReq*>(req)) {
    // Whatever the fields, every kind of answer is one JSON value.
    const DialogPlan plan = dialog_plan(r->kind, r->args, r->qid);
    check(!plan.is_file_chooser() || plan.message.empty());
    if (!plan.is_file_chooser()) check(!plan.message.empty() || r->qid.empty());
    DialogResult res;
    // First the untouched result, which is an unconfirmed dialog, then below it a confirmed one
    // filled with the record's own texts.
    check_json_document(dialog_answer_json(plan, res));
    res.confirmed = true;
    res.paths = r->args;
    res.text = r->kind;
    check_json_document(dialog_answer_json(plan, res));
    const auto types = filter_types(plan.filter, [](const std::string& e) {
      return e.empty() ? std::nullopt : std::optional<std::string>("t/" + e);
    });
    for (const auto& t : types) check(t.size() > 2 && t.find(',') == std::string::npos);
  } else if (auto* r = dynamic_cast<const FindReq*>(req)) {
    const std::string win = find_window_id(r->qid);
    // An id without a colon belongs to the main window; w2:q5 has to give w2, the part before a
    // colon.
    check(r->qid.find(':') == std::string::npos ? win == "main" : r->qid.rfind(win + ":", 0) == 0);
  } else if (auto* r = dynamic_cast<const PdfReq*>(req)) {
    check_json_document(pdf_ok_json(r->path));
    check_json_document(pdf_error_json(r->path));
    // The path doubles as the page text here, so the page size is tested with arbitrary input. It
    // must stay positive and within the height limit.
    const PdfPage page = pdf_page_for(r->path);
    check(page.width_pt > 0 && page.height_pt > 0 && page.height_pt <= kMaxPdfPagePt);
  } else if (auto* r = dynamic_cast<const AudioTapReq*>(req)) {
    const int32_t ms = tap_clamp_interval(r->interval);
    check(ms >= 20 && ms <= 500);
    // The stop marker in the scope is only valid without a request id, since a stop expects no
    // answer.
    check(r->scope != "__stop__" || r->qid.empty());
  } else if (auto* r = dynamic_cast<const AudioFiltersReq*>(req)) {
    check(r->filters.size() <= kEqMaxFilters);
    // Whatever the numbers, a band is finite: a NaN or an infinity would
    // stay in its memory and silence the channel for good.
    for (const auto& f : r->filters)
      for (double gain : {f.gain, f.gainR}) {
        EqBand b;
        eq_compile(b, f.type, f.freq, f.q, gain, 48000);
        // A band marked linear has its coefficients left out of the test.
        if (b.linear) continue;
        for (float c : {b.b0, b.b1, b.b2, b.a1, b.a2}) check(std::isfinite(c));
      }
  } else if (auto* r = dynamic_cast<const AudioBalanceReq*>(req)) {
    const BalanceGains g = balance_gains(r->value);
    check(g.left >= 0 && g.left <= 1 && g.right >= 0 && g.right <= 1);
    // Balance only ever lowers one side, so at least one channel stays at full volume.
    check(g.left == 1 || g.right == 1);
  } else if (auto* r = dynamic_cast<const NavrReq*>(req)) {
    check(r->qid.find(' ') == std::string::npos);
    const int d = nav_decision_for_word(r->decision);
    check(d == kNavAllow || d == kNavDeny || d == kNavExternal);
    // Texts from the wire in every event the answer can lead to.
    check_json_document(nav_event_json(r->qid, "fail", r->decision, &r->decision));
    const std::string name = download_safe_name(r->decision);
    // The name is going to be joined to a folder, so it must be a single plain component: an empty
    // name, a slash or one of the two dot names would lead to the folder itself or out of it.
    check(!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..");
    // The cast matters where char is signed: bytes of 0x80 and above would otherwise be negative
    // and count as control characters.
    for (char c : name) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    DownloadEvent e;
    e.url = r->qid;
    e.filename = name;
    // The event keeps pointers to the text, not copies; both refer to the record, which lives
    // until the JSON has been made.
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
    // A null first argument covers the event for a popup that has no request id.
    check_json_document(popup_event_json(nullptr, r->qid, r->decision));
  } else if (auto* r = dynamic_cast<const EvalReq*>(req)) {
    // The window id has to appear in the page script in its escaped form, so a quote in the id
    // cannot break out of the string.
    check(kivo_shim_js(r->win).find(json_escape(r->win)) != std::string::npos);
    // What a page would post back with this text, from either frame.
    for (bool main_frame : {true, false}) {
      auto line = call_line(r->win, "1:" + r->script, main_frame, r->win);
      check(line.has_value());
      // The search starts after a five-character head and the window id, so a blank and bracket
      // inside the id are not taken for the start of the arguments.
      const size_t sp = line->find(" [", 5 + r->win.size());
      check(sp != std::string::npos);
      check_json_document(std::string_view(*line).substr(sp + 1));
    }
  } else if (auto* r = dynamic_cast<const AiReq*>(req)) {
    check(r->qid.find(' ') == std::string::npos);
    if (r->op == "available") check(r->prompt.empty() && r->instructions.empty() && r->tools.empty());
    // What the engine is sent from these texts, and what a reply or an
    // engine's answer carrying them gives, is well-formed.
    const std::string tools = tools_json(r->tools);
    // An empty result means there are no tools to send, and an empty text would not be valid JSON.
    if (!tools.empty()) check_json_document(tools);
    check_json_document(chat_request_json(r->qid, {system_message_json(r->instructions),
                                                   user_message_json(r->prompt),
                                                   assistant_calls_json({{r->qid, r->op, r->tools}}),
                                                   tool_message_json(r->qid, r->prompt)},
                                          tools, 1));
    check_json_document(ai_text_json(r->prompt));
    check_json_document(ai_error_json(r->instructions));
    const EngineReply e = parse_engine_reply(200, r->tools);
    // A reply counts as text or as an error, not both.
    if (e.kind == EngineReply::Text) check(e.error.empty());
    std::string base;
    // The base has to be an unchanged front part of the given address, so accepting a loopback
    // address can never redirect the request to another host.
    if (loopback_url(r->prompt, &base)) check(r->prompt.rfind(base, 0) == 0);
  }
}

}  // namespace kivo::fuzz
