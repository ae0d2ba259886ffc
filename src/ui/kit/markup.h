// Label markup ("[color=#EB3224]...[/color]", "[font=...]", "[b]", "[i]",
// "[u]", "[size=N]", "[ref=...]") turned into Qt rich text.  Names that
// come from the user or the service are escaped with `escape_markup`
// before they are put into markup, so no name can add a tag or HTML.
#pragma once

#include <QString>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvacloud::utils_ui {

// "&" -> "&amp;", "[" -> "&bl;", "]" -> "&br;": the name shows literally.
std::string escape_markup(std::string_view text);
// The text that escape_markup(text) escaped.
std::string unescape_markup(std::string_view markup);
// `pattern` with each "{}" replaced by the next argument, escaped.
std::string markup_fill(std::string_view pattern, std::initializer_list<std::string_view> args);
// Qt rich text of label markup.  Text is HTML-escaped; an unknown or
// malformed tag shows as text.  A font whose file is the icon font shows
// its glyphs through the icon font table.
QString to_rich_text(std::string_view markup);

}  // namespace orvacloud::utils_ui
