// GTK side of the media proxy: the kivo-media: scheme of every web view and
// the upstream session it shares with the loopback route.
#pragma once

#include <libsoup/soup.h>

#include <string>

#include "web/media_rules.h"

namespace kivo {

// One session for every upstream fetch, on the main loop: the system's
// proxy and TLS settings, no cache, and no content decoder, so bytes reach
// the page as the upstream sent them, under its own encoding and length.
SoupSession* media_session();

// The request (GET unless told) for an upstream URL with the page's Range
// and User-Agent, and no other header of the page's; nothing when the URL
// does not parse.
SoupMessage* media_upstream_message(const std::string& url, const char* range,
                                    const char* user_agent, const char* method = "GET");

// The upstream head as media_response_head sees it.
MediaHead media_head_of(SoupMessage* msg);

// The error domain of refusals the page sees ("kivojs").
GQuark media_error_quark();

// Media elements of trusted pages ask for a loopback URL in place of a
// kivo-media: one; this answers them (installed with the scheme).
void install_media_route();

}  // namespace kivo
