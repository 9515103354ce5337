#include "web/page_prompts.h"

namespace kivo {

bool capture_trusted(const std::vector<MediaRule>& rules, std::string_view origin,
                     std::string_view frame_origin, bool camera, bool microphone) {
  if (!camera && !microphone) return false;
  auto trusted = [&](std::string_view capability) {
    return media_trusted(rules, capability, origin) &&
           media_trusted(rules, capability, frame_origin);
  };
  return (!camera || trusted("camera")) && (!microphone || trusted("microphone"));
}

}  // namespace kivo
