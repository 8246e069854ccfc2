/*
 * Answers the web view's requests for the application's own scheme and decides where its
 * navigations may go. serve_page_request maps the address to an embedded asset through uri_path
 * and sends it with its type and policy headers. decide_navigation lets the page move within its
 * own origin and passes followed links to open_in_browser, which has the last word on what leaves
 * the application.
 */
#include "page_requests.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mewlark/base/log.h"
#include "mewlark/host/page_addresses.h"

namespace mewlark::host {

namespace {
constexpr const char* kTarget = "mewlark_app_lib::host";
}  // namespace

void serve_page_request(WebKitURISchemeRequest* request, gpointer context) {
  const auto& app = *static_cast<const AppContext*>(context);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = uri ? uri_path(uri) : std::string();
  std::optional<std::string> bytes;
  // An empty path means no address or a foreign origin; it skips the lookup and ends in the same
  // not-found error as a missing asset.
  if (!path.empty()) bytes = app.asset(path);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream may be read after this function returns, so the bytes move to the heap and are
  // deleted by the GBytes once its last reference goes.
  auto* held = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  std::string mime(mime_type_for(path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string policy = app.production_csp_for(path);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only our own references; the request and the stream keep theirs for as long as they
  // still need the data.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

gboolean decide_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // FALSE leaves the decision to WebKit's default handling; TRUE below says it has been settled
    // here.
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = webkit_uri_request_get_uri(request);
  const std::string_view uri = raw ? raw : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && is_own_origin(uri)) return FALSE;
  // The views never leave the application page and never open a second view. A link the user
  // follows to a web page (a new-window link such as the release notes, or a plain link click)
  // opens in the user's browser instead; every other address is refused.
  webkit_policy_decision_ignore(decision);
  // A new-window request for our own origin also gets this far, and open_in_browser refuses it
  // because its scheme is neither http nor https.
  const bool followed_link =
      new_window || webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // Redirects and navigations started by script are not link clicks, so they cannot make the
  // browser open.
  if (!followed_link) {
    MK_DEBUG(kTarget, "refused navigation away from the application page", log::display("uri", uri));
    return TRUE;
  }
  if (auto opened = open_in_browser(uri); !opened) {
    MK_WARN(kTarget, "external link not opened", log::display("uri", uri), log::display("error", opened.error()));
  } else {
    MK_INFO(kTarget, "opened external link in the browser", log::display("uri", uri));
  }
  return TRUE;
}

}  // namespace mewlark::host
