// What a page may do beyond showing itself: play without a gesture, use
// media streams, and have the camera and microphone when the app's rules
// trust its origin.
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "web/page_prompts.h"
#include "web/page_prompts_gtk.h"

namespace kivo {

namespace {

// WebKitGTK's request names no origin, so both the page's and the frame's
// are read from the main document.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  const char* uri = webkit_web_view_get_uri(view);
  const std::string origin = url_origin_str(uri ? uri : "");
  if (capture_trusted(app_media_rules(), origin, origin,
                      webkit_user_media_permission_is_for_video_device(media),
                      webkit_user_media_permission_is_for_audio_device(media))) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  // Not trusted: WebKit's own answer, a refusal, until the launcher can ask.
  return FALSE;
}

}  // namespace

void install_page_prompts(WebKitWebView* view) {
  WebKitSettings* s = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(s, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(s, FALSE);
  // Tests give pages a fake camera and microphone.
  const char* mock = std::getenv("KIVOJS_TEST_MOCK_CAPTURE");
  if (mock && *mock) webkit_settings_set_enable_mock_capture_devices(s, TRUE);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
}

}  // namespace kivo
