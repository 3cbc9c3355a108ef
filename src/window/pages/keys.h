// The keys page: the account's call keys (name, visible prefix, in force or
// revoked), creating a call key by name, the new key shown once in full, and
// revoking a key after a confirmation. Supply and serve keys belong to nodes
// (an install makes them): not listed, and so never revoked from here.
//
// Threads: clicks and the name editor on the GUI thread; the create and
// revoke requests on background tasks, which publish into this page's fields
// under the window state lock and then refresh the dashboard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "window/pages/page.h"

namespace kestrune {

// One listed key as the page shows it.
struct KeyLine {
  bool revoked = false;
  std::string type, name, prefix, status;
  int64_t id = 0;
};
// The keys the page lists, in the order received.
std::vector<KeyLine> listedKeys(const std::vector<Key>& keys);

// The warning under a new key when the center sends none of its own.
inline constexpr const char* kShownOnceWarning =
    "完整钥匙只显示这一次，关掉后谁也看不到了（包括我们）。请现在复制，存到安全的地方。";

class KeysPage final : public Page {
 public:
  explicit KeysPage(PageContext& ctx);

  void handleClicks() override;
  Dims layout(Gtx& gtx) override;
  void overlay(Gtx& gtx) override;

  // The page's actions (GUI thread, without the window state lock).
  // createKey: a call key named by the name field (needs a session).
  void createKey();
  // revokeConfirmed: revokes the key the dialog asks about.
  void revokeConfirmed();

  // --- state (under the window state lock unless said) ---
  ui::Editor nameEd;
  bool createBusy = false;
  std::string createErr;
  // The key just created, shown in full until dismissed, and the session it
  // belongs to (another session never sees it).
  std::optional<NewKey> created;
  std::string createdName, createdFor;
  ui::Time copiedAt{};
  // The key the revoke dialog asks about (none: no dialog).
  std::optional<KeyLine> confirming;
  bool revokeBusy = false;
  std::string revokeErr;

  ui::ListState scroll;
  Button createBtn, copyBtn, dismissBtn, confirmBtn, cancelBtn;
  RowButtons revokeBtns;  // keyed by the key's ID
  ui::Clickable scrim;
  void escape() override;

 private:
  Dims createCard(Gtx& gtx);
  Dims createdPanel(Gtx& gtx, const NewKey& k);
  Dims keysCard(Gtx& gtx, const Dashboard& d, const std::vector<KeyLine>& lines);
  // Drops what the page holds of a session no longer signed in.
  void forgetForeignLocked();
  std::string seenToken_;
};

// One row of the table (`keyRow`); a revoked key's row is muted. `action`
// draws the last column (the revoke button), or nothing when empty.
Dims keyRow(Gtx& gtx, const KeyLine& k, const Widget& action = {});

}  // namespace kestrune
