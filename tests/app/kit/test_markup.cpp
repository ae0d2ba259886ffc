// Label markup to Qt rich text: tags become HTML, text and names never do.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>
#include <QTextDocument>

#include "ui/kit/icon_font.h"
#include "ui/kit/markup.h"
#include "utils/files.h"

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

// The space after a glyph keeps the word apart from it: it is drawn in the
// text's font, since the icon font's space has no width ("Pause" touched
// its glyph on the tray panel's button).
TEST(Markup, TheSpaceAfterAGlyphKeepsTheWordApart) {
    if (utils_ui::icon_font_family().isEmpty()) GTEST_SKIP() << "no icon font installed";
    const auto width = [](const char* markup) {
        QTextDocument doc;
        doc.setHtml(to_rich_text(markup));
        return doc.idealWidth();
    };
    const double apart = width("[font=/x/fonts/Vek-icofont.ttf]\xC9\x91 [/font]Pause");
    const double together = width("[font=/x/fonts/Vek-icofont.ttf]\xC9\x91[/font]Pause");
    EXPECT_GT(apart - together, 2.0);
}

// Every glyph of the client's icon set that a label shows (the kinds of
// items, the tray's status line, the buttons) has a code point of the icon
// font, and the installed font draws it: none shows as the letter or sign
// that stands for it.
TEST(Markup, EveryGlyphTheClientShowsIsDrawnByTheIconFont) {
    struct Item {
        const char* name;
        const char* mime;
    };
    std::vector<std::pair<std::string, QString>> glyphs;
    for (const Item& i :
         {Item{"a.mp3", "audio"}, Item{"a.mp4", "video"}, Item{"a.png", "image"},
          Item{"Docs", "folder"}, Item{"a.txt", "text"}, Item{"a.docx", "application"},
          Item{"a.pptx", "application"}, Item{"a.xlsx", "application"},
          Item{"a.pdf", "application"}, Item{"a.zip", "application"}}) {
        glyphs.emplace_back(i.name,
                            QString::fromStdString(utils::get_file_icon(i.name, i.mime).first));
    }
    // The status line's glyphs, as the core sends them: complete, paused
    // without network or backup off, paused, backing up.
    for (const char* g : {"\xC2\xA6", "\xC3\xAC", "Y", "q"}) {
        glyphs.emplace_back(std::string("status ") + g, QString::fromUtf8(g));
    }
    // The screens' own: notice, resume, pause, password, picture, previous,
    // next, no backup folder.
    for (char32_t g :
         {U'\u0252', U'\u0250', U'\u0251', U'\u0228', U'\u0234', U'\u00AC', U'M', U'\u00E2'}) {
        glyphs.emplace_back("screen glyph " + std::to_string(static_cast<unsigned>(g)),
                            QString::fromUcs4(&g, 1));
    }
    const QString family = utils_ui::icon_font_family();
    for (const auto& [what, glyph] : glyphs) {
        SCOPED_TRACE(what);
        const auto shown = utils_ui::icon_text(glyph).toUcs4();
        ASSERT_EQ(shown.size(), 1);
        EXPECT_GE(shown[0], 0xF000u);
        EXPECT_LE(shown[0], 0xF8FFu);
        if (!family.isEmpty()) {
            EXPECT_TRUE(QFontMetrics(QFont(family)).inFontUcs4(shown[0]));
        }
    }
    EXPECT_FALSE(family.isEmpty()) << "the icon font is not installed";
}

// A name read back from its row's markup is the name itself, also when it
// holds the escapes' own text.
TEST(Markup, UnescapingGivesBackEveryEscapedName) {
    for (const std::string name :
         {"plain.txt", "a&amp;b.txt", "&bl;&br;", "[b]x[/b]", "&[&]&", "&amp;amp;", "&bl", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(utils_ui::unescape_markup(utils_ui::escape_markup(name)), name);
    }
}

}  // namespace
}  // namespace orvacloud::testing
