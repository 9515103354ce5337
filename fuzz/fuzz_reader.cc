// Feeds arbitrary bytes through the reader, cut at arbitrary read
// boundaries, checks that the cut changes nothing, runs on every record
// what its handler reads from it, and checks the wire helpers on every line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/reader.h"
#include "core/wire.h"
#include "fuzz/checks.h"

namespace {

using namespace kivo;
using namespace kivo::fuzz;

// What the reader handed over, in order, written out field by field.
std::vector<std::string>* g_trace = nullptr;
bool g_second_stage = false;

void consume(std::vector<Task>& batch) {
  for (const auto& t : batch) {
    g_trace->push_back(describe(t.req.get()));
    if (g_second_stage) second_stage(t.req.get());
  }
  batch.clear();  // records are freed here, as a handler would
}

void noop(webview_t, std::unique_ptr<Req>) {}

void check_helpers(std::string_view line) {
  check(wire_unescape(wire_escape(line)) == line);
  check_json_string(json_escape(line), line);
  size_t tabs = 0;
  for (char c : line) tabs += c == '\t';
  check(split_tabs(line).size() == tabs + 1);
  const std::string once = wire_unescape(line);
  check(once.size() <= line.size());
  check_json_string(json_escape(once), once);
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
  g_second_stage = true;
  {
    LineReader reader(consume);
    reader.feed(reinterpret_cast<const char*>(data), size);
  }
  g_trace = &split;
  g_second_stage = false;
  LineReader reader(consume);
  size_t off = 0;
  while (off < size) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 256;
    if (n > size - off) n = size - off;
    reader.feed(reinterpret_cast<const char*>(data) + off, n);
    off += n;
  }
  check(whole == split);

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
