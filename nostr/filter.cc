/*
 * Turns the JSON of a filter into a record, tests events against it and compares two filters.
 * Decoding validates the whole text, then hands each member to a reader chosen by its name.
 * Matching joins the conditions with "and", while the values inside one list are alternatives; an
 * absent condition lets every event pass. The limit is decoded and stored but plays no part in
 * matching or in filtersEqual.
 */
#include "nostr/filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "nostr/json_fields.h"
#include "nostr/json_scanner.h"

namespace nostr {
namespace {

// Deeper input is refused before any member is read.
constexpr std::size_t kMaxNestingDepth = 300;

// Even an empty array makes the optional present, and that is what lets filterMatches tell "[]",
// which matches nothing, from an absent member. A failed read leaves the field as it was.
template <typename T>
Status assignPresent(std::optional<T>& field, Result<T> value) {
  if (!value) return std::unexpected(value.error());
  field = std::move(*value);
  return {};
}

Status readBound(std::optional<Timestamp>& bound, std::string_view raw) {
  auto seconds = json::readInt64(raw);
  if (!seconds) return std::unexpected(seconds.error());
  bound = Timestamp::FromUnix(*seconds);
  return {};
}

// Stored as given, negative values included; an absent limit stays 0 and cannot be told from an
// explicit 0.
Status readLimit(int64_t& limit, std::string_view raw) {
  auto value = json::readInt64(raw);
  if (!value) return std::unexpected(value.error());
  limit = *value;
  return {};
}

struct MemberReader {
  std::string_view name;
  Status (*read)(Filter&, std::string_view raw);
};

constexpr MemberReader kMemberReaders[] = {
    {"ids", [](Filter& f,
               std::string_view raw) { return assignPresent(f.ids, json::readStringArray(raw)); }},
    {"authors",
     [](Filter& f, std::string_view raw) {
       return assignPresent(f.authors, json::readStringArray(raw));
     }},
    {"kinds",
     [](Filter& f, std::string_view raw) {
       return assignPresent(f.kinds, json::readInt64Array(raw));
     }},
    {"since", [](Filter& f, std::string_view raw) { return readBound(f.since, raw); }},
    {"until", [](Filter& f, std::string_view raw) { return readBound(f.until, raw); }},
    {"limit", [](Filter& f, std::string_view raw) { return readLimit(f.limit, raw); }},
};

Status readMember(Filter& filter, std::string_view name, std::string_view raw) {
  // Tag conditions have open-ended names, so they are handled before the fixed table: "#e" is
  // stored under "e", and a repeated "#e" replaces the earlier list.
  if (name.starts_with('#')) {
    auto values = json::readStringArray(raw);
    if (!values) return std::unexpected(values.error());
    filter.tagConditions.insert_or_assign(std::string(name.substr(1)), std::move(*values));
    return {};
  }
  for (const auto& reader : kMemberReaders) {
    if (reader.name == name) return reader.read(filter, raw);
  }
  return {};  // other names carry no condition
}

// A full id is simply the longest prefix. "ab" matches "abc1", an empty prefix matches every text,
// and an empty list matches none.
bool anyIsPrefixOf(const std::vector<std::string>& prefixes, std::string_view text) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [text](const std::string& prefix) { return text.starts_with(prefix); });
}

bool tagsContainAny(const Tags& tags, const std::string& name,
                    const std::vector<std::string>& values) {
  return std::any_of(tags.begin(), tags.end(), [&](const Tag& tag) {
    // The size check must come first, as a tag may be empty. Only the second element counts,
    // compared whole: ["e","x","y"] satisfies "x" but not "y" or a prefix.
    return tag.size() >= 2 && tag[0] == name &&
           std::find(values.begin(), values.end(), tag[1]) != values.end();
  });
}

template <typename T>
bool sameElements(const std::vector<T>& x, const std::vector<T>& y) {
  if (x.size() != y.size()) return false;
  return std::all_of(x.begin(), x.end(), [&y](const T& element) {
    return std::find(y.begin(), y.end(), element) != y.end();
  });
}

// Absent and empty lists are alike here.
template <typename T>
bool sameElements(const std::optional<std::vector<T>>& x, const std::optional<std::vector<T>>& y) {
  // Stands in for an absent list, so both sides go by reference without a copy.
  static const std::vector<T> kEmpty;
  return sameElements(x ? *x : kEmpty, y ? *y : kEmpty);
}

// Map keys are unique, so equal sizes and every name of one found in the other mean the same
// names. A name with an empty list still differs from a missing name, unlike the optional lists.
bool sameTagConditions(const TagConditions& a, const TagConditions& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&b](const auto& entry) {
    auto it = b.find(entry.first);
    return it != b.end() && sameElements(entry.second, it->second);
  });
}

}  // namespace

Result<Filter> decodeFilter(std::string_view json) {
  if (auto valid = json::validate(json, kMaxNestingDepth); !valid) {
    return std::unexpected(Error::Wrap("failed to parse filter", valid.error()));
  }
  const std::string_view value = json::trimSpace(json);
  if (json::typeOf(value) != json::Type::kObject) return Fail("filter is not an object");
  Filter filter;
  std::optional<Error> failure;
  json::forEachMember(value, [&](std::string_view rawName, std::string_view raw) {
    const std::string name = json::unescapeEventString(rawName);
    if (auto read = readMember(filter, name, raw); !read) {
      // A later bad member overwrites an earlier failure; the wrapped text names the member at
      // fault.
      failure = Error::Wrap(fmt::format("invalid '{}' field", name), read.error());
    }
  });
  if (failure) return std::unexpected(*failure);
  return filter;
}

bool filterMatches(const Filter& filter, const Event* event) {
  if (event == nullptr) return false;
  if (filter.ids && !anyIsPrefixOf(*filter.ids, event->id)) return false;
  if (filter.kinds &&
      std::find(filter.kinds->begin(), filter.kinds->end(), event->kind) == filter.kinds->end()) {
    return false;
  }
  if (filter.authors && !anyIsPrefixOf(*filter.authors, event->pubkey)) return false;
  // Every named condition must hold, though different tags may satisfy them; an empty value list
  // rejects the event.
  for (const auto& [name, values] : filter.tagConditions) {
    if (!tagsContainAny(event->tags, name, values)) return false;
  }
  // Both bounds are inclusive: with since 100 and until 200, events at 100 and 200 pass, those at
  // 99 and 201 do not.
  if (filter.since && event->created_at < *filter.since) return false;
  if (filter.until && event->created_at > *filter.until) return false;
  return true;
}

// Looser than the defaulted ==, which also compares limit, list order and whether an empty list is
// present. Here an absent bound equals only another absent bound.
bool filtersEqual(const Filter& a, const Filter& b) {
  return sameElements(a.kinds, b.kinds) && sameElements(a.ids, b.ids) &&
         sameElements(a.authors, b.authors) &&
         sameTagConditions(a.tagConditions, b.tagConditions) && a.since == b.since &&
         a.until == b.until;
}

}  // namespace nostr
