// Every colour the client shows comes from the look: no source file outside
// it writes a colour of its own (a style sheet colour, a QColor made from
// numbers or a named Qt colour), and the look's text roles read on the page
// and on what they stand on.
#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include "app/look_checks.h"
#include "ui/kit/look.h"
#include "utils/files.h"

namespace orvacloud::testing {
namespace {

namespace look = utils_ui::look;

// The look's own files: the one place that names colours.
bool is_the_look(const QString& relative) { return relative.startsWith("ui/kit/look."); }

// `line` without what a comment holds and without the markup colour tags
// ("[color=#2D65CC]") of the texts the client shows as the service and
// the core word them.
QString code_of(QString line) {
    bool in_string = false;
    for (qsizetype i = 0; i + 1 < line.size(); ++i) {
        if (line[i] == '\\' && in_string) {
            ++i;
        } else if (line[i] == '"') {
            in_string = !in_string;
        } else if (!in_string && line[i] == '/' && line[i + 1] == '/') {
            line.truncate(i);
            break;
        }
    }
    static const QRegularExpression markup_colour(R"x(\[color=#?[0-9A-Fa-f]{3,8}\])x");
    return line.remove(markup_colour);
}

// The string literals of a line of code.
QStringList literals_of(const QString& code) {
    static const QRegularExpression literal(R"x("((?:[^"\\]|\\.)*)")x");
    QStringList out;
    for (auto m = literal.globalMatch(code); m.hasNext();) out << m.next().captured(1);
    return out;
}

// What in `code` writes a colour, empty when nothing does.
QString colour_in(const QString& code) {
    static const QRegularExpression in_text[] = {
        QRegularExpression(
            R"x(#(?:[0-9A-Fa-f]{3}|[0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})(?![0-9A-Za-z_]))x"),
        QRegularExpression(R"x(\b(?:rgba?|hsla?|qlineargradient|qradialgradient)\s*\()x"),
        QRegularExpression(
            R"x((?:color|background|border[a-z-]*)\s*:[^;{}]*\b(?:white|black|red|green|blue|gray|grey|yellow|orange|purple|navy|silver)\b)x",
            QRegularExpression::CaseInsensitiveOption),
    };
    for (const QString& text : literals_of(code)) {
        for (const auto& pattern : in_text) {
            if (auto m = pattern.match(text); m.hasMatch()) return m.captured(0);
        }
    }
    static const QRegularExpression in_code[] = {
        // A QColor built from numbers, a name or a named colour.
        QRegularExpression(R"x(\bQColor\s*[({]\s*(?:[0-9"]|Qt::))x"),
        QRegularExpression(R"x(\bQColor\s+\w+\s*[({]\s*(?:[0-9"]|Qt::))x"),
        QRegularExpression(R"x(\bQColor::from\w+\s*\(\s*[-0-9."])x"),
        // A named Qt colour (a clear fill is no colour).
        QRegularExpression(
            R"x(\bQt::(?:white|black|red|darkRed|green|darkGreen|blue|darkBlue|cyan|darkCyan|magenta|darkMagenta|yellow|darkYellow|gray|darkGray|lightGray|color0|color1)\b)x"),
    };
    for (const auto& pattern : in_code) {
        if (auto m = pattern.match(code); m.hasMatch()) return m.captured(0);
    }
    return {};
}

// Every text role and every button role, enabled and disabled, reads on
// the page at 4.5:1 or more.
TEST(LookColours, EveryRoleReadsOnThePage) {
    const double before = look::scale();
    look::apply(1.0);
    QWidget page;
    look::set_role(&page, look::Role::page);
    for (auto role : {look::Role::title, look::Role::heading, look::Role::body, look::Role::hint,
                      look::Role::error, look::Role::success, look::Role::accent}) {
        auto* label = look::label(&page, "l", "Text", role);
        EXPECT_GE(text_contrast(label, QPalette::Active), 4.5) << look::role_name(role);
    }
    auto* plain = new QPushButton("Plain", &page);
    EXPECT_GE(text_contrast(plain, QPalette::Active), 4.5);
    EXPECT_GE(text_contrast(plain, QPalette::Disabled), 4.5);
    for (auto role : {look::Role::primary, look::Role::secondary, look::Role::link, look::Role::tab,
                      look::Role::pill, look::Role::segment}) {
        auto* b = look::button(&page, "b", "Button", role);
        b->setEnabled(false);
        EXPECT_GE(text_contrast(b, QPalette::Active), 4.5) << look::role_name(role);
        EXPECT_GE(text_contrast(b, QPalette::Disabled), 4.5) << look::role_name(role);
    }
    auto* box = new QLineEdit("4", &page);
    look::set_role(box, look::Role::digit);
    EXPECT_GE(text_contrast(box, QPalette::Active), 4.5);
    look::apply(before);
}

// A file kind's glyph colour comes as data from the core; given through the
// look, every kind reads as a symbol (3:1) on the page, still in its own
// hue, and a colour that already reads is left as it is.
TEST(LookColours, AFileKindsGlyphColourReadsAsASymbolOnThePage) {
    const double before = look::scale();
    look::apply(1.0);
    const std::vector<std::pair<const char*, const char*>> kinds = {
        {"d", "folder"},           {"a.mp3", "audio"},        {"a.mp4", "video"},
        {"a.png", "image"},        {"a.txt", "text"},         {"a.docx", "application"},
        {"a.pptx", "application"}, {"a.xlsx", "application"}, {"a.pdf", "application"},
        {"a.bin", "application"},
    };
    for (const auto& [name, mime] : kinds) {
        const auto c = utils::get_file_icon(name, mime).second;
        const QColor data = QColor::fromRgbF(static_cast<float>(c[0]), static_cast<float>(c[1]),
                                             static_cast<float>(c[2]), static_cast<float>(c[3]));
        QLabel glyph("x");
        look::set_text_colour(&glyph, data);
        EXPECT_GE(text_contrast(&glyph, QPalette::Active), look::kSymbolContrast) << name;
        const QColor shown = glyph.palette().color(QPalette::Active, glyph.foregroundRole());
        if (data.saturation() > 40) {
            EXPECT_NEAR(shown.hsvHue(), data.hsvHue(), 6) << name;
        }
        if (look::contrast(data, look::kPage) >= look::kSymbolContrast) {
            EXPECT_EQ(shown.name(), data.name()) << name;
        }
    }
    // On a dark background a colour moves towards white.
    const QColor on_dark = look::readable_on(look::kBlue, look::kNavy, look::kTextContrast);
    EXPECT_GE(look::contrast(on_dark, look::kNavy), look::kTextContrast);
    look::apply(before);
}

TEST(LookColours, TheScanFindsEveryKindOfColourLiteral) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {R"x(label->setStyleSheet("color: #5f6368;");)x", true},
        {R"x(setStyleSheet("QLabel{color:#222;}");)x", true},
        {R"x(w->setStyleSheet("background:rgba(255,255,255,0.35);");)x", true},
        {R"x(w->setStyleSheet("background: transparent; color: white;");)x", true},
        {R"x(p.setPen(QPen(QColor(255, 255, 255), 2));)x", true},
        {R"x(p.setBrush(QColor("#0C5273"));)x", true},
        {R"x(const QColor kPale(0xBB, 0xDC, 0xEC);)x", true},
        {R"x(QColor::fromRgbF(0, 0.47f, 0.68f, 1))x", true},
        {R"x(image.fill(Qt::white);)x", true},
        {R"x(#include "ui/kit/look.h")x", false},
        {R"x(pix.fill(Qt::transparent);)x", false},
        {R"x(look::set_role(label, look::Role::error);)x", false},
        {R"x(setStyleSheet("#ring_widget{border-radius:{23}px;}");)x", false},
        {R"x(text = "Folder Created [b][color=#2D65CC][ref=<str>]" + name;)x", false},
        {R"x(x = 1;  // was "color: #222")x", false},
        {R"x(QColor c = QColor::fromRgbF(r, g, b, a);)x", false},
    };
    for (const auto& [line, colour] : cases) {
        EXPECT_EQ(!colour_in(code_of(line)).isEmpty(), colour) << line;
    }
}

TEST(LookColours, NoSourceOutsideTheLookWritesAColour) {
    const QString src = QString(ORVACLOUD_SOURCE_DIR) + "/src";
    QStringList found;
    int files = 0;
    for (QDirIterator it(src, {"*.cpp", "*.h", "*.mm"}, QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        const QString relative = path.mid(src.size() + 1);
        if (is_the_look(relative)) continue;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text)) << path.toStdString();
        ++files;
        int number = 0;
        while (!file.atEnd()) {
            ++number;
            const QString line = QString::fromUtf8(file.readLine());
            const QString colour = colour_in(code_of(line));
            if (!colour.isEmpty()) {
                found << QString("%1:%2: %3").arg(relative).arg(number).arg(colour);
            }
        }
    }
    EXPECT_GT(files, 100);  // the scan read the sources
    EXPECT_TRUE(found.isEmpty()) << "colours outside the look:\n" << found.join('\n').toStdString();
}

}  // namespace
}  // namespace orvacloud::testing
