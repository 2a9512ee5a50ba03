// SPDX-License-Identifier: Apache-2.0
// The special members of a public class that holds its state as std::unique_ptr<State>,
// internal to noltcrypt: declared in the public header, where State is incomplete, and
// defined here the one way, in the file where State is complete.
#ifndef NOLTCRYPT_SPECIAL_MEMBERS_HPP
#define NOLTCRYPT_SPECIAL_MEMBERS_HPP

// NOLINTBEGIN(bugprone-macro-parentheses): the argument is a class name, never an expression.
#define NOLTCRYPT_STATE_SPECIAL_MEMBERS(Class)         \
  Class::Class() noexcept = default;                   \
  Class::Class(Class&&) noexcept = default;            \
  Class& Class::operator=(Class&&) noexcept = default; \
  Class::~Class() = default
// NOLINTEND(bugprone-macro-parentheses)

#endif  // NOLTCRYPT_SPECIAL_MEMBERS_HPP
