#include "feeds/fetch_engine.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "fmt/format.h"
#include "nostr/thread_annotations.h"

namespace feeds {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl ends its own transfers at their deadline with its own text; the engine's timer only
// ends those libcurl holds without a timer of its own (waiting for a connection to free).
constexpr auto kCurlGrace = std::chrono::milliseconds(250);
constexpr char kCancelled[] = "cancelled";
constexpr char kStopped[] = "the fetch engine stopped";

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trimLine(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

bool startsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

// Whether libcurl starts a resolver thread for the host of `url`: not for address literals,
// nor for "localhost" and its subdomains, which it answers itself. Names already in the shared
// cache are counted too; their lookup ends at once.
bool needsLookup(const std::string& url) {
  CURLU* parsed = curl_url();
  char* host = nullptr;
  const bool known = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                     curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  std::string name = known ? host : "";
  curl_free(host);
  curl_url_cleanup(parsed);
  if (name.empty() || name.front() == '[') return false;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return false;
  return name != "localhost" && !name.ends_with(".localhost");
}

enum class Stage {
  kStarting,        // being set up or admitted by the loop, in no queue
  kWaitingLookup,   // queued for a lookup slot
  kRunning,         // in libcurl (which may itself hold it for a connection)
  kWaitingAddress,  // its address had no place; queued there
  kGranted,         // given a place at its address, about to run again
  kFinished,
};

class EngineLoop;

// One transfer. `request`, `done` and `started` are set before the engine sees it; every other
// member belongs to the engine thread.
struct Transfer {
  EngineLoop* engine = nullptr;
  TransferRequest request;
  FetchDone done;
  Clock::time_point started;
  std::optional<Clock::time_point> deadline;

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  Stage stage = Stage::kStarting;
  bool inLookup = false;        // holds one of the lookup slots
  bool abandoned = false;       // cancelled while its name was looked up; its callback has run
  std::string hopUrl;           // where its next run starts
  long redirectsFollowed = 0;   // by its earlier runs
  std::string heldAddress;      // the address it holds a place at
  std::string waitFor;          // the address it waits for
  bool waitsForLookup = false;  // a redirect hop found every lookup slot taken
  std::list<Transfer*>::iterator queued;  // its place in the queue of its stage
  std::optional<std::multimap<Clock::time_point, Transfer*>::iterator> timer;

  std::string refusedAddress;  // the last address a connection was refused to
  bool bodyTooLarge = false;
  HttpResponse response;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
  }

  // "HTTP/1.1 404 Not Found" starts a new response (each redirect hop has one): keep its reason.
  void header(std::string_view line) {
    line = trimLine(line);
    if (line.starts_with("HTTP/")) {
      response.reason.clear();
      response.contentType.clear();
      response.headers.clear();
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
    if (colon != std::string_view::npos && colon > 0) {
      response.headers.emplace_back(std::string(trimLine(line.substr(0, colon))),
                                    std::string(trimLine(line.substr(colon + 1))));
    }
  }

  bool body(std::string_view bytes) {
    const std::size_t limit = request.options->maxBodyBytes;
    if (limit > 0 && response.body.size() + bytes.size() > limit) {
      bodyTooLarge = true;
      return false;
    }
    response.body.append(bytes);
    return true;
  }
};

// What handles share with the engine: the queues of work that other threads hand in.
struct Inbox {
  nostr::Mutex mutex;
  bool stopping GUARDED_BY(mutex) = false;
  std::vector<std::shared_ptr<Transfer>> started GUARDED_BY(mutex);
  std::vector<std::shared_ptr<Transfer>> cancelled GUARDED_BY(mutex);
  const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  ~Inbox() { close(wakeFd); }
  void Wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
  }
};

class TransferHandle final : public PendingCall {
 public:
  TransferHandle(std::shared_ptr<Inbox> inbox, std::weak_ptr<Transfer> transfer)
      : inbox_(std::move(inbox)), transfer_(std::move(transfer)) {}
  void Cancel() override {
    std::shared_ptr<Transfer> transfer = transfer_.lock();
    if (!transfer) return;  // finished
    nostr::MutexLock lock(inbox_->mutex);
    if (inbox_->stopping) return;
    inbox_->cancelled.push_back(std::move(transfer));
    inbox_->Wake();
  }

 private:
  std::shared_ptr<Inbox> inbox_;
  std::weak_ptr<Transfer> transfer_;
};

nostr::Result<HttpResponse> failure(std::string text) { return nostr::Fail(std::move(text)); }

// The engine's state and its loop; FetchEngine only starts and stops it.
class EngineLoop {
 public:
  struct Address {
    std::size_t count = 0;         // transfers holding a place
    std::list<Transfer*> waiting;  // in arrival order
  };

  const EngineLimits limits;
  const std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  CURLM* multi = nullptr;
  int pollFd = -1;
  std::thread thread;
  std::thread::id threadId;

  // Engine thread only from here on.
  std::optional<Clock::time_point> curlDue;  // when libcurl wants its timer served
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> live;
  std::list<Transfer*> lookupQueue;
  std::size_t lookupsInProgress = 0;
  std::unordered_map<std::string, Address> addresses;
  std::vector<std::shared_ptr<Transfer>> granted;  // to run again once out of libcurl's calls
  std::multimap<Clock::time_point, Transfer*> timers;

  explicit EngineLoop(EngineLimits given) : limits(given) {}

  // --- libcurl's callbacks (engine thread, inside libcurl calls: nothing may re-enter it) ---

  static int onSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* impl = static_cast<EngineLoop*>(user);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(impl->pollFd, EPOLL_CTL_DEL, socket, nullptr);
      return 0;
    }
    epoll_event event{};
    event.data.fd = socket;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) event.events |= EPOLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) event.events |= EPOLLOUT;
    if (epoll_ctl(impl->pollFd, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT) {
      epoll_ctl(impl->pollFd, EPOLL_CTL_ADD, socket, &event);
    }
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* impl = static_cast<EngineLoop*>(user);
    if (timeoutMs < 0) {
      impl->curlDue.reset();
    } else {
      impl->curlDue = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return 0;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Transfer*>(user)->header(std::string_view(data, size * count));
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    const bool kept = static_cast<Transfer*>(user)->body(std::string_view(data, size * count));
    return kept ? size * count : 0;
  }

  // Every connection libcurl opens, for the first URL and each redirect, comes through here with
  // the address it resolved, before anything is sent.
  static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.engine->leaveLookup(transfer);
    if (transfer.abandoned) return CURL_SOCKET_BAD;
    const AddressCheck& allow = transfer.request.options->allowAddress;
    if (allow && !allow(address->addr)) {
      transfer.refusedAddress = addressText(address->addr);
      return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype, address->protocol);
  }

  // Every name lookup libcurl starts (not those its cache answers), redirect hops included:
  // a hop that finds the lookup slots taken stops here and starts again from itself later.
  static int onResolverStart(void*, void*, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    EngineLoop& impl = *transfer.engine;
    if (transfer.inLookup) return 0;
    if (transfer.abandoned) return 1;
    if (impl.lookupsInProgress < impl.limits.maxLookups) {
      transfer.inLookup = true;
      ++impl.lookupsInProgress;
      return 0;
    }
    transfer.waitsForLookup = true;
    noteHop(transfer);
    return 1;
  }

  // Each request, on a new connection or a reused one, redirect hops included, just before it
  // is sent: the transfer's place moves to the address it is connected to, or it waits there.
  static int onPrerequest(void* user, char* primaryIp, char*, int, int) {
    auto& transfer = *static_cast<Transfer*>(user);
    EngineLoop& impl = *transfer.engine;
    impl.leaveLookup(transfer);
    if (transfer.abandoned) return CURL_PREREQFUNC_ABORT;
    const std::string address = primaryIp;
    if (address == transfer.heldAddress) return CURL_PREREQFUNC_OK;
    impl.releaseAddress(transfer);
    Address& place = impl.addresses[address];
    if (place.count < impl.limits.maxPerAddress && place.waiting.empty()) {
      ++place.count;
      transfer.heldAddress = address;
      return CURL_PREREQFUNC_OK;
    }
    // Nothing was sent yet: the transfer starts again from this hop once it has a place.
    transfer.waitFor = address;
    noteHop(transfer);
    return CURL_PREREQFUNC_ABORT;
  }

  // Where a run stopped by the engine starts again: the hop it was at, with the redirects left.
  static void noteHop(Transfer& transfer) {
    char* hop = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &hop);
    if (hop != nullptr) transfer.hopUrl = hop;
    long followed = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_COUNT, &followed);
    transfer.redirectsFollowed += followed;
  }

  // --- the transfer's course (engine thread, outside libcurl's calls unless said) ---

  // Also from inside libcurl's calls.
  void leaveLookup(Transfer& transfer) {
    if (!transfer.inLookup) return;
    transfer.inLookup = false;
    --lookupsInProgress;
  }

  // Also from inside libcurl's calls: the next waiter is run later, by the loop.
  void releaseAddress(Transfer& transfer) {
    if (transfer.heldAddress.empty()) return;
    auto found = addresses.find(transfer.heldAddress);
    transfer.heldAddress.clear();
    --found->second.count;
    grantPlaces(found);
  }

  void grantPlaces(std::unordered_map<std::string, Address>::iterator found) {
    Address& place = found->second;
    while (place.count < limits.maxPerAddress && !place.waiting.empty()) {
      Transfer* next = place.waiting.front();
      place.waiting.pop_front();
      ++place.count;
      next->heldAddress = found->first;
      next->waitFor.clear();
      next->stage = Stage::kGranted;
      granted.push_back(live.at(next));
    }
    if (place.count == 0 && place.waiting.empty()) addresses.erase(found);
  }

  void setTimer(Transfer& transfer, std::optional<Clock::time_point> when) {
    if (transfer.timer) timers.erase(*transfer.timer);
    transfer.timer.reset();
    if (when) transfer.timer = timers.emplace(*when, &transfer);
  }

  void accept(std::shared_ptr<Transfer> transfer) {
    Transfer& t = *transfer;
    live.emplace(&t, std::move(transfer));
    t.engine = this;
    t.hopUrl = t.request.url;
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return finish(t, failure("cannot create an HTTP client handle"));
    configure(t);
    admit(t);
  }

  void configure(Transfer& t) {
    const FetchOptions& options = *t.request.options;
    CURL* h = t.easy;
    curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A transfer dropped while its name is looked up leaves the lookup to end on its own
    // instead of waiting for it on the engine thread.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errorBuffer.data());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (options.userAgent) curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent->c_str());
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
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrerequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, onResolverStart);
    curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, &t);
    if (options.allowAddress) curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    for (const std::string& line : t.request.headers) {
      t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    if (t.headerList != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headerList);
    if (t.request.form) {
      // libcurl sends it as application/x-www-form-urlencoded.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.request.form->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.request.form->size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    }
  }

  // Runs the transfer now, or queues it for a lookup slot.
  void admit(Transfer& t) {
    if (needsLookup(t.hopUrl)) {
      if (lookupsInProgress >= limits.maxLookups) {
        t.stage = Stage::kWaitingLookup;
        t.queued = lookupQueue.insert(lookupQueue.end(), &t);
        setTimer(t, t.deadline);
        return;
      }
      t.inLookup = true;
      ++lookupsInProgress;
    }
    run(t);
  }

  void run(Transfer& t) {
    const FetchOptions& options = *t.request.options;
    if (t.deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - Clock::now());
      if (left.count() <= 0) {
        leaveLookup(t);
        return finish(t, timedOut(t));
      }
      curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    curl_easy_setopt(t.easy, CURLOPT_URL, t.hopUrl.c_str());
    curl_easy_setopt(t.easy, CURLOPT_MAXREDIRS,
                     std::max(0L, options.maxRedirects - t.redirectsFollowed));
    t.response = HttpResponse{};
    t.bodyTooLarge = false;
    t.refusedAddress.clear();
    t.errorBuffer[0] = '\0';
    t.stage = Stage::kRunning;
    setTimer(t, t.deadline ? std::optional(*t.deadline + kCurlGrace) : std::nullopt);
    if (curl_multi_add_handle(multi, t.easy) != CURLM_OK) {
      leaveLookup(t);
      finish(t, failure("cannot start an HTTP transfer"));
    }
  }

  nostr::Result<HttpResponse> timedOut(const Transfer& t) const {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.started);
    return failure(fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                               spent.count(), t.response.body.size()));
  }

  // What libcurl's end of a run means, in the texts callers have always seen.
  nostr::Result<HttpResponse> outcome(Transfer& t, CURLcode code) const {
    const FetchOptions& options = *t.request.options;
    if (t.bodyTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
      return failure(
          fmt::format("response body exceeds the limit of {} bytes", options.maxBodyBytes));
    }
    if (code != CURLE_OK && !t.refusedAddress.empty()) {
      // The setting that allows it, for the operator who reads this in a registration's answer.
      return failure("refused to connect to " + t.refusedAddress +
                     ": not a public address (FETCH_ADDRESSES=any allows it)");
    }
    if (code == CURLE_TOO_MANY_REDIRECTS && t.redirectsFollowed > 0) {
      // A run that started again from a hop was given only the redirects left.
      return failure(fmt::format("Maximum ({}) redirects followed", options.maxRedirects));
    }
    if (code != CURLE_OK) {
      return failure(t.errorBuffer[0] != '\0' ? std::string(t.errorBuffer.data())
                                              : std::string(curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    char* primaryIp = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &primaryIp);
    if (primaryIp != nullptr) t.response.primaryAddress = primaryIp;
    return std::move(t.response);
  }

  // libcurl is done with a run of `t`.
  void ended(Transfer& t, CURLcode code) {
    curl_multi_remove_handle(multi, t.easy);
    leaveLookup(t);
    if (t.abandoned) return forget(t);
    if (t.waitsForLookup) {
      t.waitsForLookup = false;
      t.stage = Stage::kWaitingLookup;
      t.queued = lookupQueue.insert(lookupQueue.end(), &t);
      setTimer(t, t.deadline);
      return;
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && !t.waitFor.empty()) {
      auto found = addresses.try_emplace(t.waitFor).first;
      t.stage = Stage::kWaitingAddress;
      t.queued = found->second.waiting.insert(found->second.waiting.end(), &t);
      setTimer(t, t.deadline);
      grantPlaces(found);  // its place may have freed meanwhile
      return;
    }
    finish(t, outcome(t, code));
  }

  void cancel(Transfer& t) {
    switch (t.stage) {
      case Stage::kFinished:
        return;
      case Stage::kRunning:
        if (t.inLookup) {
          // Dropping it now would leave its resolver thread behind; it goes when the lookup
          // ends (or at its deadline), its callback runs now.
          t.abandoned = true;
          return answer(t, failure(kCancelled));
        }
        curl_multi_remove_handle(multi, t.easy);
        break;
      case Stage::kStarting:
      case Stage::kWaitingLookup:
      case Stage::kWaitingAddress:
      case Stage::kGranted:
        break;
    }
    finish(t, failure(kCancelled));
  }

  // Ends `t` for good; the callback runs last, when the engine's state is whole again.
  void finish(Transfer& t, nostr::Result<HttpResponse> result) {
    std::shared_ptr<Transfer> keep = live.at(&t);
    forget(t);
    answer(t, std::move(result));
  }

  void answer(Transfer& t, nostr::Result<HttpResponse> result) {
    FetchDone done = std::move(t.done);
    t.done = nullptr;
    if (done) done(std::move(result));
  }

  void forget(Transfer& t) {
    if (t.stage == Stage::kWaitingLookup) lookupQueue.erase(t.queued);
    if (t.stage == Stage::kWaitingAddress) {
      auto found = addresses.find(t.waitFor);
      found->second.waiting.erase(t.queued);
      if (found->second.count == 0 && found->second.waiting.empty()) addresses.erase(found);
    }
    t.stage = Stage::kFinished;
    releaseAddress(t);
    setTimer(t, std::nullopt);
    live.erase(&t);
  }

  void expireTimers() {
    const auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      Transfer& t = *timers.begin()->second;
      setTimer(t, std::nullopt);
      if (t.stage == Stage::kRunning) {
        curl_multi_remove_handle(multi, t.easy);
        leaveLookup(t);
        if (t.abandoned) {
          forget(t);
          continue;
        }
      }
      finish(t, timedOut(t));
    }
  }

  void admitWaiting() {
    while (!granted.empty()) {
      auto ready = std::move(granted);
      granted.clear();
      for (auto& t : ready) {
        if (t->stage == Stage::kGranted) admit(*t);
      }
    }
    while (!lookupQueue.empty() && lookupsInProgress < limits.maxLookups) {
      Transfer& t = *lookupQueue.front();
      lookupQueue.pop_front();
      t.stage = Stage::kStarting;
      t.inLookup = true;
      ++lookupsInProgress;
      run(t);
    }
  }

  void collectEnded() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
      ended(*t, message->data.result);
    }
  }

  int waitMs() const {
    std::optional<Clock::time_point> due = curlDue;
    if (!timers.empty() && (!due || timers.begin()->first < *due)) due = timers.begin()->first;
    if (!due) return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
  }

  void loop() {
    std::array<epoll_event, 256> events;
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> started;
      std::vector<std::shared_ptr<Transfer>> cancelled;
      {
        nostr::MutexLock lock(inbox->mutex);
        if (inbox->stopping) break;
        started.swap(inbox->started);
        cancelled.swap(inbox->cancelled);
      }
      for (auto& t : started) accept(std::move(t));
      for (auto& t : cancelled) cancel(*t);
      expireTimers();
      admitWaiting();
      serveCurl(events.data(), static_cast<int>(events.size()), waitMs());
      collectEnded();
    }
    stopAll();
  }

  void serveCurl(epoll_event* events, int capacity, int timeoutMs) {
    const int ready = epoll_wait(pollFd, events, capacity, timeoutMs);
    int running = 0;
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == inbox->wakeFd) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(fd, &count, sizeof count);
        continue;
      }
      int mask = 0;
      if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, fd, mask, &running);
    }
    if (curlDue && *curlDue <= Clock::now()) {
      curlDue.reset();
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }

  void stopAll() {
    std::vector<std::shared_ptr<Transfer>> started;
    {
      nostr::MutexLock lock(inbox->mutex);
      started.swap(inbox->started);
    }
    for (auto& t : started) {
      if (t->done) t->done(failure(kStopped));
    }
    while (!live.empty()) {
      Transfer& t = *live.begin()->first;
      if (t.stage == Stage::kRunning) curl_multi_remove_handle(multi, t.easy);
      if (t.abandoned) {
        forget(t);
      } else {
        finish(t, failure(kStopped));
      }
    }
  }
};

}  // namespace

struct FetchEngine::Impl : EngineLoop {
  using EngineLoop::EngineLoop;
};

FetchEngine::FetchEngine(EngineLimits limits) : impl_(std::make_unique<Impl>(limits)) {
  initCurlOnce();
  EngineLoop& impl = *impl_;
  impl.pollFd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = impl.inbox->wakeFd;
  epoll_ctl(impl.pollFd, EPOLL_CTL_ADD, impl.inbox->wakeFd, &wake);
  impl.multi = curl_multi_init();
  curl_multi_setopt(impl.multi, CURLMOPT_SOCKETFUNCTION, EngineLoop::onSocket);
  curl_multi_setopt(impl.multi, CURLMOPT_SOCKETDATA, &impl);
  curl_multi_setopt(impl.multi, CURLMOPT_TIMERFUNCTION, EngineLoop::onTimer);
  curl_multi_setopt(impl.multi, CURLMOPT_TIMERDATA, &impl);
  curl_multi_setopt(impl.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                    static_cast<long>(limits.maxConnections));
  curl_multi_setopt(impl.multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(limits.maxPerHost));
  impl.thread = std::thread([&impl] { impl.loop(); });
  impl.threadId = impl.thread.get_id();
}

FetchEngine::~FetchEngine() {
  Stop();
  curl_multi_cleanup(impl_->multi);
  close(impl_->pollFd);
}

void FetchEngine::Stop() {
  {
    nostr::MutexLock lock(impl_->inbox->mutex);
    impl_->inbox->stopping = true;
    impl_->inbox->Wake();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool FetchEngine::OnEngineThread() const { return std::this_thread::get_id() == impl_->threadId; }

PendingHandle FetchEngine::Start(TransferRequest request, FetchDone done) {
  auto transfer = std::make_shared<Transfer>();
  transfer->started = Clock::now();
  if (request.options->totalTimeout.count() > 0) {
    transfer->deadline = transfer->started + request.options->totalTimeout;
  }
  transfer->request = std::move(request);
  transfer->done = std::move(done);
  std::weak_ptr<Transfer> weak = transfer;
  {
    nostr::MutexLock lock(impl_->inbox->mutex);
    if (!impl_->inbox->stopping) {
      impl_->inbox->started.push_back(std::move(transfer));
      impl_->inbox->Wake();
      return std::make_shared<TransferHandle>(impl_->inbox, std::move(weak));
    }
  }
  transfer->done(failure(kStopped));
  return nullptr;
}

}  // namespace feeds
