/*
 * Sends HTTPS requests through libcurl for the API client and builds the GET and JSON POST
 * requests its service calls use. Each Do call creates a fresh easy handle and header list, both
 * freed by unique_ptr deleters when it returns. It limits the transfer to the https scheme with
 * peer and host verification and collects the body through a write callback. Base URLs come from
 * environment variables with fixed fallbacks, trailing slashes removed so paths starting with a
 * slash append directly.
 */
#include "api/client.h"

#include <curl/curl.h>

#include <memory>

#include "paths/paths.h"

namespace kovra::api {
namespace {

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

std::string WithoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// An empty environment value counts as unset, and the fallback is used.
std::string Setting(const char* env, const char* fallback) {
  std::string value = paths::Env(env);
  return WithoutTrailingSlash(value.empty() ? fallback : value);
}

// Returning size * count tells libcurl that every byte was taken; any other count would abort the
// transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

Result<HeaderList> BuildHeaders(const std::vector<std::string>& headers, bool has_body) {
  HeaderList list;
  // curl_slist_append returns the list head, which is the same node once the list is non-empty.
  // Releasing before reset keeps unique_ptr from freeing the node it is about to own. On failure
  // the old list stays owned and is freed on return.
  auto append = [&list](const std::string& header) {
    curl_slist* grown = curl_slist_append(list.get(), header.c_str());
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  for (const auto& header : headers) {
    if (!append(header)) return Fail("http: out of memory");
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  if (has_body && !append("Expect:")) return Fail("http: out of memory");
  return list;
}

void SetTrustStore(CURL* curl) {
  // OpenSSL tools honour these; libcurl does not read them by itself.
  if (std::string file = paths::Env("SSL_CERT_FILE"); !file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file.c_str());
  }
  if (std::string dir = paths::Env("SSL_CERT_DIR"); !dir.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir.c_str());
  }
}

// Turns "POST" into "Post" for error messages, and an empty method shows as "Get". Only characters
// after the first are lowered.
std::string MethodName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string name = method.substr(0, 1);
  for (size_t i = 1; i < method.size(); ++i) name += static_cast<char>(std::tolower(method[i]));
  return name;
}

}  // namespace

std::string APIBaseURL() { return Setting("KOVRA_API_URL", kDefaultAPIBaseURL); }
std::string WebURL() { return Setting("KOVRA_WEB_URL", kDefaultWebURL); }

Client New() {
  Client client;
  client.BaseURL = APIBaseURL();
  return client;
}

// Transport failures become errors naming the method and URL. Any HTTP status, including 4xx and
// 5xx, comes back as a response for the caller to judge.
Result<HttpResponse> Client::Do(const HttpRequest& request) const {
  CurlHandle curl(curl_easy_init());
  if (!curl) return Fail("http: cannot create a request");
  auto headers = BuildHeaders(request.headers, request.body.has_value());
  if (!headers) return Fail(headers.error());

  HttpResponse response;
  // libcurl writes a specific message here on failure; an empty buffer falls back to
  // curl_easy_strerror.
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Sends "." and ".." path segments unchanged instead of letting libcurl resolve them.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // Stops libcurl from using signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Timeout bounds the whole transfer, from connecting through reading the body.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(Timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  SetTrustStore(c);
  // The header list, error buffer and response body must outlive curl_easy_perform; all of them
  // live until Do returns.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  // The size is passed explicitly, so the body is not measured as a C string and may be empty.
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  }
  // GET is libcurl's default and POST is set above; any other verb replaces only the request
  // method.
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string reason = error_text[0] ? error_text : curl_easy_strerror(rc);
    return Fail(MethodName(request.method) + " \"" + request.url + "\": " + reason);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Builds a GET with a JSON Accept header, no body and no Authorization header. path is appended to
// BaseURL as given.
HttpRequest Client::httpNewGet(std::string_view path) const {
  HttpRequest request{
      "GET", BaseURL + std::string(path), {"Accept: application/json"}, std::nullopt};
  if (!UserAgent.empty()) request.headers.push_back("User-Agent: " + UserAgent);
  return request;
}

namespace {

// The body is json::Compact of body. An empty token omits the Authorization header, as the
// device-auth calls rely on.
HttpRequest JsonPost(const Client& client, std::string_view path, std::string_view token,
                     const json::Value& body, const char* accept) {
  HttpRequest request{"POST", client.BaseURL + std::string(path), {}, json::Compact(body)};
  request.headers.push_back("Content-Type: application/json");
  request.headers.push_back(std::string("Accept: ") + accept);
  if (!client.UserAgent.empty()) request.headers.push_back("User-Agent: " + client.UserAgent);
  if (!token.empty()) request.headers.push_back("Authorization: Bearer " + std::string(token));
  return request;
}

}  // namespace

Result<HttpResponse> Client::postJSON(std::string_view path, std::string_view token,
                                      const json::Value& body) const {
  return Do(JsonPost(*this, path, token, body, "application/json"));
}

Result<HttpResponse> Client::postPlain(std::string_view path, std::string_view token,
                                       const json::Value& body) const {
  return Do(JsonPost(*this, path, token, body, "text/plain"));
}

}  // namespace kovra::api
