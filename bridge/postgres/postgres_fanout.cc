#include "bridge/postgres/postgres_fanout.h"

#include <algorithm>

#include "nostr/utf8.h"

namespace bridge {

namespace {

constexpr char kUpdatesChannel[] = "tavrin_updates";
// NOTIFY refuses payloads of 8,000 bytes and more.
constexpr size_t kNotifyLimit = 8000;
constexpr char kStoredMark = '#';
// Events remembered against hearing one twice: far more than a takeover can repeat.
constexpr size_t kRecentIds = 4096;

const PgStatement kNotify{"updates_notify", "SELECT pg_notify('tavrin_updates', $1::text)"};
const PgStatement kStore{"updates_store",
                         "WITH old AS (DELETE FROM live_events "
                         "WHERE created < clock_timestamp() - interval '10 minutes'), "
                         "added AS (INSERT INTO live_events (event) VALUES ($1::bytea) "
                         "RETURNING id) "
                         "SELECT pg_notify('tavrin_updates', '#' || id) FROM added"};
const PgStatement kFetch{"updates_fetch",
                         "SELECT event FROM live_events WHERE id = ($1::text)::bigint"};

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const nostr::Utf8Char c = nostr::decodeUtf8(text);
    if (!c.valid) return false;
    text.remove_prefix(c.size);
  }
  return true;
}

bool isRowId(std::string_view text) {
  return !text.empty() && text.size() <= 19 &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The wire form: NIP-01's escaping, which every byte of every text survives both ways.
std::string wireJson(const nostr::Event& event) {
  return nostr::encodeEvent(event, nostr::EventStrings::kNip01);
}

}  // namespace

std::optional<std::string> inlineUpdatePayload(const nostr::Event& event) {
  std::string json = wireJson(event);
  if (json.size() >= kNotifyLimit || !isValidUtf8(json)) return std::nullopt;
  return json;
}

nostr::Result<std::unique_ptr<PgUpdateFanOut>> PgUpdateFanOut::Start(
    const std::string& conninfo, PgPool& pool, Sink sink, std::function<void(std::string_view)> log,
    std::function<void(bool)> listening) {
  std::unique_ptr<PgUpdateFanOut> fanOut(new PgUpdateFanOut(pool, std::move(sink), log));
  PgUpdateFanOut* self = fanOut.get();
  auto listener = PgListener::Start(
      conninfo, kUpdatesChannel,
      PgListener::Callbacks{
          .notified = [self](std::string_view payload) { self->heard(payload); },
          .resync = [log] { log("live updates published while not listening were missed here"); },
          .log = log,
          .name = "live updates listener",
          .listening = std::move(listening),
      });
  if (!listener) return std::unexpected(listener.error());
  fanOut->listener_ = std::move(*listener);
  return fanOut;
}

PgUpdateFanOut::PgUpdateFanOut(PgPool& pool, Sink sink, std::function<void(std::string_view)> log)
    : pool_(pool), sink_(std::move(sink)), log_(std::move(log)) {}

PgUpdateFanOut::~PgUpdateFanOut() { listener_.reset(); }

bool PgUpdateFanOut::Publish(nostr::Event event) {
  const std::optional<std::string> payload = inlineUpdatePayload(event);
  auto sent = payload ? pool_.Run(kNotify, {*payload}) : pool_.Run(kStore, {wireJson(event)});
  if (!sent) {
    log_("failed to publish a live update: " + sent.error().message());
    return false;
  }
  return true;
}

void PgUpdateFanOut::heard(std::string_view payload) {
  std::string stored;
  if (!payload.empty() && payload.front() == kStoredMark) {
    const std::string_view id = payload.substr(1);
    if (!isRowId(id)) return;
    auto row = pool_.Run(kFetch, {id});
    if (!row || PQntuples(row->get()) == 0) {
      log_("failed to read a published live update: " +
           (row ? std::string("gone") : row.error().message()));
      return;
    }
    stored.assign(PQgetvalue(row->get(), 0, 0), static_cast<size_t>(PQgetlength(row->get(), 0, 0)));
    payload = stored;
  }
  auto event = nostr::decodeEvent(payload);
  if (!event) {
    log_("ignored a live update that is not an event: " + event.error().message());
    return;
  }
  if (!firstTime(event->id)) return;
  sink_(std::move(*event));
}

bool PgUpdateFanOut::firstTime(const std::string& id) {
  nostr::MutexLock lock(mu_);
  if (!recentIds_.insert(id).second) return false;
  recentOrder_.push_back(id);
  if (recentOrder_.size() > kRecentIds) {
    recentIds_.erase(recentOrder_.front());
    recentOrder_.pop_front();
  }
  return true;
}

}  // namespace bridge
