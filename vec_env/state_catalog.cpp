// The state catalog from the constructor's data and names: checks in a fixed
// order, the first failure wins.
#include <string>
#include <unordered_set>

#include "korva_vec_env.h"

namespace vec {

// Pairs each state's bytes with a name, or returns the text of the first check that fails. No data
// and no names give an empty catalog, while names without data are refused.
std::variant<std::vector<CatalogEntry>, std::string> build_state_catalog(std::vector<std::vector<uint8_t>> data,
                                                                          std::vector<std::string> names) {
  if (data.empty()) {
    if (!names.empty()) return std::string("state_catalog_names requires state_catalog_data");
    return std::vector<CatalogEntry>{};
  }
  for (const std::vector<uint8_t>& entry : data) {
    if (entry.empty()) return std::string("state_catalog_data entries must not be empty");
  }
  if (!names.empty() && names.size() != data.size()) {
    return std::string("state_catalog_names length must match state_catalog_data length");
  }
  // Generated names count from zero: two entries become state-0 and state-1.
  if (names.empty()) {
    names.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) names.push_back("state-" + std::to_string(i));
  }
  // The set holds its own copies of the names, so moving the originals into the catalog below does
  // not disturb it.
  std::unordered_set<std::string> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) return std::string("state_catalog_names must not contain duplicates");
  }
  std::vector<CatalogEntry> catalog;
  catalog.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) catalog.push_back(CatalogEntry{std::move(names[i]), std::move(data[i])});
  return catalog;
}

}  // namespace vec
