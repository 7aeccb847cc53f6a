// Text escaping of debug forms.
#include "zelk_support/debug.h"

#include "zelk_support/check.h"

namespace zelk_support {

void write_debug_text(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        // Other control characters would make the form unreadable; bytes from 0x80 up are left
        // alone so that UTF-8 text shows as itself.
        if (byte < 0x20 || byte == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(byte));
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
}

namespace debug_detail {
void unnamed_enumerator() { fail("debug form of an enumerator without a name"); }
}  // namespace debug_detail

}  // namespace zelk_support
