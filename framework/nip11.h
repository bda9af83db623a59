#pragma once
// The relay information document (NIP-11).

#include <optional>
#include <string>
#include <vector>

namespace quobin {

struct RelayInformationDocument {
  std::string name;
  std::string description;
  std::string pubkey;
  std::string contact;
  std::optional<std::vector<int>> supported_nips;  // absent is written as null
  std::string software;
  std::string version;
};

// The compact JSON of the document followed by a newline, strings escaped for HTML safety.
std::string encodeInformationDocument(const RelayInformationDocument& document);

}  // namespace quobin
