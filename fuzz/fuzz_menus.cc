// Menu, tray and context blocks built from a small program: each step
// writes one kind of block line, some of them thousands of times, so that a
// few hundred input bytes become blocks nested thousands deep or
// holding tens of thousands of items (wire text far past what the byte
// fuzzer reaches). The text goes through the reader in one read and in
// reads of every size up to 4096 bytes; both must hand over the same
// records, and every record is planned and checked.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/reader.h"
#include "fuzz/checks.h"

namespace {

using namespace kivo;
using namespace kivo::fuzz;

std::vector<std::string>* g_trace = nullptr;
bool g_second_stage = false;

void consume(std::vector<Task>& batch) {
  for (const auto& t : batch) {
    g_trace->push_back(describe(t.req.get()));
    if (g_second_stage) second_stage(t.req.get());
  }
  batch.clear();
}

void noop(webview_t, std::unique_ptr<Req>) {}

// Enough to overflow any stack a recursive walk of the tree would use, and
// small enough to keep an execution within milliseconds.
constexpr size_t kMaxText = 256u << 10;

std::string field(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(12); }

std::string program_text(FuzzedDataProvider& in) {
  static const char* const kRoles[] = {"app", "edit", "help", "window", "", "standard",
                                       "copy", "undo", "selectAll"};
  static const char* const kKeys[] = {"", "ctrl+k", "Alt+P", "cmd++", "hyper+k", "shift+",
                                      "+", "ctrl+shift+alt+cmd+x", "F5"};
  std::string text;
  while (in.remaining_bytes() > 0 && text.size() < kMaxText) {
    // Repeats: mostly one, sometimes thousands.
    const uint8_t r = in.ConsumeIntegral<uint8_t>();
    const size_t times = r < 192 ? 1 : static_cast<size_t>(r - 191) * (r - 191) * 16;
    std::string line;
    switch (in.ConsumeIntegralInRange<int>(0, 14)) {
      case 0: line = in.ConsumeBool() ? "MENUBEGIN" : "MENUBEGIN@" + field(in); break;
      case 1: line = "MENU " + field(in); break;
      case 2:
        line = std::string("MENUROLE ") + in.PickValueInArray(kRoles) +
               (in.ConsumeBool() ? "\tnostd" : "");
        break;
      case 3:
      case 4:
        line = "ITEM " + field(in) + "\t" + field(in) + "\t" + in.PickValueInArray(kKeys) + "\t" +
               field(in);
        break;
      case 5: line = "SEP"; break;
      case 6:
      case 7: line = "SUB " + field(in) + (in.ConsumeBool() ? "\t" + field(in) : ""); break;
      case 8: line = "SUBEND"; break;
      case 9: line = std::string("ROLEITEM ") + in.PickValueInArray(kRoles); break;
      case 10: line = "MENUEND"; break;
      case 11:
        line = "TRAYBEGIN " + field(in) + "\t" + field(in) + "\t" + field(in) + "\t" +
               field(in) + "\t" + field(in);
        break;
      case 12: line = "TRAYEND"; break;
      case 13: line = in.ConsumeBool() ? "CTXBEGIN" : "CTXEND"; break;
      case 14: line = field(in); break;  // anything at all
    }
    line += '\n';
    for (size_t i = 0; i < times && text.size() < kMaxText; ++i) text += line;
  }
  // Whatever is still open ends, so that every block is handed over.
  text += "MENUEND\nTRAYEND\nCTXEND\n";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    g_handlers.fill(noop);
    return true;
  }();
  (void)init;
  FuzzedDataProvider in(data, size);
  const size_t read_size = in.ConsumeIntegralInRange<size_t>(1, 4096);
  const std::string text = program_text(in);

  std::vector<std::string> whole, split;
  g_trace = &whole;
  g_second_stage = true;
  {
    LineReader reader(consume);
    reader.feed(text.data(), text.size());
    check(!reader.blocks().any());
  }
  g_trace = &split;
  g_second_stage = false;
  LineReader reader(consume);
  for (size_t off = 0; off < text.size(); off += read_size)
    reader.feed(text.data() + off, std::min(read_size, text.size() - off));
  check(whole == split);
  return 0;
}
