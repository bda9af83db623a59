// The JSON forms of an event: decoding, encoding, the canonical serialisation and the id.

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "nostr/event.h"
#include "nostr/json_fields.h"
#include "nostr/json_scanner.h"
#include "nostr/json_writer.h"
#include "nostr/sha256.h"
#include "nostr/text.h"

namespace nostr {
namespace {

// Deeper input is refused before any member is read.
constexpr std::size_t kMaxNestingDepth = 300;

// A failed read returns before the field is touched; a good one replaces what an earlier member of
// the same name left there.
template <typename T>
Status assign(T& field, Result<T> value) {
  if (!value) return std::unexpected(value.error());
  field = std::move(*value);
  return {};
}

// Takes whole seconds only: readInt64 refuses a fraction, so 1.5 fails.
Status readCreatedAt(Event& event, std::string_view raw) {
  auto seconds = json::readInt64(raw);
  if (!seconds) return std::unexpected(seconds.error());
  event.created_at = Timestamp::FromUnix(*seconds);
  return {};
}

// Ties a JSON name to the function that stores its raw text; those functions capture nothing, so a
// plain pointer is enough.
struct MemberReader {
  std::string_view name;
  Status (*read)(Event&, std::string_view raw);
};

constexpr MemberReader kMemberReaders[] = {
    {"id", [](Event& e, std::string_view raw) { return assign(e.id, json::readString(raw)); }},
    {"pubkey",
     [](Event& e, std::string_view raw) { return assign(e.pubkey, json::readString(raw)); }},
    {"created_at", readCreatedAt},
    {"kind", [](Event& e, std::string_view raw) { return assign(e.kind, json::readInt64(raw)); }},
    {"tags",
     [](Event& e, std::string_view raw) { return assign(e.tags, json::readStringArrays(raw)); }},
    {"content",
     [](Event& e, std::string_view raw) { return assign(e.content, json::readString(raw)); }},
    {"sig", [](Event& e, std::string_view raw) { return assign(e.sig, json::readString(raw)); }},
};

// Names match exactly, case included, so "ID" is kept as an extra member. The table is tried
// first, so a decoded event never has one of its seven names in extraMembers and encoding it
// cannot write a name twice.
Status readMember(Event& event, const std::string& name, std::string_view raw) {
  for (const auto& reader : kMemberReaders) {
    if (reader.name == name) return reader.read(event, raw);
  }
  auto value = json::readGenericValue(raw);
  if (!value) return std::unexpected(value.error());
  // A repeated name keeps its last value, as the seven fields do.
  event.extraMembers.insert_or_assign(name, std::move(*value));
  return {};
}

void appendInt(std::string& out, int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and ec needs no check.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void appendTags(std::string& out, const Tags& tags, EventStringWriter appendString) {
  out.push_back('[');
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('[');
    for (std::size_t j = 0; j < tags[i].size(); ++j) {
      if (j > 0) out.push_back(',');
      appendString(out, tags[i][j]);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

// Room for the serialisation when no text needs escaping.
std::size_t serializedSizeHint(const Event& event) {
  // The 64 covers the punctuation and two integers of up to 20 characters each.
  std::size_t size = 64 + event.pubkey.size() + event.content.size();
  for (const Tag& tag : event.tags) {
    // Two brackets and a comma per tag, two quotes and a comma per element: ["e","ab"] counts 3 +
    // 4 + 5 = 12 for the 10 characters written.
    size += 3;
    for (const std::string& element : tag) size += element.size() + 3;
  }
  return size;
}

// These bytes are what the id hashes, so the field order and the lack of spaces must not change.
// The id, sig and extra members stay out of them.
void appendSerialized(std::string& out, const Event& event, EventStrings strings) {
  const EventStringWriter appendString = eventStringWriter(strings);
  out += "[0,";
  appendString(out, event.pubkey);
  out.push_back(',');
  appendInt(out, event.created_at.Unix());
  out.push_back(',');
  appendInt(out, event.kind);
  out.push_back(',');
  appendTags(out, event.tags, appendString);
  out.push_back(',');
  appendString(out, event.content);
  out.push_back(']');
}

}  // namespace

// The whole text is validated first, so the member readers work on well-formed JSON. Absent
// members keep the defaults of a fresh event; one bad member fails the call.
Result<Event> decodeEvent(std::string_view json) {
  if (auto valid = json::validate(json, kMaxNestingDepth); !valid) {
    return std::unexpected(Error::Wrap("failed to parse event", valid.error()));
  }
  const std::string_view value = json::trimSpace(json);
  if (json::typeOf(value) != json::Type::kObject) return Fail("event is not an object");
  Event event;
  std::optional<Error> failure;
  json::forEachMember(value, [&](std::string_view rawName, std::string_view raw) {
    const std::string name = json::unescapeEventString(rawName);
    if (auto read = readMember(event, name, raw); !read) {
      // The callback has no way to stop the walk, so with several bad members the last failure is
      // the one returned.
      failure = Error::Wrap(fmt::format("invalid '{}' field", name), read.error());
    }
  });
  if (failure) return std::unexpected(*failure);
  return event;
}

void appendEncodedEvent(std::string& out, const Event& event, EventStrings strings) {
  const EventStringWriter appendString = eventStringWriter(strings);
  // Extra members are not counted, so the string may still grow while they are appended.
  out.reserve(out.size() + serializedSizeHint(event) + event.id.size() + event.sig.size() + 64);
  out += "{\"id\":";
  appendString(out, event.id);
  out += ",\"pubkey\":";
  appendString(out, event.pubkey);
  out += ",\"created_at\":";
  appendInt(out, event.created_at.Unix());
  out += ",\"kind\":";
  appendInt(out, event.kind);
  out += ",\"tags\":";
  appendTags(out, event.tags, appendString);
  out += ",\"content\":";
  appendString(out, event.content);
  out += ",\"sig\":";
  appendString(out, event.sig);
  // The map is ordered by name, so extra members come out sorted rather than in the order they
  // were read.
  for (const auto& [name, value] : event.extraMembers) {
    out.push_back(',');
    appendString(out, name);
    out.push_back(':');
    appendJsonValue(out, value);
  }
  out.push_back('}');
}

std::string encodeEvent(const Event& event, EventStrings strings) {
  std::string out;
  appendEncodedEvent(out, event, strings);
  return out;
}

std::string serializeEvent(const Event& event, EventStrings strings) {
  std::string out;
  out.reserve(serializedSizeHint(event));
  appendSerialized(out, event, strings);
  return out;
}

Sha256Digest eventHash(const Event& event, EventStrings strings) {
  // One buffer per thread: ids are computed for every event sent, so no allocation per call.
  thread_local std::string serialized;
  serialized.clear();
  serialized.reserve(serializedSizeHint(event));
  appendSerialized(serialized, event, strings);
  return sha256(serialized);
}

std::string eventId(const Event& event, EventStrings strings) {
  return hexEncode(asBytes(eventHash(event, strings)));
}

}  // namespace nostr
