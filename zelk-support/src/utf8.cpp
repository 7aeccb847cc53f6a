// The UTF-8 well-formedness check of whole texts.
#include "zelk_support/utf8.h"

namespace zelk_support {

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const Utf8Lead lead = utf8_leads[*p];
    if (lead.length == 0) return false;
    if (lead.length > 1) {
      // This comes before p[1] is read: a lone C3 at the end announces two bytes but has one.
      if (static_cast<std::size_t>(end - p) < lead.length) return false;
      // The range of the second byte depends on the lead, which rejects overlong E0 80 AF and the
      // surrogate ED A0 80.
      if (p[1] < lead.second_low || p[1] > lead.second_high) return false;
      for (unsigned i = 2; i < lead.length; ++i) {
        if (!is_utf8_continuation(p[i])) return false;
      }
    }
    p += lead.length;
  }
  return true;
}

}  // namespace zelk_support
