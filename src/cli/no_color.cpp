/*
 * Filters terminal control sequences out of an output stream when NO_COLOR asks for it. Characters
 * pass one by one through put, a small state machine that holds back a possible sequence until it
 * can be dropped or handed on. PlainWhenNoColor lays this filter over the buffer of the given
 * stream, which must outlive it.
 */
#include "cli/no_color.h"

#include "os/os.h"

namespace kestrune {

bool noColorWanted() { return !envOr("NO_COLOR").empty(); }

bool ColorStripBuf::put(char c) {
  auto emit = [&](char x) { return target_->sputc(x) != traits_type::eof(); };
  switch (state_) {
    case State::Text:
      if (c == '\033') {
        state_ = State::Escape;
        held_.assign(1, c);
        return true;
      }
      return emit(c);
    case State::Escape:
      if (c == '[') {
        state_ = State::Sequence;
        held_.push_back(c);
        return true;
      }
      // Not a control sequence: the escape was text after all.
      state_ = State::Text;
      // c goes through put again because it may itself be an escape that starts a new sequence.
      return emit('\033') && put(c);
    case State::Sequence:
      if (c >= 0x30 && c <= 0x3f) {  // parameters
        held_.push_back(c);
        return true;
      }
      state_ = State::Text;
      // In "ESC [ 3 1 m" the digits are held as parameters and m (0x6d) ends the sequence, so
      // nothing is emitted.
      if (c >= 0x40 && c <= 0x7e) {  // the final byte: the whole sequence goes
        held_.clear();
        return true;
      }
      // Malformed: hand on what was held rather than lose text.
      for (char h : held_)
        if (!emit(h)) return false;
      held_.clear();
      return put(c);
  }
  return false;
}

ColorStripBuf::int_type ColorStripBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  return put(traits_type::to_char_type(ch)) ? ch : traits_type::eof();
}

std::streamsize ColorStripBuf::xsputn(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i)
    if (!put(s[i])) return i;
  return n;
}

int ColorStripBuf::sync() { return target_->pubsync(); }

PlainWhenNoColor::PlainWhenNoColor(std::ostream& out) : out_(out) {
  if (!noColorWanted()) return;
  buf_ = std::make_unique<ColorStripBuf>(out.rdbuf());
  plain_ = std::make_unique<std::ostream>(buf_.get());
}

// Flushes while the filter still exists: plain_ is declared after buf_ and so is destroyed before
// it.
PlainWhenNoColor::~PlainWhenNoColor() {
  if (plain_) plain_->flush();
}

}  // namespace kestrune
