// The word-level operations on rows and word lists: send control, source address, address-free
// form.
#include "zelk_exchange/exchange_words.h"

namespace zelk_exchange {

namespace {

// Control-only SENDPICPs carry no direction class and must keep their zero control bits.
bool takes_sender_control(std::uint32_t w) {
  switch (word_kind(w)) {
    case WordKind::InitialSend:
    case WordKind::ContinuationSend:
      return true;
    case WordKind::Sendpicp:
      return (w & send_direction_mask) != 0;
    default:
      return false;
  }
}

}  // namespace

std::expected<void, ExchangeError> set_sender_control(Row& row, std::uint8_t control) {
  if (control < 1 || control > 7) return std::unexpected(ExchangeError::schedule("send control"));
  bool any = false;
  for (std::uint32_t& w : row) {
    if (!takes_sender_control(w)) continue;
    w = insert(w, word_field::send_control, control);
    any = true;
  }
  if (!any) return std::unexpected(ExchangeError::schedule("sender payload"));
  return {};
}

std::expected<void, ExchangeError> patch_sender_address(Row& row, std::uint32_t address) {
  for (std::uint32_t& w : row) {
    if (!is_initial_send(w)) continue;
    // Paired sends move 8-byte items, the others 4-byte words.
    const unsigned unit_bits = is_paired_send(w) ? 3 : 2;
    const std::uint32_t field = address >> unit_bits;
    if ((address & ((1u << unit_bits) - 1)) != 0 || field > max_address_field) break;
    w = insert(w, word_field::send_address, field);
    return {};
  }
  return std::unexpected(ExchangeError::address(address));
}

std::expected<void, ExchangeError> patch_receiver_address(Row& row, std::uint32_t address) {
  const std::uint32_t pointer = address >> 2;
  if (address % 4 != 0 || !fits(word_field::pic_pointer, pointer)) {
    return std::unexpected(ExchangeError::address(address));
  }
  for (std::size_t i = 0; i < row.size();) {
    std::uint32_t& w = row[i];
    if (is_sendpicp(w)) {
      // With the first word's PIC bit 18 set the second word holds a format marker.
      if (extract(w, word_field::sendpicp_pic_high) != 0) {
        i += 2;
        continue;
      }
      if (i + 1 == row.size()) {
        return std::unexpected(ExchangeError::schedule("truncated SENDPICP payload"));
      }
      row[i + 1] = insert(row[i + 1], word_field::sendpicp_pic_low, pointer);
      return {};
    }
    if (matches(w, word_pattern::pic_pointer_control)) {
      w = insert(w, word_field::pic_pointer, pointer);
      return {};
    }
    ++i;
  }
  return std::unexpected(ExchangeError::address(address));
}

std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words) {
  std::vector<std::uint32_t> out;
  normalize_exchange_address_words(words, out);
  return out;
}

void normalize_exchange_address_words(std::span<const std::uint32_t> words,
                                      std::vector<std::uint32_t>& out) {
  out.assign(words.begin(), words.end());
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint32_t& w = out[i];
    if (is_sendpicp(w)) {
      if (extract(w, word_field::send_control) != 0) w = insert(w, word_field::send_address, 0);
      // With the first word's PIC bit 18 set the second word holds a format marker, which is
      // part of the row's shape rather than an address.
      if (extract(w, word_field::sendpicp_pic_high) == 0 && i + 1 < out.size()) {
        out[i + 1] = insert(out[i + 1], word_field::sendpicp_pic_low, 0);
      }
      i += 2;
      continue;
    }
    if (is_initial_send(w)) {
      w = insert(w, word_field::send_address, 0);
    } else if (matches(w, word_pattern::pic_pointer_control)) {
      w = insert(w, word_field::pic_pointer, 0);
    } else if (is_send_with_control(w) && carries_pic_control(w) &&
               extract(w, word_field::carried_value_bit) == 0) {
      w = insert(w, word_field::carried_pic_low, 0);
    }
    ++i;
  }
}

}  // namespace zelk_exchange
