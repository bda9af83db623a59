// The send queue without a socket: sequences of pushes and takes against what each answers.

#include "framework/send_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"

namespace quobin {
namespace {

using Pushed = SendQueue::Pushed;

// One step of a sequence. kPush/kControl give the answer expected; kTake gives the items the
// batch must hold, by their payload text ("" for none: Take returns null); kFail/kClose answer
// nothing.
struct Step {
  enum Op { kPush, kPushAll, kPing, kControl, kTake, kFail, kClose } op;
  std::string text;  // payload pushed, or the batch expected (or pushed by kPushAll) as "a|b|c"
  // The answer while a writer is already running. Rows spell out only the other answers.
  Pushed pushed = Pushed::kQueued;
  uint8_t opcode = kOpPong;  // kControl only
};

// Joins the payloads with '|', in the form the steps use, so one string comparison checks both the
// number of items and their order. Control frames carry their payload in head too, as "p1|p2|a" in
// the cases below relies on.
std::string itemsOf(const SendBatch& batch) {
  std::string out;
  for (const Outgoing& item : batch.items) {
    if (!out.empty()) out += '|';
    out += item.head;
  }
  return out;
}

// kStartWriter is the answer when no writer is running, and the caller then has to start one. The
// writer counts as running until Take returns null, so a push after a batch but before that null
// still answers kQueued. With these limits, "12345" twice fills the bound of 10 exactly and is
// accepted, and one byte more is refused. That refusal closes the queue to new items, but what was
// already accepted can still be taken.
TEST(SendQueue, Sequences) {
  // A small bound and small batches, so that each rule shows in a few steps.
  const SendLimits limits{.maxQueuedBytes = 10, .batchBytes = 6, .batchMessages = 3};
  using S = Step;
  // A batch takes items until it holds 3 of them or at least 6 bytes. The size is checked after
  // adding, so the last item may pass it: after "12345" the batch has 5 bytes, takes another
  // "12345" and ends at 10.
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"first push starts the writer, later ones do not",
       {{S::kPush, "a", Pushed::kStartWriter},
        {S::kPush, "b"},
        {S::kTake, "a|b"},
        {S::kTake, ""},
        {S::kPush, "c", Pushed::kStartWriter}}},
      {"control frames overtake queued messages",
       {{S::kPush, "a", Pushed::kStartWriter},
        {S::kControl, "p1"},
        {S::kPush, "b"},
        {S::kControl, "p2"},
        {S::kTake, "p1|p2|a"}}},
      {"a ping waits its turn behind messages",
       {{S::kPush, "a", Pushed::kStartWriter},
        {S::kPing, "ping"},
        {S::kControl, "pong"},
        {S::kTake, "pong|a|ping"}}},
      {"a control frame alone starts the writer",
       {{S::kControl, "p", Pushed::kStartWriter}, {S::kTake, "p"}, {S::kTake, ""}}},
      {"messages pushed together start the writer once and keep their order",
       {{S::kPushAll, "a|b", Pushed::kStartWriter},
        {S::kPushAll, "c|d"},
        {S::kTake, "a|b|c"},
        {S::kTake, "d"},
        {S::kTake, ""}}},
      {"messages pushed together past the bound are refused together",
       {{S::kPush, "12345", Pushed::kStartWriter},
        {S::kPushAll, "123|456", Pushed::kOverBound},
        {S::kTake, "12345"}}},
      {"a batch ends at its message count",
       {{S::kPush, "a", Pushed::kStartWriter},
        {S::kPush, "b"},
        {S::kPush, "c"},
        {S::kPush, "d"},
        {S::kTake, "a|b|c"},
        {S::kTake, "d"}}},
      {"what a batch left keeps its place ahead of later pushes",
       {{S::kPushAll, "a|b|c|d|e", Pushed::kStartWriter},
        {S::kTake, "a|b|c"},
        {S::kPush, "f"},
        {S::kTake, "d|e|f"},
        {S::kPush, "g"},
        {S::kTake, "g"},
        {S::kTake, ""}}},
      {"a batch ends once its bytes reach the batch size",
       {{S::kPush, "abcd", Pushed::kStartWriter},
        {S::kPush, "ef"},
        {S::kPush, "g"},
        {S::kTake, "abcd|ef"},
        {S::kTake, "g"}}},
      {"control frames count toward the message count",
       {{S::kPush, "a", Pushed::kStartWriter},
        {S::kPush, "b"},
        {S::kControl, "p1"},
        {S::kControl, "p2"},
        {S::kTake, "p1|p2|a"},
        {S::kTake, "b"}}},
      {"passing the bound refuses and closes",
       {{S::kPush, "12345", Pushed::kStartWriter},
        {S::kPush, "12345"},
        {S::kPush, "1", Pushed::kOverBound},
        {S::kPush, "x", Pushed::kClosed},
        {S::kControl, "p", Pushed::kClosed},
        {S::kTake, "12345|12345"}}},
      {"taken bytes no longer count toward the bound",
       {{S::kPush, "12345", Pushed::kStartWriter},
        {S::kPush, "12345"},
        {S::kTake, "12345|12345"},
        {S::kPush, "1234567890", Pushed::kQueued},
        {S::kTake, "1234567890"}}},
      {"nothing is queued after a close frame, and it drops what waits",
       {{S::kPush, "a", Pushed::kStartWriter},
        {S::kControl, "bye", Pushed::kQueued, kOpClose},
        {S::kPush, "b", Pushed::kClosed},
        {S::kControl, "p", Pushed::kClosed},
        {S::kTake, "bye"},
        {S::kTake, ""}}},
      {"frames queued before the close frame go first",
       {{S::kControl, "p", Pushed::kStartWriter},
        {S::kControl, "bye", Pushed::kQueued, kOpClose},
        {S::kTake, "p|bye"}}},
      {"a failed write drops everything and refuses more",
       {{S::kPush, "a", Pushed::kStartWriter},
        {S::kPush, "b"},
        {S::kFail, ""},
        {S::kTake, ""},
        {S::kPush, "c", Pushed::kClosed}}},
      {"after Close nothing is queued",
       {{S::kPush, "a", Pushed::kStartWriter},
        {S::kClose, ""},
        {S::kPush, "b", Pushed::kClosed},
        {S::kControl, "p", Pushed::kClosed}}},
  };
  // Each case has its own queue, and its steps run in order on that queue, so an answer depends on
  // all the steps before it.
  for (const Case& c : cases) {
    SendQueue queue(limits);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      std::string where = c.name + ", step " + std::to_string(i);
      switch (step.op) {
        // Only head is set, so the item keeps the default opcode, that of a text message.
        case S::kPush:
          EXPECT_EQ(queue.Push(Outgoing{.head = step.text}), step.pushed) << where;
          break;
        case S::kPushAll: {
          std::vector<Outgoing> items;
          // Cuts "a|b" into "a" and "b". When no bar is left, min turns npos into the text's size,
          // so the last piece runs to the end and the next position lies past it, which stops the
          // loop.
          for (std::size_t at = 0; at <= step.text.size();) {
            std::size_t bar = std::min(step.text.find('|', at), step.text.size());
            items.push_back(Outgoing{.head = step.text.substr(at, bar - at)});
            at = bar + 1;
          }
          // One answer covers the whole group. With 5 bytes waiting, "123|456" would make 11, over
          // the bound of 10, so neither piece is queued.
          EXPECT_EQ(queue.PushAll(items), step.pushed) << where;
          break;
        }
        // A ping goes through Push like a message, not through PushControl, so it keeps its turn:
        // a pong queued after it still leaves first.
        case S::kPing:
          EXPECT_EQ(queue.Push(Outgoing{.opcode = kOpPing, .head = step.text}), step.pushed)
              << where;
          break;
        case S::kControl:
          // With kOpClose this is the last item the queue accepts. Waiting messages are dropped,
          // but control frames queued earlier still go out ahead of it.
          EXPECT_EQ(queue.PushControl(step.opcode, step.text), step.pushed) << where;
          break;
        case S::kTake: {
          // A null batch compares as "". Apart from giving no items, it marks the writer as
          // stopped, so the next push answers kStartWriter again.
          auto batch = queue.Take();
          EXPECT_EQ(batch ? itemsOf(*batch) : "", step.text) << where;
          break;
        }
        case S::kFail:
          // Unlike passing the bound, a failed write also discards what was waiting, so the next
          // Take returns null.
          queue.Fail();
          break;
        case S::kClose:
          queue.Close();
          break;
      }
    }
  }
}

// The count decides the first case: 300 messages split into 256 and 44. The bytes decide the
// second: two messages make 204800 bytes, below 262144, so a third is added and brings the batch
// to 307200. The remaining two form the next batch.
TEST(SendQueue, DefaultBatchesHold256MessagesOr256KiB) {
  struct Case {
    std::string name;
    std::size_t count;
    std::size_t size;
    std::vector<std::size_t> batches;  // messages per Take
  } cases[] = {
      {"small messages", 300, 10, {256, 44}},
      {"large messages", 5, 100 * 1024, {3, 2}},  // the third passes 256 KiB and ends it
  };
  for (const Case& c : cases) {
    SendQueue queue(SendLimits{});
    for (std::size_t i = 0; i < c.count; ++i) {
      // The answer isn't checked here, but a refused push would show as a smaller count in the
      // batches.
      queue.Push(Outgoing{.head = std::string(c.size, 'x')});
    }
    std::vector<std::size_t> taken;
    while (auto batch = queue.Take()) taken.push_back(batch->items.size());
    EXPECT_EQ(taken, c.batches) << c.name;
  }
}

// A connection whose writer drains and stops again and again (a fan-out) keeps its lists'
// storage between drains; one whose writer stops after a quiet spell, or for the first time,
// holds nothing, as an idle connection must.
TEST(SendQueue, StorageStaysWhileBusyAndGoesWhenQuiet) {
  using namespace std::chrono_literals;
  // Given to the queue in place of real time, so the test can set the gap between two stops
  // without waiting.
  tavrin_test::FakeClock clock;
  SendQueue queue(SendLimits{}, clock);
  // Takes until null, because only that last call is the writer's stop, where the queue decides
  // whether to keep its storage. A single Take would leave the writer running.
  auto drain = [&] {
    while (queue.Take()) {
    }
  };
  queue.Push(Outgoing{.head = "reply"});
  drain();
  // There is no earlier stop to measure from, so the first one counts as quiet.
  EXPECT_FALSE(queue.HoldsStorage()) << "the first stop";

  clock.Advance(10ms);
  queue.Push(Outgoing{.head = "event"});
  // Puts a control frame beside the message, so that the busy stop below follows the use of both
  // kinds of item.
  queue.PushControl(kOpPong, "");
  drain();
  EXPECT_TRUE(queue.HoldsStorage()) << "a stop soon after the last";
  clock.Advance(10ms);
  queue.Push(Outgoing{.head = "event"});
  drain();
  EXPECT_TRUE(queue.HoldsStorage());

  // Advances by exactly kBusyGap: a gap of that length already counts as quiet. The 10ms steps
  // above have to stay shorter than it.
  clock.Advance(SendQueue::kBusyGap);
  queue.Push(Outgoing{.opcode = kOpPing});
  drain();
  EXPECT_FALSE(queue.HoldsStorage()) << "a stop after a quiet spell";
}

// What a batch puts on the wire: each item's frame header, then its payload pieces in order.
TEST(SendQueue, BatchBuffersAreFramedMessages) {
  // The pong is pushed last but comes first on the wire, as control frames overtake messages. The
  // ping stays behind the event because it went through Push.
  SendQueue queue(SendLimits{});
  auto event = std::make_shared<const std::string>("{\"id\":\"e\"}");
  // The payload is made of three pieces: head, the shared event text, and the closing "]\n" that
  // eventTail asks for. Together they are 13 + 10 + 2 = 25 bytes, short enough for a single length
  // byte in the frame header.
  queue.Push(Outgoing{.head = "[\"EVENT\",\"s\",", .shared = event, .eventTail = true});
  queue.Push(Outgoing{.opcode = kOpPing});
  queue.PushControl(kOpPong, "hi");
  auto batch = queue.Take();
  ASSERT_NE(batch, nullptr);
  EXPECT_TRUE(batch->hasPing);
  EXPECT_FALSE(batch->hasClose);
  // The buffers are joined before comparing, so the test fixes the bytes and their order but not
  // how they are divided into buffers.
  std::string wire;
  for (const auto& buffer : batch->Buffers()) {
    wire.append(static_cast<const char*>(buffer.data()), buffer.size());
  }
  std::string message = "[\"EVENT\",\"s\",{\"id\":\"e\"}]\n";
  // The explicit lengths matter: the empty ping's length byte is zero and would otherwise end the
  // literal early.
  std::string expected = std::string("\x8A\x02hi", 4) + std::string(1, '\x81') +
                         static_cast<char>(message.size()) + message + std::string("\x89\x00", 2);
  EXPECT_EQ(wire, expected);

  // A partial write leaves the rest of the same bytes.
  auto buffers = batch->Buffers();
  // Five bytes are the whole 4-byte pong frame plus the first header byte of the event, so the cut
  // falls inside a frame.
  dropWritten(buffers, 5);
  std::string rest;
  for (const auto& buffer : buffers)
    rest.append(static_cast<const char*>(buffer.data()), buffer.size());
  EXPECT_EQ(rest, expected.substr(5));
}

// kStartWriter is a success too: the item is queued, and starting the writer is a separate duty of
// the caller. Only the two refusals turn into errors, with different texts, so a log can tell a
// slow consumer from a connection that is already closing.
TEST(SendQueue, RefusalsBecomeWriteErrors) {
  EXPECT_TRUE(pushStatus(Pushed::kQueued));
  EXPECT_TRUE(pushStatus(Pushed::kStartWriter));
  EXPECT_EQ(pushStatus(Pushed::kClosed).error().message(), "websocket: close sent");
  EXPECT_EQ(pushStatus(Pushed::kOverBound).error().message(),
            "websocket: slow consumer, connection closed");
}

}  // namespace
}  // namespace quobin
