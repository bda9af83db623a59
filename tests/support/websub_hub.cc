#include "tests/support/websub_hub.h"

#include <atomic>
#include <cctype>
#include <optional>

#include "nostr/sha256.h"
#include "nostr/text.h"
#include "tests/support/http_call.h"

namespace tavrin_test {
namespace {

// Decodes a form value: "a%2Fb+c" becomes "a/b c". A percent sign without two hex digits after it
// is kept as it stands, so std::stoi sees valid hex only.
std::string formDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) &&
               std::isxdigit(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> formFields(std::string_view body) {
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // A piece without "=" is dropped. emplace keeps the first value when a name comes twice, and
    // splitting before decoding lets a value contain an encoded "&" or "=".
    if (eq != std::string_view::npos) {
      fields.emplace(formDecode(pair.substr(0, eq)), formDecode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return fields;
}

std::string challengeText() {
  // Shared by every hub in the process and atomic, because verifier threads call this without
  // holding a hub's mutex.
  static std::atomic<int> next{0};
  return "challenge-" + std::to_string(++next);
}

}  // namespace

WebSubHub::WebSubHub(std::chrono::seconds lease) : WebSubHub(std::to_string(lease.count())) {}

WebSubHub::WebSubHub(std::string leaseText) : lease_(std::move(leaseText)) {
  http_.Handle("/hub", [this](const FixtureRequest& request) { return takeRequest(request); });
}

WebSubHub::~WebSubHub() {
  std::vector<std::thread> verifiers;
  {
    // The threads are moved out under the lock but joined after it is released: verify() takes the
    // same mutex at its end, so joining under the lock would deadlock.
    std::lock_guard lock(mu_);
    verifiers.swap(verifiers_);
  }
  for (std::thread& verifier : verifiers) verifier.join();
}

FixtureResponse WebSubHub::takeRequest(const FixtureRequest& request) {
  FixtureResponse response;
  const auto fields = formFields(request.body);
  auto field = [&fields](const std::string& name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };
  const std::string mode = field("hub.mode");
  const std::string callback = field("hub.callback");
  const std::string topic = field("hub.topic");
  // The secret is measured after decoding: 199 bytes pass, 200 are refused.
  if (request.method != "POST" || mode != "subscribe" || callback.empty() || topic.empty() ||
      field("hub.secret").size() >= 200) {
    response.status = 400;
    response.reason = "Bad Request";
    return response;
  }
  std::lock_guard lock(mu_);
  ++subscribeRequests_;
  // A repeated request for the same callback and topic reuses the entry: the secret changes at
  // once, while the verified flag keeps its value until the new verification ends.
  HubSubscription& subscription = subscriptions_[callback + "\n" + topic];
  subscription.callback = callback;
  subscription.topic = topic;
  subscription.secret = field("hub.secret");
  // On its own thread, so that the 202 does not wait for the callback's answer. The strings are
  // captured by copy because they outlive this call.
  verifiers_.emplace_back([this, callback, topic] { verify(callback, topic); });
  response.status = 202;
  response.reason = "Accepted";
  return response;
}

void WebSubHub::verify(std::string callback, std::string topic) {
  const std::string challenge = challengeText();
  const std::string url = callback + (callback.find('?') == std::string::npos ? "?" : "&") +
                          "hub.mode=subscribe&hub.topic=" + nostr::percentEncode(topic) +
                          "&hub.challenge=" + challenge +
                          "&hub.lease_seconds=" + nostr::percentEncode(lease_);
  const HttpCallResult result = httpCall("GET", url);
  std::lock_guard lock(mu_);
  subscriptions_[callback + "\n" + topic].verified =
      result.status >= 200 && result.status <= 299 && result.body == challenge;
  ++verifications_;
  verified_.notify_all();
}

bool WebSubHub::WaitForVerifications(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return verified_.wait_for(lock, timeout, [&] { return verifications_ >= count; });
}

int WebSubHub::SubscribeRequests() const {
  std::lock_guard lock(mu_);
  return subscribeRequests_;
}

std::vector<HubSubscription> WebSubHub::Subscriptions() const {
  std::lock_guard lock(mu_);
  std::vector<HubSubscription> all;
  for (const auto& [key, subscription] : subscriptions_) all.push_back(subscription);
  return all;
}

std::vector<int> WebSubHub::Publish(const std::string& topic, const std::string& body,
                                    const std::string* forgedSecret) {
  std::vector<HubSubscription> targets;
  // Works on a copied snapshot, so the mutex is free during the posts. Targets are called one
  // after another, and the statuses follow the map's key order.
  for (const HubSubscription& subscription : Subscriptions()) {
    if (subscription.topic == topic && subscription.verified) targets.push_back(subscription);
  }
  std::vector<int> statuses;
  for (const HubSubscription& target : targets) {
    const std::string& secret = forgedSecret != nullptr ? *forgedSecret : target.secret;
    const std::string signature =
        "sha256=" + nostr::hexEncode(nostr::asBytes(nostr::hmacSha256(secret, {body})));
    const HttpCallResult result =
        httpCall("POST", target.callback,
                 {{"Content-Type", "application/rss+xml"},
                  {"Link", "<" + Url() + ">; rel=\"hub\", <" + topic + ">; rel=\"self\""},
                  {"X-Hub-Signature", signature}},
                 body);
    statuses.push_back(result.status);
  }
  return statuses;
}

}  // namespace tavrin_test
