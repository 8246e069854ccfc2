/*
 * Runs one blocking HTTPS GET on a libcurl handle made for that call and released when it returns.
 * https_get takes the function table from curl_library, sets the options, performs the transfer
 * and then reads the status. While the transfer runs, libcurl hands the body to on_write, which
 * passes it to the request's on_piece; a Transfer carries the state between the two. Trouble
 * before the transfer comes back as an HttpsStartError, trouble during it as HttpsAnswer::failure
 * beside the status that arrived, if one did.
 */
#include "net/https_client.h"

#include <algorithm>

#include "net/curl_library.h"

namespace mewlark::net {
namespace {

// Lives on https_get's stack and reaches on_write as a bare pointer, so it has to stay in place
// until easy_perform returns.
struct Transfer {
  const CurlLibrary* curl = nullptr;
  CURL* handle = nullptr;
  const HttpsGet* request = nullptr;
  std::optional<std::string> abandoned;
};

// Returning the full length tells libcurl the piece was taken, which is also how a body nobody
// wants is dropped.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!transfer->request->on_piece) return length;
  long status = 0;
  transfer->curl->easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  // libcurl reports -1 for an unknown length; that becomes an empty total instead of a huge
  // unsigned number.
  curl_off_t announced = -1;
  transfer->curl->easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  std::optional<uint64_t> total;
  if (announced >= 0) total = static_cast<uint64_t>(announced);
  if (auto refused = transfer->request->on_piece(status, std::string_view(data, length), total)) {
    transfer->abandoned = std::move(refused);
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Frees the header list and the handle on every return path. libcurl keeps a pointer to the list
// rather than a copy, so the list must last as long as the transfer.
struct Handle {
  const CurlLibrary& curl;
  CURL* handle;
  curl_slist* headers = nullptr;
  ~Handle() {
    if (headers) curl.slist_free_all(headers);
    curl.easy_cleanup(handle);
  }
};

}  // namespace

std::expected<HttpsAnswer, HttpsStartError> https_get(const HttpsGet& request) {
  auto library = curl_library();
  if (!library) return std::unexpected(HttpsStartError{HttpsStartError::Kind::Library, library.error()});
  const CurlLibrary& curl = **library;
  CURL* raw = curl.easy_init();
  if (!raw) return std::unexpected(HttpsStartError{HttpsStartError::Kind::Handle, "curl_easy_init failed"});
  Handle h{curl, raw};
  Transfer transfer{&curl, raw, &request, std::nullopt};
  char error_buffer[CURL_ERROR_SIZE] = {};

  for (const auto& line : request.headers) h.headers = curl.slist_append(h.headers, line.c_str());
  // Keeps the first failing code: later options are still set, but cannot replace the error that
  // is reported.
  CURLcode set = CURLE_OK;
  const auto option = [&](CURLcode code) {
    if (set == CURLE_OK) set = code;
  };
  option(curl.easy_setopt(raw, CURLOPT_URL, request.url.c_str()));
  option(curl.easy_setopt(raw, CURLOPT_PROTOCOLS_STR, "https"));
  option(curl.easy_setopt(raw, CURLOPT_USERAGENT, request.user_agent.c_str()));
  if (h.headers) option(curl.easy_setopt(raw, CURLOPT_HTTPHEADER, h.headers));
  if (request.follow_redirects) {
    option(curl.easy_setopt(raw, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    option(curl.easy_setopt(raw, CURLOPT_FOLLOWLOCATION, 1L));
    option(curl.easy_setopt(raw, CURLOPT_MAXREDIRS, 5L));
  } else {
    option(curl.easy_setopt(raw, CURLOPT_FOLLOWLOCATION, 0L));
  }
  // Without this libcurl may use signals for timeouts, which does not suit a program with several
  // threads.
  option(curl.easy_setopt(raw, CURLOPT_NOSIGNAL, 1L));
  option(curl.easy_setopt(raw, CURLOPT_ERRORBUFFER, error_buffer));
  if (request.connect_timeout)
    option(curl.easy_setopt(raw, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count())));
  if (request.total_timeout)
    option(curl.easy_setopt(raw, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count())));
  if (request.stall_timeout) {
    option(curl.easy_setopt(raw, CURLOPT_LOW_SPEED_LIMIT, 1L));
    // Whole seconds, rounded down: 2500 ms gives 2, and 400 ms gives 0, raised to 1 because 0
    // would turn the stall check off.
    option(curl.easy_setopt(raw, CURLOPT_LOW_SPEED_TIME,
                            static_cast<long>(std::max<int64_t>(1, request.stall_timeout->count() / 1000))));
  }
  if (request.ca_file && !request.ca_file->empty()) option(curl.easy_setopt(raw, CURLOPT_CAINFO, request.ca_file->c_str()));
  option(curl.easy_setopt(raw, CURLOPT_WRITEFUNCTION, &on_write));
  option(curl.easy_setopt(raw, CURLOPT_WRITEDATA, &transfer));
  if (set != CURLE_OK) return std::unexpected(HttpsStartError{HttpsStartError::Kind::Option, curl.easy_strerror(set)});

  const CURLcode code = curl.easy_perform(raw);
  HttpsAnswer answer;
  curl.easy_getinfo(raw, CURLINFO_RESPONSE_CODE, &answer.status);
  // Looked at before the code, since a refusal by on_piece also makes easy_perform return an
  // error, and the caller's own text says more.
  if (transfer.abandoned) {
    answer.failure = std::move(transfer.abandoned);
  } else if (code != CURLE_OK) {
    answer.code_text = curl.easy_strerror(code);
    answer.failure = error_buffer[0] ? std::string(error_buffer) : *answer.code_text;
  }
  return answer;
}

}  // namespace mewlark::net
