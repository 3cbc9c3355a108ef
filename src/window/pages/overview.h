// The overview: greeting, the platform's live figures, the account, this
// computer and its local node, and a ready-to-copy call example.
#pragma once

#include <string>

#include "window/pages/page.h"

namespace kestrune {

class OverviewPage final : public Page {
 public:
  using Page::Page;

  void handleClicks() override;
  Dims layout(Gtx& gtx) override;

  // --- state (under the window state lock) ---
  ui::Time copied{};  // when the call example was last copied
  Button copyBtn, installBtn;

 private:
  Dims greeting(Gtx& gtx);
  Dims accountCard(Gtx& gtx);
  Dims localCard(Gtx& gtx);
  Dims quickstartCard(Gtx& gtx);
};

// The greeting word for a local hour.
std::string greetingWord(int hour);
// The overview's call example for a model ID ("kestrune" when empty).
std::string quickstartCommand(const std::string& model);

}  // namespace kestrune
