// Camera and microphone decisions for pages: which capture a page gets
// without being asked.
#pragma once

#include <string_view>
#include <vector>

#include "web/media_rules.h"

namespace kivo {

// A request for the camera, the microphone or both, from a page whose
// main document has origin `origin` (and whose frame has `frame_origin`).
// Granted without a question when every device asked for is trusted for
// both origins; otherwise the user is asked.
bool capture_trusted(const std::vector<MediaRule>& rules, std::string_view origin,
                     std::string_view frame_origin, bool camera, bool microphone);

}  // namespace kivo
