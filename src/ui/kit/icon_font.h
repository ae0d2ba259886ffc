// The icon glyphs of the client's labels, drawn with Fork Awesome (from the
// Debian package fonts-fork-awesome, SIL OFL) through one table.
#pragma once

#include <QString>

class QLabel;

namespace orvacloud::utils_ui {

inline constexpr const char* kIconLabelProperty = "icon_label";

// Family name of the loaded icon font; empty when the font file is absent
// (labels then show the text without the glyph).
QString icon_font_family();
// The Fork Awesome code point for a glyph of the client's icon set
// (U+0252 notice, U+0250 resume, U+0251 pause, ...); the character itself when unmapped.
char32_t icon_glyph(char32_t client_glyph);
// `text` with every glyph of the client's icon set turned into its Fork
// Awesome code point.
QString icon_text(const QString& text);
// Makes `label` an icon label: drawn in the icon font, and text set on it
// as a widget attribute (the core's glyphs) goes through icon_text.
void use_icon_font(QLabel* label);
bool is_icon_label(const QLabel* label);
// True when a markup font path names the client's icon font file.
bool is_icon_font_path(const QString& font_path);

}  // namespace orvacloud::utils_ui
