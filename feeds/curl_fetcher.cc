#include "feeds/curl_fetcher.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "nostr/thread_annotations.h"

namespace feeds {
namespace {

// Limits the handles kept for reuse, not the transfers running at once.
constexpr std::size_t kMaxIdleHandles = 16;
// 32 shifted left by 20 bits is 33,554,432 bytes, or 32 MiB.
constexpr std::size_t kFeedBodyLimit = 32u << 20;

// libcurl's global setup must come before the first handle; call_once lets fetchers be constructed
// on several threads.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HandleCloser {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, HandleCloser>;

std::string_view trimLine(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// Folds only `text`, so `prefix` must be given in lower case.
bool startsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  // Zero means no limit.
  std::size_t maxBodyBytes = 0;
  bool bodyTooLarge = false;
  const AddressCheck* allowAddress = nullptr;
  std::string refusedAddress;  // the last address a connection was refused to
  HttpResponse response;

  // "HTTP/1.1 404 Not Found" starts a new response (each redirect hop has one): keep its reason.
  void header(std::string_view line) {
    line = trimLine(line);
    if (line.starts_with("HTTP/")) {
      // Dropping the earlier hop's fields keeps a redirect's headers out of the final response.
      response.reason.clear();
      response.contentType.clear();
      response.headers.clear();
      // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason starts at 13. A
      // status line without a reason leaves it empty.
      const std::size_t code = line.find(' ');
      if (code == std::string_view::npos) return;
      const std::size_t reason = line.find(' ', code + 1);
      if (reason != std::string_view::npos) response.reason = std::string(line.substr(reason + 1));
      return;
    }
    if (startsWithFolded(line, "content-type:")) {
      response.contentType = std::string(trimLine(line.substr(13)));
    }
    const std::size_t colon = line.find(':');
    // Leaves out the blank line that ends the header block and lines with no name before the
    // colon.
    if (colon != std::string_view::npos && colon > 0) {
      response.headers.emplace_back(std::string(trimLine(line.substr(0, colon))),
                                    std::string(trimLine(line.substr(colon + 1))));
    }
  }

  bool body(std::string_view bytes) {
    // Tested before appending, so the stored body never passes the limit: with a limit of 10 and 8
    // bytes held, a chunk of 3 is refused whole.
    if (maxBodyBytes > 0 && response.body.size() + bytes.size() > maxBodyBytes) {
      bodyTooLarge = true;
      return false;
    }
    response.body.append(bytes);
    return true;
  }
};

struct HeaderListFreer {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFreer>;

bool isHeaderValue(const std::string& value) {
  return !value.empty() && value.find_first_of("\r\n") == std::string::npos;
}

// Null when neither validator can be sent; perform then makes a plain GET.
HeaderList conditionalHeaders(const Validators& validators) {
  curl_slist* list = nullptr;
  if (isHeaderValue(validators.etag)) {
    list = curl_slist_append(list, ("If-None-Match: " + validators.etag).c_str());
  }
  if (isHeaderValue(validators.lastModified)) {
    list = curl_slist_append(list, ("If-Modified-Since: " + validators.lastModified).c_str());
  }
  return HeaderList(list);
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->header(std::string_view(data, size * count));
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  const bool kept = static_cast<Transfer*>(user)->body(std::string_view(data, size * count));
  // Returning fewer bytes than were offered makes libcurl abort the transfer; bodyTooLarge tells
  // perform why.
  return kept ? size * count : 0;
}

// Every connection libcurl opens, for the first URL and each redirect, comes through here with
// the address it resolved, before anything is sent.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
  // An empty check admits every address. After a refusal libcurl may try another address of the
  // host, so a transfer can still succeed with refusedAddress set.
  if (*transfer.allowAddress && !(*transfer.allowAddress)(address->addr)) {
    transfer.refusedAddress = addressText(address->addr);
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

}  // namespace

FetchOptions feedClientOptions() {
  FetchOptions options;
  options.userAgent = "tavrin/1.0";
  options.maxRedirects = 10;
  options.totalTimeout = std::chrono::seconds(60);
  options.maxBodyBytes = kFeedBodyLimit;
  return options;
}

// The five seconds cover the whole transfer, redirects included.
FetchOptions discoveryClientOptions() {
  FetchOptions options;
  options.maxRedirects = 10;
  options.totalTimeout = std::chrono::seconds(5);
  options.maxBodyBytes = kFeedBodyLimit;
  return options;
}

struct CurlFetcher::Impl {
  FetchOptions options;
  nostr::Mutex idleMutex;
  std::vector<EasyHandle> idle GUARDED_BY(idleMutex);  // each keeps its open connections

  EasyHandle take() {
    {
      nostr::MutexLock lock(idleMutex);
      if (!idle.empty()) {
        EasyHandle handle = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(handle.get());
        return handle;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void give(EasyHandle handle) {
    nostr::MutexLock lock(idleMutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
  }

  // `transfer` and `errorBuffer` are kept as raw pointers by the handle, so they must outlive the
  // transfer.
  void configure(CURL* h, const std::string& url, Transfer& transfer, char* errorBuffer) const {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps a redirect from leading to another scheme, such as file.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.maxRedirects);
    // libcurl unpacks gzip before onBody, so the body limit counts decoded bytes.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (options.userAgent) curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent->c_str());
    if (options.totalTimeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
    }
    if (options.connectTimeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options.connectTimeout.count()));
    }
    if (options.lowSpeedLimit > 0 && options.lowSpeedTime.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedLimit);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.lowSpeedTime.count()));
    }
    if (options.maxBodyBytes > 0) {
      // Refuses an announced oversize body at once; onBody enforces the decoded size.
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
    }
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
    // Through a proxy, onOpenSocket would see the proxy's address instead of the target's. The
    // empty string also overrides proxy environment variables.
    if (options.allowAddress) curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  }
};

CurlFetcher::CurlFetcher(FetchOptions options) : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->options = std::move(options);
}

CurlFetcher::~CurlFetcher() = default;

nostr::Result<HttpResponse> CurlFetcher::Get(const std::string& url) {
  return perform(url, nullptr);
}

nostr::Result<HttpResponse> CurlFetcher::GetIfChanged(const std::string& url,
                                                      const Validators& validators) {
  // libcurl does not copy the list, so it has to live until perform returns.
  const HeaderList headers = conditionalHeaders(validators);
  return perform(url, headers.get());
}

nostr::Result<HttpResponse> CurlFetcher::PostForm(const std::string& url, const std::string& body) {
  return perform(url, nullptr, &body);
}

nostr::Result<HttpResponse> CurlFetcher::perform(const std::string& url, curl_slist* headers,
                                                 const std::string* form) {
  EasyHandle handle = impl_->take();
  if (!handle) return nostr::Fail("cannot create an HTTP client handle");
  Transfer transfer;
  transfer.maxBodyBytes = impl_->options.maxBodyBytes;
  transfer.allowAddress = &impl_->options.allowAddress;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  impl_->configure(handle.get(), url, transfer, errorBuffer);
  if (headers != nullptr) curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers);
  if (form != nullptr) {
    // libcurl sends it as application/x-www-form-urlencoded.
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, form->data());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(form->size()));
    curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 0L);
  }
  const CURLcode code = curl_easy_perform(handle.get());
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  char* primaryIp = nullptr;
  curl_easy_getinfo(handle.get(), CURLINFO_PRIMARY_IP, &primaryIp);
  if (primaryIp != nullptr) transfer.response.primaryAddress = primaryIp;
  // Callbacks and the error buffer point into this frame; detach them before pooling.
  curl_easy_reset(handle.get());
  impl_->give(std::move(handle));

  if (transfer.bodyTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return nostr::Fail(
        fmt::format("response body exceeds the limit of {} bytes", transfer.maxBodyBytes));
  }
  if (code != CURLE_OK && !transfer.refusedAddress.empty()) {
    return nostr::Fail("refused to connect to " + transfer.refusedAddress +
                       ": not a public address");
  }
  if (code != CURLE_OK) {
    return nostr::Fail(errorBuffer[0] != '\0' ? std::string(errorBuffer)
                                              : std::string(curl_easy_strerror(code)));
  }
  transfer.response.status = status;
  return std::move(transfer.response);
}

}  // namespace feeds
