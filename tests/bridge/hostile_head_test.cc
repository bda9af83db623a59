// Requests whose head is too large for any real client, against the real program: a header
// value at and beyond the size at which the HTTP library's field store gives up, a huge header
// name, a huge WebSocket key on an upgrade, a chunked body whose trailer holds a huge field, and
// thousands of header fields. Each is answered 431 and its connection closed; a normal visitor
// beside the attack is answered within a second, and the program lives on to answer the next.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/tavrin_process.h"

namespace {

using namespace std::chrono_literals;
using bridge_test::Clock;
using bridge_test::Loopback;
using bridge_test::TavrinProcess;
using bridge_test::TempDir;

const std::string kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

std::string manyFields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "X-Field-" + std::to_string(i) + ": v\r\n";
  return fields;
}

struct Attack {
  std::string name, request;
};

std::vector<Attack> attacks() {
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  return {
      {"a value of 65,534 bytes", get + "X-Big: " + std::string(65'534, 'v') + "\r\n\r\n"},
      {"a value of 70,000 bytes", get + "X-Big: " + std::string(70'000, 'v') + "\r\n\r\n"},
      {"a name of 70,000 bytes", get + std::string(70'000, 'n') + ": v\r\n\r\n"},
      {"a WebSocket key of 70,000 bytes",
       get +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: " +
           std::string(70'000, 'k') + "\r\n\r\n"},
      {"a trailer field of 70,000 bytes",
       "POST /create HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nurl=x\r\n0\r\nX-Big: " +
           std::string(70'000, 't') + "\r\n\r\n"},
      {"5,000 header fields", get + manyFields(5000) + "\r\n"},
  };
}

// The whole answer the attacker gets; the program must close the connection after it.
std::string answerTo(Loopback& attacker) {
  std::string answer;
  const auto deadline = Clock::now() + 10s;
  while (attacker.Receive(answer, deadline)) {
  }
  return answer;
}

TEST(HostileHead, HugeHeadsAreRefusedAndTheProgramLives) {
  TempDir dir;
  TavrinProcess tavrin(dir.path(), {{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"SECRET", "heads"}});
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  Clock::duration slowest{};
  for (int round = 0; round < 3; ++round) {
    for (const Attack& attack : attacks()) {
      Loopback attacker(port);
      ASSERT_TRUE(attacker.ok());
      ASSERT_TRUE(attacker.Send(attack.request)) << attack.name;
      // A visitor beside the attack.
      const auto started = Clock::now();
      EXPECT_EQ(bridge_test::httpGet(port, "/", 5s).status, 200) << attack.name;
      const auto took = Clock::now() - started;
      slowest = std::max(slowest, took);
      EXPECT_LT(took, 1s) << attack.name;
      EXPECT_EQ(answerTo(attacker), kHeadTooLarge) << attack.name;
      ASSERT_FALSE(tavrin.WaitForExit(1ms)) << attack.name << "\n" << tavrin.allOutput();
    }
  }
  // A burst of them, one connection each, leaves it serving as before.
  for (int i = 0; i < 50; ++i) {
    Loopback attacker(port);
    ASSERT_TRUE(attacker.ok() && attacker.Send(attacks()[1].request));
  }
  EXPECT_EQ(bridge_test::httpGet(port, "/", 5s).status, 200);
  EXPECT_FALSE(tavrin.WaitForExit(200ms)) << tavrin.allOutput();
  EXPECT_EQ(tavrin.allOutput().find("internal error"), std::string::npos) << tavrin.allOutput();
  std::printf("threads %zu, peak resident memory %zu MiB, slowest visitor %lld ms\n",
              tavrin.Threads(), tavrin.PeakResidentBytes() >> 20,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
}

}  // namespace
