#pragma once
// What the host's web views may load and where they may go: every request of our scheme is
// answered from the embedded table under the page's policy header, and a view never leaves the
// application page (a link the user follows to the web opens in the browser instead).

#include <webkit2/webkit2.h>

#include "mewlark/host/app_context.h"

namespace mewlark::host {

// The scheme's request handler; `context` is the application context (const AppContext*).
void serve_page_request(WebKitURISchemeRequest* request, gpointer context);

// The views' "decide-policy" handler.
gboolean decide_navigation(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer);

}  // namespace mewlark::host
