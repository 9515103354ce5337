// "OCR" with tesseract's LSTM engine, each request on a thread of its own
// with an engine of its own (an engine is not shared between threads).
#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <thread>

#include "core/link.h"
#include "services/capture.h"
#include "windows/windows.h"

namespace kivo {

namespace {

std::string recognise(const std::string& path, const std::vector<std::string>& user_tags) {
  Pix* pix = pixRead(path.c_str());
  if (!pix) return capture_fail_json("not an image: " + path);
  const int w = static_cast<int>(pixGetWidth(pix)), h = static_cast<int>(pixGetHeight(pix));
  tesseract::TessBaseAPI api;
  // The engine's own notes would reach standard error unprefixed.
  api.SetVariable("debug_file", "/dev/null");
  bool ready = api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) == 0;
  if (ready) {
    std::vector<std::string> installed;
    api.GetAvailableLanguagesAsVector(&installed);
    const std::string langs = ocr_languages(user_tags, installed);
    if (langs != "eng") {
      api.End();
      api.SetVariable("debug_file", "/dev/null");
      ready = api.Init(nullptr, langs.c_str(), tesseract::OEM_LSTM_ONLY) == 0 ||
              api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) == 0;
    }
  }
  if (!ready) {
    pixDestroy(&pix);
    return capture_fail_json("ocr failed");
  }
  api.SetImage(pix);
  // Screenshots carry no resolution; a screen's is near enough.
  api.SetSourceResolution(96);
  std::vector<OcrBlock> blocks;
  const bool ok = api.Recognize(nullptr) == 0;
  if (ok) {
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    const auto level = tesseract::RIL_TEXTLINE;
    if (it && !it->Empty(level)) {
      do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(level));
        if (!text) continue;
        std::string line = text.get();
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        int l = 0, t = 0, r = 0, b = 0;
        it->BoundingBox(level, &l, &t, &r, &b);
        // tesseract's boxes already have the top-left origin.
        OcrBlock block = ocr_box(l, t, r, b, w, h);
        block.text = std::move(line);
        block.confidence = it->Confidence(level) / 100.0;
        blocks.push_back(std::move(block));
      } while (it->Next(level));
    }
  }
  api.End();
  pixDestroy(&pix);
  return ok ? ocr_json(blocks) : capture_fail_json("ocr failed");
}

}  // namespace

void do_ocr(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<OcrReq*>(req.get());
  // Leptonica's complaints about files that are no image would reach
  // standard error unprefixed; the reply says it.
  setMsgSeverity(L_SEVERITY_NONE);
  std::vector<std::string> tags = current_locale().languages;
  std::thread([qid = r->qid, path = r->path, tags = std::move(tags)] {
    // Each request has its thread: the engine's own OpenMP team would only
    // spin against the other requests' (and everything else on a busy
    // machine) for cores.
    omp_set_num_threads(1);
    sock_write_line(got_line(qid, recognise(path, tags)));
  }).detach();
}

}  // namespace kivo
