// Label markup to Qt rich text: tags become HTML, text and names never do.
#include <gtest/gtest.h>

#include "ui/kit/icon_font.h"
#include "ui/kit/markup.h"

namespace orvacloud::testing {
namespace {

using utils_ui::markup_fill;
using utils_ui::to_rich_text;

TEST(Markup, TagsBecomeRichText) {
    struct Case {
        const char* markup;
        const char* html;
    } cases[] = {
        {"plain", "plain"},
        {"[b]bold[/b] and [i]it[/i]", "<b>bold</b> and <i>it</i>"},
        {"[color=#EB3224]red[/color]", "<span style=\"color:#EB3224\">red</span>"},
        {"[color=#00000]short[/color]", "<span style=\"color:#000000\">short</span>"},
        {"[color=fdda0d]bare[/color]", "<span style=\"color:#fdda0d\">bare</span>"},
        {"[size=14]x[/size]", "<span style=\"font-size:14px\">x</span>"},
        {"[ref=https://a.test/?q=1&r=2]terms[/ref]",
         "<a href=\"https://a.test/?q=1&amp;r=2\">terms</a>"},
        {"a < b & c", "a &lt; b &amp; c"},
        {"line\nbreak", "line<br>break"},
        {"[unknown]x[/unknown]", "[unknown]x[/unknown]"},
        {"[color=red\" onload=\"x]y[/color]", "[color=red&quot; onload=&quot;x]y[/color]"},
        {"[b]never closed", "<b>never closed</b>"},
        {"[/b]stray close", "[/b]stray close"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_rich_text(c.markup).toStdString(), c.html) << c.markup;
    }
}

TEST(Markup, InsertedNamesShowLiterally) {
    const std::string name = "[color=#ff0000]<b>evil</b>[/color] & co";
    const std::string markup = markup_fill("[b]File {} shared[/b]", {name});
    EXPECT_EQ(to_rich_text(markup).toStdString(),
              "<b>File [color=#ff0000]&lt;b&gt;evil&lt;/b&gt;[/color] &amp; co shared</b>");
}

TEST(Markup, IconFontGlyphsComeFromTheTable) {
    const QString html = to_rich_text("[font=/x/fonts/Vek-icofont.ttf]\xC9\x92 [/font]Note");
    EXPECT_TRUE(html.contains(QChar(0xF05A))) << html.toStdString();
    EXPECT_FALSE(html.contains(QChar(0x0252)));
    EXPECT_TRUE(html.endsWith("</span>Note"));
    // Outside the icon font the character stays itself.
    EXPECT_TRUE(to_rich_text("\xC9\x92").contains(QChar(0x0252)));
}

}  // namespace
}  // namespace orvacloud::testing
