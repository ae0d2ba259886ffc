/*
 * Turns label markup into the HTML that Qt shows as rich text, and prepares strings to go into
 * such markup. to_rich_text scans from left to right and cuts the source at square brackets: plain
 * runs go through emit_text, opening tags through open_tag, and closing tags are looked up in a
 * stack of the tags still open. Each stack entry carries its own closing HTML, so the output stays
 * properly nested even when the markup is not. Entities are decoded only after the tags have been
 * cut out, which is why an escaped bracket can't start a tag.
 */
#include "ui/kit/markup.h"

#include <QGuiApplication>

#include <QRegularExpression>
#include <vector>

#include "client/client.h"
#include "ui/kit/icon_font.h"

namespace orvacloud::utils_ui {

namespace {

struct Open {
    QString name;
    QString close;
    bool icon = false;
};

// The ampersand has to come last. The escaped form of the literal text "&bl;" is "&amp;bl;";
// decoding "&amp;" first would make it "&bl;" and the next step would turn that into a bracket.
QString decode_entities(QString text) {
    text.replace("&bl;", "[");
    text.replace("&br;", "]");
    text.replace("&amp;", "&");
    return text;
}

QString colour_value(const QString& v) {
    // The "#" is optional, as in the markup the core writes ("fdda0d").
    static const QRegularExpression hex("^#?([0-9A-Fa-f]{3,8})$");
    static const QRegularExpression named("^[A-Za-z]{1,20}$");
    auto m = hex.match(v);
    if (m.hasMatch()) {
        QString digits = m.captured(1);
        // Lengths of 4, 5 and 7 are brought to six digits, padded with zeros on the right or cut:
        // "12345" gives "#123450" and "1234567" gives "#123456".
        if (digits.size() != 3 && digits.size() != 6 && digits.size() != 8) {
            digits = digits.leftJustified(6, '0', true);
        }
        return "#" + digits;
    }
    // Names are tried after hex, so a word made of three to eight hex letters is taken as digits.
    // An empty result makes open_tag refuse the tag.
    if (named.match(v).hasMatch()) return v;
    return {};
}

// The opening HTML of a tag, or a null string when the tag is not one we
// know (it then shows as text).
bool open_tag(const QString& tag, Open& open, QString& html) {
    // Only the first "=" splits the tag, so a ref value may hold further ones. A tag with "=" but
    // nothing after it has an empty value, which still differs from no value: "[b=]" is not bold.
    const int eq = tag.indexOf('=');
    const QString name = eq < 0 ? tag : tag.left(eq);
    const QString value = eq < 0 ? QString() : tag.mid(eq + 1);
    open.name = name;
    if (eq < 0 && (name == "b" || name == "i" || name == "u")) {
        html = "<" + name + ">";
        open.close = "</" + name + ">";
        return true;
    }
    if (name == "color") {
        const QString c = colour_value(value);
        if (c.isEmpty()) return false;
        html = "<span style=\"color:" + c + "\">";
        open.close = "</span>";
        return true;
    }
    if (name == "size") {
        bool ok = false;
        const double px = value.toDouble(&ok);
        if (!ok || px <= 0 || px > 1000) return false;
        html = "<span style=\"font-size:" + QString::number(px) + "px\">";
        open.close = "</span>";
        return true;
    }
    if (name == "font") {
        if (is_icon_font_path(value)) {
            open.icon = true;
            const QString family = icon_font_family();
            html = family.isEmpty()
                       ? "<span>"
                       : "<span style=\"font-family:'" + family.toHtmlEscaped() + "'\">";
        } else {
            // Another font changes nothing on screen, but it still opens a span so that its
            // "[/font]" finds a partner and doesn't show as text.
            html = "<span>";
        }
        open.close = "</span>";
        return true;
    }
    if (name == "ref") {
        html = "<a href=\"" + value.toHtmlEscaped() + "\">";
        open.close = "</a>";
        return true;
    }
    return false;
}

}  // namespace

std::string escape_markup(std::string_view text) { return client::escape_markup(text); }

std::string unescape_markup(std::string_view markup) {
    std::string out;
    out.reserve(markup.size());
    for (std::size_t i = 0; i < markup.size(); ++i) {
        const std::string_view rest = markup.substr(i);
        // One pass over the input, never over the output, so a decoded "&" can't join what follows
        // into a new entity. The loop's own ++i adds the last step: 4 + 1 skips the five
        // characters of "&amp;".
        if (rest.starts_with("&amp;")) {
            out += '&';
            i += 4;
        } else if (rest.starts_with("&bl;")) {
            out += '[';
            i += 3;
        } else if (rest.starts_with("&br;")) {
            out += ']';
            i += 3;
        } else {
            out += markup[i];
        }
    }
    return out;
}

std::string markup_fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Placeholders left over once the arguments run out stay as "{}", and surplus arguments
        // are ignored. Only the pattern is scanned, so an argument that itself contains "{}" is
        // not filled again.
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
            arg != args.end()) {
            out += escape_markup(*arg++);
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

QString to_rich_text(std::string_view markup) {
    const QString src = QString::fromUtf8(markup.data(), static_cast<qsizetype>(markup.size()));
    QString html;
    std::vector<Open> stack;
    auto emit_text = [&](const QString& raw) {
        QString text = decode_entities(raw);
        // The icon tag need not be the innermost one: in "[font=...][b]x" the text is still drawn
        // as glyphs.
        const bool icon = !stack.empty() && std::any_of(stack.begin(), stack.end(),
                                                        [](const Open& o) { return o.icon; });
        // Spaces after a glyph are drawn in the text's own font: the icon
        // font's space has no width, and a word would touch its glyph.
        QString gap;
        if (icon) {
            qsizetype end = text.size();
            while (end > 0 && text[end - 1] == ' ') --end;
            gap = text.mid(end);
            text = icon_text(text.left(end));
        }
        // Escaping comes before the line breaks are put in; the other way round the "<br>" would
        // itself be escaped and show as text.
        html += text.toHtmlEscaped().replace('\n', "<br>");
        if (!gap.isEmpty()) {
            html += "<span style=\"font-family:'" +
                    QGuiApplication::font().family().toHtmlEscaped() + "'\">" +
                    QString(gap.size(), QChar(0xA0)) + "</span>";
        }
    };
    qsizetype i = 0;
    while (i < src.size()) {
        const qsizetype open = src.indexOf('[', i);
        if (open < 0) {
            emit_text(src.mid(i));
            break;
        }
        emit_text(src.mid(i, open - i));
        const qsizetype close = src.indexOf(']', open + 1);
        if (close < 0) {
            emit_text(src.mid(open));
            break;
        }
        const QString tag = src.mid(open + 1, close - open - 1);
        bool handled = false;
        if (tag.startsWith('/')) {
            const QString name = tag.mid(1);
            for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
                if (it->name != name) continue;
                // Tags opened after the matching one are closed with it: "[b][i]x[/b]" has depth 2
                // and gives "<b><i>x</i></b>". A later "[/i]" then finds no partner and shows as
                // text. The depth is worked out before the loop because the pops invalidate the
                // iterator.
                const auto depth = std::distance(stack.rbegin(), it) + 1;
                for (long k = 0; k < depth; ++k) {
                    html += stack.back().close;
                    stack.pop_back();
                }
                handled = true;
                break;
            }
        } else {
            Open o;
            QString opening;
            if (open_tag(tag, o, opening)) {
                html += opening;
                stack.push_back(o);
                handled = true;
            }
        }
        // Brackets included, the refused tag becomes text and the scan resumes after its "]". In
        // "[a[b]x" the tag read is "a[b", so the inner "[b]" opens nothing.
        if (!handled) emit_text(src.mid(open, close - open + 1));
        i = close + 1;
    }
    while (!stack.empty()) {
        html += stack.back().close;
        stack.pop_back();
    }
    return html;
}

}  // namespace orvacloud::utils_ui
