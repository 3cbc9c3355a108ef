// The keys page: the account's call keys, read-only (name, visible prefix,
// in force or revoked). Supply and serve keys belong to nodes: not listed.
#pragma once

#include <string>
#include <vector>

#include "window/pages/page.h"

namespace kestrune {

// One listed key as the page shows it.
struct KeyLine {
  bool revoked = false;
  std::string type, name, prefix, status;
};
// The keys the page lists, in the order received.
std::vector<KeyLine> listedKeys(const std::vector<Key>& keys);

class KeysPage final : public Page {
 public:
  explicit KeysPage(PageContext& ctx);

  Dims layout(Gtx& gtx) override;

  ui::ListState scroll;
};

// One row of the table (`keyRow`); a revoked key's row is muted.
Dims keyRow(Gtx& gtx, const KeyLine& k);

}  // namespace kestrune
