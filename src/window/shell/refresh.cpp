// The shell's refreshes and account actions: the dashboard refresh, the
// public figures, the balance, sign-in and sign-out, the devices' actions.
#include <thread>

#include "center/session_policy.h"
#include "center/state.h"
#include "center/wrenly.h"
#include "window/shell/app.h"

namespace kestrune {

// --- refreshes -------------------------------------------------------------------

void App::refresh() {
  std::string base, token;
  {
    std::lock_guard<std::mutex> l(mu);
    if (load.loading) return;  // one at a time; this request is dropped
    load.loading = true;
    if (sess) {
      base = sess->Center;
      token = sess->Token;
    } else {
      base = CenterBase(options.center);
    }
  }
  ++refreshesStarted;
  // Whoever started it (a click, the periodic task, a sign-in, an action),
  // the top bar shows "刷新中…" from now on, not from some later frame.
  requestFrame();
  go([this, base, token] {
    Client c = NewClient(base, *os);
    c.Token = token;
    auto me = c.Me();
    auto pubR = c.Public();
    std::optional<Earnings> er;
    std::string eerr;
    bool again = false;
    if (!token.empty()) {
      auto e = c.GetEarnings();
      if (e) {
        er = std::move(*e);
      } else {
        eerr = e.error().msg;
      }
    }
    {
      std::lock_guard<std::mutex> l(mu);
      // A reply for a session that was replaced meanwhile (sign-out, another
      // sign-in) must not touch the new one.
      bool current = replyIsCurrent(sess ? std::optional(sess->Token) : std::nullopt, token);
      Dashboard d = dash;
      RefreshState st = load;
      st.loading = false;
      if (pubR) d.pub = *pubR;
      if (current) {
        if (er) d.earnAt = now();
        d.earn = std::move(er);
        d.earnErr = eerr;
      }
      if (!me) {
        if (current) {
          // Signed out there is no account to fail to load.
          if (!token.empty()) d.accountErr = me.error().msg;
          st.loadErr = me.error().msg;
          st.actionErr = false;
          const std::string& m = me.error().msg;
          bool rejected = m.find("未登录") != std::string::npos ||
                          m.find("401") != std::string::npos || me.error().isAuth();
          if (rejected && sess) {
            forgetRejectedSessionFile(*os, token);
            if (heldSessionRejected(sess->Token, token)) {
              sess.reset();
              loggedIn = false;
            }
          }
        }
      } else if (current) {
        d.account = me->Account.is_object() ? me->Account : Json::object();
        d.nodes = me->Nodes;
        d.keys = me->Keys;
        d.model = me->Model;
        d.accountAt = now();
        d.accountErr.clear();
        if (st.actionErr) {
          st.actionErr = false;  // shown until the next refresh, not wiped by its own
        } else {
          st.loadErr.clear();
        }
        st.loadedAt = now();
      }
      if (pubR) st.loadedAt = now();
      dash = std::move(d);
      load = std::move(st);
      // The session that took over meanwhile had its own refresh dropped by
      // this one: load its data now instead of leaving it empty.
      again = !current && sess.has_value();
    }
    requestFrame();
    if (again) refresh();
  });
}

void App::refreshPublic() {
  {
    std::lock_guard<std::mutex> l(mu);
    ++load.publicLoads;
  }
  requestFrame();
  go([this] {
    Client c = NewClient(CenterBase(options.center), *os);
    auto p = c.Public();
    {
      std::lock_guard<std::mutex> l(mu);
      --load.publicLoads;
      if (p) {
        Dashboard d = dash;
        d.pub = std::move(*p);
        dash = std::move(d);
      }
    }
    requestFrame();
  });
}

void App::refreshBalance() {
  std::string key;
  {
    std::lock_guard<std::mutex> l(mu);
    key = !wrenlyKey.empty() ? wrenlyKey : (sess ? sess->WrenlyAPIKey : std::string());
  }
  if (key.empty()) return;
  go([this, key] {
    auto u = WrenlyUsageByKey(options.wrenly, key);
    {
      std::lock_guard<std::mutex> l(mu);
      std::string still =
          !wrenlyKey.empty() ? wrenlyKey : (sess ? sess->WrenlyAPIKey : std::string());
      if (u && still == key) {  // not for an account signed out meanwhile
        Dashboard d = dash;
        d.balance = u->Balance;
        d.balanceUsed = u->Used;
        d.balanceOK = true;
        if (!u->DisplayName.empty()) {
          if (!d.account.is_object()) d.account = Json::object();
          d.account["name"] = u->DisplayName;
        }
        dash = std::move(d);
      }
    }
    requestFrame();  // after the lock: a frame request never waits under it
  });
}

void App::logout() {
  {
    std::lock_guard<std::mutex> l(mu);
    loggedIn = false;
    sess.reset();
    wrenlyKey.clear();
    Dashboard d;
    d.pub = dash.pub;  // the platform's figures stay, and what the center told
    d.earn = dash.earn;
    d.earnErr = dash.earnErr;
    d.earnAt = dash.earnAt;
    d.model = dash.model;
    dash = std::move(d);
    clearSession(*os);
    cl = NewClient(CenterBase(options.center), *os);
    signIn.resetLocked();
  }
  requestFrame();
}

int App::onlineCount() const {
  return dash.onlineCount(
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count());
}

void App::nodeAction(const std::string& id, NodeCommand c) {
  const char* action = c == NodeCommand::Stop    ? "stop"
                       : c == NodeCommand::Start ? "start"
                                                 : "retry";
  std::string failPrefix = c == NodeCommand::Retry ? "重试失败：" : "操作失败：";
  go([this, id, action, failPrefix] {
    std::string tok;
    {
      std::lock_guard<std::mutex> l(mu);
      tok = token();
    }
    Client cc = NewClient(CenterBase(options.center), *os);
    cc.Token = tok;
    auto st = cc.NodeAction(id, action);
    {
      std::lock_guard<std::mutex> l(mu);
      RefreshState r = load;
      r.loadErr = st ? std::string() : failPrefix + st.error().msg;
      r.actionErr = !st;
      load = std::move(r);
    }
    refresh();
  });
}

void App::signedInLocked(const Session& s, const std::string& key, bool remember) {
  {
    // This account's lists are not loaded yet, whatever was said before.
    Dashboard d = dash;
    d.accountAt = {};
    d.accountErr.clear();
    dash = std::move(d);
  }
  sess = s;
  cl = NewClient(CenterBase(options.center), *os);
  cl.Token = s.Token;
  loggedIn = true;
  guest = false;
  pg = PageId::Overview;
  wrenlyKey = key;
  // Written under the lock that sign-out deletes the file under, so a
  // sign-out right after this can never be undone by a late write. A failed
  // write only loses "remember me".
  if (remember) (void)saveSession(*os, s);
  go([this] {
    refresh();
    refreshBalance();
  });
}

}  // namespace kestrune
