#include "bridge/postgres/postgres_fanout.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "nostr/bounded_count.h"

namespace bridge {

namespace {

constexpr char kUpdatesChannel[] = "tavrin_live_updates";
// Rows read per query while catching up.
constexpr int kPage = 256;
// A reader looks again this often without a notification, in case one never came.
constexpr std::chrono::seconds kRecheck(5);
constexpr std::chrono::seconds kPruneEvery(60);
constexpr std::chrono::milliseconds kFirstRetry(100);
constexpr std::chrono::milliseconds kLongestRetry(2000);

const PgStatement kPublish{"live_update_publish",
                           "WITH next AS (UPDATE live_update_end SET seq = seq + 1 RETURNING seq), "
                           "added AS (INSERT INTO live_updates (seq, event) "
                           "SELECT seq, $1::bytea FROM next RETURNING seq) "
                           "SELECT pg_notify('tavrin_live_updates', seq::text) FROM added"};
const PgStatement kEnd{"live_update_end", "SELECT seq::text FROM live_update_end"};
const PgStatement kRead{"live_update_read",
                        "SELECT u.seq::text, u.event FROM live_updates AS u "
                        "WHERE u.seq > ($1::text)::bigint ORDER BY u.seq LIMIT ($2::text)::bigint"};
const PgStatement kPrune{"live_update_prune",
                         "DELETE FROM live_updates "
                         "WHERE created < clock_timestamp() - interval '10 minutes'"};

// A sequence number as the database wrote it.
std::optional<int64_t> sequenceOf(std::string_view text) {
  return nostr::readBoundedCount(text, std::numeric_limits<int64_t>::max());
}

}  // namespace

std::string storedUpdate(const nostr::Event& event) {
  return nostr::encodeEvent(event, nostr::EventStrings::kNip01);
}

nostr::Result<std::unique_ptr<PgUpdateFanOut>> PgUpdateFanOut::Start(
    const std::string& conninfo, PgPool& pool, Sink sink, std::function<void(std::string_view)> log,
    std::function<void(bool)> listening) {
  std::unique_ptr<PgUpdateFanOut> fanOut(new PgUpdateFanOut(pool, std::move(sink), log));
  PgUpdateFanOut* self = fanOut.get();
  // Listening before the end is read, so that a row committed after that read is heard of.
  auto listener = PgListener::Start(conninfo, kUpdatesChannel,
                                    PgListener::Callbacks{
                                        .notified = [self](std::string_view) { self->wake(); },
                                        .resync = [self] { self->wake(); },
                                        .log = log,
                                        .name = "live updates listener",
                                        .listening = std::move(listening),
                                    });
  if (!listener) return std::unexpected(listener.error());
  fanOut->listener_ = std::move(*listener);
  auto end = pool.Run(kEnd, {});
  if (!end) return std::unexpected(end.error());
  const std::optional<int64_t> seq =
      PQntuples(end->get()) == 1 ? sequenceOf(pgCell(end->get(), 0, 0)) : std::nullopt;
  if (!seq) return nostr::Fail("live updates: the table live_update_end is not one number");
  fanOut->cursor_ = UpdateCursor(*seq);
  fanOut->reader_ = std::jthread([self](std::stop_token stop) { self->read(stop); });
  return fanOut;
}

PgUpdateFanOut::PgUpdateFanOut(PgPool& pool, Sink sink, std::function<void(std::string_view)> log)
    : pool_(pool), sink_(std::move(sink)), log_(std::move(log)), cursor_(0) {}

PgUpdateFanOut::~PgUpdateFanOut() {
  listener_.reset();
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
}

bool PgUpdateFanOut::Publish(nostr::Event event) {
  if (auto sent = pool_.Run(kPublish, {storedUpdate(event)}); !sent) {
    log_("failed to publish a live update: " + sent.error().message());
    return false;
  }
  return true;
}

void PgUpdateFanOut::wake() {
  {
    nostr::MutexLock lock(mu_);
    behind_ = true;
  }
  woken_.notify_all();
}

void PgUpdateFanOut::read(std::stop_token stop) {
  std::chrono::milliseconds retry(0);
  auto nextPrune = std::chrono::steady_clock::now() + kPruneEvery;
  while (!stop.stop_requested()) {
    {
      nostr::MutexLock lock(mu_);
      if (retry.count() > 0) {
        // After a failure only the delay ends the wait: the pass reads everything anyway.
        woken_.wait_for(mu_, stop, retry, [] { return false; });
      } else {
        woken_.wait_for(mu_, stop, kRecheck, [this]() REQUIRES(mu_) { return behind_; });
      }
      if (stop.stop_requested()) return;
      // A notification from here on asks for another pass.
      behind_ = false;
    }
    auto caughtUp = catchUp();
    if (!caughtUp) {
      if (retry.count() == 0) {
        log_("live updates: failed to read after sequence " + std::to_string(cursor_.position()) +
             ", retrying: " + caughtUp.error().message());
      }
      retry = std::clamp(retry * 2, kFirstRetry, kLongestRetry);
      continue;
    }
    if (!*caughtUp) return;  // the sink closed
    if (retry.count() > 0) {
      log_("live updates: read again up to sequence " + std::to_string(cursor_.position()));
      retry = std::chrono::milliseconds(0);
    }
    if (std::chrono::steady_clock::now() >= nextPrune) {
      prune();
      nextPrune = std::chrono::steady_clock::now() + kPruneEvery;
    }
  }
}

nostr::Result<bool> PgUpdateFanOut::catchUp() {
  for (;;) {
    auto result = pool_.Run(kRead, {std::to_string(cursor_.position()), std::to_string(kPage)});
    if (!result) return std::unexpected(result.error());
    const int count = PQntuples(result->get());
    std::vector<SequencedUpdate> rows;
    rows.reserve(static_cast<size_t>(count));
    for (int row = 0; row < count; ++row) {
      const std::optional<int64_t> seq = sequenceOf(pgCell(result->get(), row, 0));
      if (seq) rows.push_back(SequencedUpdate{*seq, std::string(pgCell(result->get(), row, 1))});
    }
    const UpdateCursor::Taken taken = cursor_.Take(rows, sink_);
    if (taken.missed > 0) {
      log_("live updates: " + std::to_string(taken.missed) +
           " were pruned before this instance read them");
    }
    if (taken.closed) return false;
    if (count < kPage) return true;
  }
}

void PgUpdateFanOut::prune() {
  if (auto pruned = pool_.Run(kPrune, {}); !pruned) {
    log_("live updates: failed to prune: " + pruned.error().message());
  }
}

}  // namespace bridge
