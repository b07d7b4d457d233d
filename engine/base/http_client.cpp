/*
 * Performs one blocking HTTP request per call through libcurl and returns the answer or throws
 * HttpTransportError. http_json builds a request for http_request, and both http_request and
 * http_stream end in perform, the latter with callbacks. While curl_easy_perform runs, libcurl
 * calls header_cb and write_cb, which share one Ctx with perform. A callback can stop the transfer
 * only through its return value, so it leaves the reason in a Ctx flag that perform reads
 * afterwards. Each call makes and frees its own handle, so no connection or option carries over to
 * the next request.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace base {
namespace {

// perform calls this every time, before curl_easy_init, which would otherwise run the global
// set-up itself. call_once makes threads with concurrent first requests wait for a single set-up.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Ctx {
  HttpResponse* response;
  const std::function<bool(std::string_view)>* on_chunk;
  const std::function<void(const HttpResponse&)>* on_headers;
  size_t max_body_bytes;  // 0: no cap
  bool headers_sent = false;
  bool aborted = false;
  bool too_large = false;
  CURL* curl = nullptr;
};

// libcurl hands over one header line per call, without a terminating NUL but with its line end,
// which the trimming removes. A name that comes twice keeps its last value, and the blank line
// that ends the headers has no colon and is skipped.
size_t header_cb(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<Ctx*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    ctx->response->headers.clear();  // a new status line (redirect, 100-continue)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = base::ascii_lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t\r\n");
    auto e = value.find_last_not_of(" \t\r\n");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    ctx->response->headers[name] = value;
  }
  return size * n;
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<Ctx*>(user);
  // The first body bytes mean that the headers are complete, so the status is fetched and
  // on_headers runs here, once, before any chunk is handed on.
  if (!ctx->headers_sent) {
    ctx->headers_sent = true;
    curl_easy_getinfo(ctx->curl, CURLINFO_RESPONSE_CODE, &ctx->response->status);
    if (ctx->on_headers && *ctx->on_headers) (*ctx->on_headers)(*ctx->response);
  }
  std::string_view chunk(data, size * n);
  if (ctx->on_chunk && *ctx->on_chunk) {
    if (!(*ctx->on_chunk)(chunk)) {
      ctx->aborted = true;
      return 0;
    }
  } else {
    // The body never grows past the cap, so the subtraction cannot wrap. With a cap of 10 and 8
    // bytes held, a chunk of 2 still fits, while a chunk of 3 ends the transfer and none of it is
    // kept.
    if (ctx->max_body_bytes > 0 && chunk.size() > ctx->max_body_bytes - ctx->response->body.size()) {
      ctx->too_large = true;
      return 0;
    }
    ctx->response->body.append(chunk);
  }
  return size * n;
}

// "1 MiB" for whole mebibytes, else "<n> bytes".
std::string size_text(size_t bytes) {
  constexpr size_t mib = 1u << 20;
  if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  return std::to_string(bytes) + " bytes";
}

TransportErrorKind failure_kind(CURL* c, CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportErrorKind::not_connected;
    case CURLE_OPERATION_TIMEDOUT: {
      // One code for both limits: a connection that was never made has no
      // connect time.
      curl_off_t connect_us = 0;
      curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_us);
      return connect_us > 0 ? TransportErrorKind::timeout : TransportErrorKind::connect_timeout;
    }
    default:
      return TransportErrorKind::other;
  }
}

HttpResponse perform(const HttpRequest& req, const std::function<bool(std::string_view)>* on_chunk,
                     const std::function<void(const HttpResponse&)>* on_headers) {
  global_init();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw HttpTransportError("cannot initialise the HTTP client");
  HttpResponse response;
  Ctx ctx{&response, on_chunk, on_headers, on_chunk ? 0 : req.max_body_bytes};
  ctx.curl = curl.get();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the verb that is sent. Without NOBODY libcurl would wait
  // for a body that a HEAD answer does not have.
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (req.body) {
    // libcurl keeps this pointer and does not copy the bytes, so req.body must stay unchanged
    // until the transfer ends. The explicit size lets a body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout * 1000));
  if (req.timeout > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout * 1000));
  if (req.low_speed_seconds > 0) {
    // libcurl takes a limit of 0 as "off". Asking for at least 1 byte per second lets the default
    // low_speed_bytes of 0 still catch a complete stall.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, req.low_speed_bytes));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, req.low_speed_seconds);
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
  struct curl_slist* list = nullptr;
  bool has_expect = false;
  for (const auto& [k, v] : req.headers) {
    list = curl_slist_append(list, (k + ": " + v).c_str());
    if (base::ascii_lower(k) == "expect") has_expect = true;
  }
  // An "Expect:" without a value stops libcurl from adding "Expect: 100-continue" to larger bodies
  // and pausing for the go-ahead. A caller's own Expect header is left alone.
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> guard(list, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  // The flags are tested before rc because libcurl reports both stops as the same write error,
  // which would hide the reason.
  if (ctx.aborted) throw HttpTransportError("aborted");
  if (ctx.too_large)
    throw HttpTransportError("answer larger than the limit of " + size_text(ctx.max_body_bytes),
                             TransportErrorKind::too_large);
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    throw HttpTransportError(msg, failure_kind(c, rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // write_cb may not run for an answer without a body, such as one to HEAD, so on_headers gets its
  // one call here.
  if (!ctx.headers_sent && on_headers && *on_headers) (*on_headers)(response);
  return response;
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpResponse http_request(const HttpRequest& request) { return perform(request, nullptr, nullptr); }

HttpResponse http_stream(const HttpRequest& request, const std::function<bool(std::string_view)>& on_chunk,
                         const std::function<void(const HttpResponse&)>& on_headers) {
  return perform(request, &on_chunk, &on_headers);
}

HttpResponse http_json(const std::string& method, const std::string& url, const std::string& json_body,
                       std::vector<std::pair<std::string, std::string>> headers, double timeout) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeout = timeout;
  headers.emplace_back("Accept", "application/json");
  if (method != "GET" && method != "HEAD" && method != "DELETE") {
    headers.emplace_back("Content-Type", "application/json");
    req.body = json_body;
  }
  req.headers = std::move(headers);
  return http_request(req);
}

std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up: "é" is the bytes C3 A9
  // and becomes "%C3%A9".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace base
