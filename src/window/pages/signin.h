// The sign-in page: password or SMS code, remember-me, the link to the
// install page, and the drifting glows of its brand panel.
#pragma once

#include <array>
#include <string>

#include "window/pages/page.h"

namespace kestrune {

enum class SignInMode { Password, Sms };

class SignInPage final : public Page {
 public:
  explicit SignInPage(PageContext& ctx);

  void handleClicks() override;
  Dims layout(Gtx& gtx) override;

  // Starts the sign-in with what the fields hold (the button's and Enter's
  // action); checks the fields first. Without the lock, GUI thread.
  void submit();
  // Asks for an SMS code for the phone field. Without the lock, GUI thread.
  void sendSms();
  // Forgets the form's messages and busy state (after a sign-out).
  void resetLocked();

  struct Resend {
    bool ok;
    int left;  // whole seconds to wait when !ok
  };
  Resend canResend(ui::Time now) const;

  // --- state (under the window state lock, editors on the GUI thread) ---
  SignInMode mode = SignInMode::Password;
  ui::Editor userEd, passEd, phoneEd, codeEd;
  bool showPass = false;
  bool remember = true;
  std::string errMsg;
  bool busy = false;
  bool smsBusy = false;
  ui::Time smsSent{};
  std::string smsTip;
  bool imeWasFocused = false;

  std::array<Button, 2> tabBtn;
  Button sendBtn, eyeBtn, rememberBtn, submitBtn, installLink;
};

}  // namespace kestrune
