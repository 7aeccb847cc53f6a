// Text escaping of debug forms.
#include "zelk_support/debug.h"

#include "zelk_support/check.h"

namespace zelk_support {

namespace {
// The escape of one control character (C0 or DEL), or nothing for any other byte: bytes from 0x80
// up are left alone so that UTF-8 text shows as itself.
bool append_control_escape(std::string& out, char c) {
  switch (c) {
    case '\n':
      out.append("\\n");
      return true;
    case '\r':
      out.append("\\r");
      return true;
    case '\t':
      out.append("\\t");
      return true;
    case '\0':
      out.append("\\0");
      return true;
    default: {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte != 0x7F) return false;
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(byte));
      return true;
    }
  }
}
}  // namespace

void write_debug_text(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    if (c == '"') {
      out.append("\\\"");
    } else if (c == '\\') {
      out.append("\\\\");
    } else if (!append_control_escape(out, c)) {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void write_shown_text(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (!append_control_escape(out, c)) out.push_back(c);
  }
}

std::string shown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  write_shown_text(out, text);
  return out;
}

namespace debug_detail {
void unnamed_enumerator() { fail("debug form of an enumerator without a name"); }
}  // namespace debug_detail

}  // namespace zelk_support
