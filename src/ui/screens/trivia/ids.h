// Widget ids of the onboarding pages (trivia1, trivia2, trivia3).
#pragma once

namespace orvacloud::main::trivia_ids {
// Strings that trivia_screen.cpp gives its widgets, through setObjectName or as the id argument of
// the look helpers; the text of each constant is the same as the constant's own name.
inline constexpr const char* trivia_title = "trivia_title";
inline constexpr const char* trivia_text = "trivia_text";
inline constexpr const char* radio1 = "radio1";
inline constexpr const char* radio2 = "radio2";
inline constexpr const char* radio3 = "radio3";
inline constexpr const char* checkbox_tick = "checkbox_tick";
inline constexpr const char* checkbox_text = "checkbox_text";
inline constexpr const char* trivia_continue = "trivia_continue";
inline constexpr const char* trivia_get_started = "trivia_get_started";
}  // namespace orvacloud::main::trivia_ids
