// NO_COLOR (https://no-color.org): when the variable is set and not empty, the
// command line's output carries no colour sequences. Colour stays the default.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace kestrune {

// True when NO_COLOR is set to a non-empty value.
bool noColorWanted();

// Forwards to another stream buffer, dropping every "ESC [ params final"
// control sequence; a sequence split across writes is still dropped whole.
class ColorStripBuf : public std::streambuf {
 public:
  explicit ColorStripBuf(std::streambuf* target) : target_(target) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool put(char c);
  enum class State { Text, Escape, Sequence };
  std::streambuf* target_;
  State state_ = State::Text;
  std::string held_;  // the escape and parameters seen so far
};

// The stream the commands print to: `out` itself, or, when NO_COLOR asks
// for it, a stream over `out` without colour sequences.
class PlainWhenNoColor {
 public:
  explicit PlainWhenNoColor(std::ostream& out);
  ~PlainWhenNoColor();
  PlainWhenNoColor(const PlainWhenNoColor&) = delete;
  PlainWhenNoColor& operator=(const PlainWhenNoColor&) = delete;
  std::ostream& stream() { return plain_ ? *plain_ : out_; }

 private:
  std::ostream& out_;
  std::unique_ptr<ColorStripBuf> buf_;
  std::unique_ptr<std::ostream> plain_;
};

}  // namespace kestrune
