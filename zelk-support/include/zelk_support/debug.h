// Structural debug forms in the usual notation: `Name`, `Name(value)`, `Name { field: value }`,
// lists in brackets, optional values as `None` or `Some(value)`, texts quoted with escapes.
#pragma once

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zelk_support {

/// A value type opts in to `write_debug` in one of three ways:
/// - a class with `static constexpr auto debug_shape()` returning one of the shapes below, built
///   from member pointers (the usual choice for records, tuple structs and variant wrappers);
/// - an enumeration with an ADL-visible `debug_names(E)` returning the names indexed by value;
/// - a class with a `std::string debug() const` of its own (types with private data).
/// Integers, bool, texts, std::optional, std::vector and std::variant render by themselves.
template <class T>
void write_debug(std::string& out, const T& value);

/// The debug form of `value` as a new string.
template <class T>
std::string debug_string(const T& value) {
  std::string out;
  write_debug(out, value);
  return out;
}

/// Appends `text` in double quotes, escaping quotes, backslashes and control characters.
void write_debug_text(std::string& out, std::string_view text);

/// Appends `text` as an error message shows text read from an input: control characters (C0 and
/// DEL) escaped as in `write_debug_text`, everything else as it is and no quotes, so that input
/// can neither move the terminal nor forge a line of the report.
void write_shown_text(std::string& out, std::string_view text);
/// `write_shown_text` into a new string.
std::string shown_text(std::string_view text);

/// `Name(a, b)`: append unnamed values with `field`, then `finish`.
class DebugTuple {
 public:
  DebugTuple(std::string& out, std::string_view name) : out_(out) { out_.append(name); }
  template <class T>
  DebugTuple& field(const T& value) {
    out_.append(empty_ ? "(" : ", ");
    empty_ = false;
    write_debug(out_, value);
    return *this;
  }
  void finish() {
    if (!empty_) out_.push_back(')');
  }

 private:
  std::string& out_;  // the caller's
  bool empty_ = true;
};

/// `Name { a: 1, b: 2 }`: append named values with `field`, then `finish`.
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_.append(name); }
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    out_.append(empty_ ? " { " : ", ");
    empty_ = false;
    out_.append(name);
    out_.append(": ");
    write_debug(out_, value);
    return *this;
  }
  void finish() {
    if (!empty_) out_.append(" }");
  }

 private:
  std::string& out_;  // the caller's
  bool empty_ = true;
};

/// A named member of a record shape.
template <class T, class M>
struct DebugField {
  std::string_view name;
  M T::*member;
};

template <class T, class M>
constexpr DebugField<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

/// Renders as the bare name (a variant without data).
struct UnitShape {
  std::string_view name;
};
/// Renders as the name with the listed members in parentheses.
template <class... Members>
struct TupleShape {
  std::string_view name;
  std::tuple<Members...> members;
};
/// Renders as the name with the listed fields in braces.
template <class... Fields>
struct RecordShape {
  std::string_view name;
  std::tuple<Fields...> fields;
};
/// Renders as one member alone: a wrapper whose only member is a std::variant of its variants.
template <class Member>
struct TransparentShape {
  Member member;
};

constexpr UnitShape debug_unit(std::string_view name) { return {name}; }
template <class... Members>
constexpr TupleShape<Members...> debug_tuple(std::string_view name, Members... members) {
  return {name, {members...}};
}
template <class... Fields>
constexpr RecordShape<Fields...> debug_record(std::string_view name, Fields... fields) {
  return {name, {fields...}};
}
template <class Member>
constexpr TransparentShape<Member> debug_transparent(Member member) {
  return {member};
}

/// A name usable as a template argument (the text of a string literal).
template <std::size_t N>
struct FixedName {
  char text[N] = {};
  constexpr FixedName(const char (&name)[N]) {  // NOLINT: implicit, to take a literal
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

/// A variant without data whose type carries its name, for std::variant alternatives:
/// `using Gelu = zelk_support::DebugUnit<"Gelu">;` renders as `Gelu`. `Owner` keeps equally named
/// variants of different types apart (error types pass themselves).
template <FixedName Name, class Owner = void>
struct DebugUnit {
  friend bool operator==(const DebugUnit&, const DebugUnit&) = default;
  static constexpr auto debug_shape() { return debug_unit(Name.view()); }
};

/// Whether `A` is one of the alternatives of the std::variant `V` (exactly, not by conversion).
template <class A, class V>
struct IsAlternativeOf : std::false_type {};
template <class A, class... T>
struct IsAlternativeOf<A, std::variant<T...>> : std::bool_constant<(std::is_same_v<A, T> || ...)> {
};
template <class A, class V>
concept AlternativeOf = IsAlternativeOf<std::remove_cvref_t<A>, V>::value;

namespace debug_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

template <class T>
concept HasShape = requires {
  T::debug_shape();
};
template <class T>
concept HasNames = std::is_enum_v<T> && requires(T v) {
  debug_names(v);
};
template <class T>
concept HasDebug = requires(const T& v) {
  { v.debug() } -> std::convertible_to<std::string>;
};

[[noreturn]] void unnamed_enumerator();

template <class T>
void write_shape(std::string& out, const T&, const UnitShape& shape) {
  out.append(shape.name);
}
template <class T, class... Members>
void write_shape(std::string& out, const T& value, const TupleShape<Members...>& shape) {
  DebugTuple tuple(out, shape.name);
  std::apply([&](auto... members) { (tuple.field(value.*members), ...); }, shape.members);
  tuple.finish();
}
template <class T, class... Fields>
void write_shape(std::string& out, const T& value, const RecordShape<Fields...>& shape) {
  DebugStruct record(out, shape.name);
  std::apply([&](auto... fields) { (record.field(fields.name, value.*(fields.member)), ...); },
             shape.fields);
  record.finish();
}
template <class T, class Member>
void write_shape(std::string& out, const T& value, const TransparentShape<Member>& shape) {
  write_debug(out, value.*(shape.member));
}

}  // namespace debug_detail

template <class T>
void write_debug(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    // Widened so that 8-bit integers print as numbers, not characters.
    if constexpr (std::is_signed_v<T>) {
      fmt::format_to(std::back_inserter(out), "{}", static_cast<std::int64_t>(value));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", static_cast<std::uint64_t>(value));
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    write_debug_text(out, value);
  } else if constexpr (debug_detail::HasNames<T>) {
    const auto names = debug_names(value);
    const auto index = static_cast<std::size_t>(value);
    if (index >= std::size(names)) debug_detail::unnamed_enumerator();
    out.append(names[index]);
  } else if constexpr (debug_detail::IsOptional<T>::value) {
    if (!value) {
      out.append("None");
    } else {
      DebugTuple(out, "Some").field(*value).finish();
    }
  } else if constexpr (debug_detail::IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.append(", ");
      first = false;
      write_debug(out, element);
    }
    out.push_back(']');
  } else if constexpr (debug_detail::IsVariant<T>::value) {
    std::visit([&](const auto& alternative) { write_debug(out, alternative); }, value);
  } else if constexpr (debug_detail::HasShape<T>) {
    debug_detail::write_shape(out, value, T::debug_shape());
  } else if constexpr (debug_detail::HasDebug<T>) {
    out.append(value.debug());
  } else {
    static_assert(sizeof(T) == 0, "type has no debug form");
  }
}

}  // namespace zelk_support
