#pragma once
// A small WebSub hub for tests, after the W3C Recommendation: takes subscription requests
// (form POST to /hub), answers 202 and then verifies the subscriber's intent with a GET to the
// callback carrying hub.mode, hub.topic, hub.challenge and hub.lease_seconds (verified when the
// answer is 2xx with the challenge as its body); distributes content to the verified
// subscribers of a topic with a POST signed by X-Hub-Signature: sha256=HMAC(secret, body) and
// the hub and self Link headers. On 127.0.0.1; every member is safe from any thread.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixture_http_server.h"

namespace tavrin_test {

struct HubSubscription {
  std::string callback;
  std::string topic;
  std::string secret;
  bool verified = false;
};

class WebSubHub {
 public:
  explicit WebSubHub(std::chrono::seconds lease = std::chrono::seconds(3600));
  // Verifies with `leaseText` as hub.lease_seconds, as it is (a hostile hub's, say).
  explicit WebSubHub(std::string leaseText);
  ~WebSubHub();

  std::string Url() const { return http_.Url("/hub"); }

  // Waits (bounded) until `count` subscription requests have been answered by a verification.
  bool WaitForVerifications(int count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int SubscribeRequests() const;
  std::vector<HubSubscription> Subscriptions() const;

  // Sends `body` to every verified subscriber of `topic`, signed with its secret, or with
  // `forgedSecret` when that is given. Returns each callback's status (0: no answer).
  std::vector<int> Publish(const std::string& topic, const std::string& body,
                           const std::string* forgedSecret = nullptr);

 private:
  FixtureResponse takeRequest(const FixtureRequest& request);
  void verify(std::string callback, std::string topic);

  const std::string lease_;
  mutable std::mutex mu_;
  std::condition_variable verified_;
  int subscribeRequests_ = 0;
  int verifications_ = 0;
  std::map<std::string, HubSubscription> subscriptions_;  // by callback and topic
  std::vector<std::thread> verifiers_;
  FixtureHttpServer http_;
};

}  // namespace tavrin_test
