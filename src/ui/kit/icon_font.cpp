#include "ui/kit/icon_font.h"

#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <map>
#include <mutex>

namespace orvacloud::utils_ui {

namespace {

// Client glyph -> Fork Awesome glyph.
const std::map<char32_t, char32_t>& glyph_table() {
    static const std::map<char32_t, char32_t> table = {
        {0x0252, 0xF05A},  // notice: info-circle
        {0x0250, 0xF04B},  // resume: play
        {0x0251, 0xF04C},  // pause
        {0x0228, 0xF023},  // one-time password: lock
        {0x0234, 0xF03E},  // picture
        {0x00AC, 0xF053},  // previous: chevron-left
        {0x00B7, 0xF0C0},  // family share: users
        {0x004D, 0xF054},  // next ("M"): chevron-right
        {0x00E2, 0xF115},  // no backup folder yet: folder-open-o
        // The status line of the tray panel.
        {0x00A6, 0xF058},  // complete: check-circle
        {0x00EC, 0xF05E},  // paused without network, backup disabled: ban
        {0x0059, 0xF28B},  // paused ("Y"): pause-circle
        {0x0071, 0xF0EE},  // backup in progress ("q"): cloud-upload
        // The kinds of items (activity rows, the folder location).
        {0x007B, 0xF07B},  // folder ("{")
        {0x0042, 0xF001},  // sound ("B"): music
        {0x0067, 0xF008},  // film ("g")
        {0x00F6, 0xF0F6},  // text: file-text-o
        {0x00AA, 0xF1C2},  // document: file-word-o
        {0x00F7, 0xF1C4},  // slides: file-powerpoint-o
        {0x00F8, 0xF1C3},  // sheet: file-excel-o
        {0x00E6, 0xF1C1},  // pdf: file-pdf-o
        {0x00F3, 0xF016},  // any other file: file-o
    };
    return table;
}

const char* const kFontFiles[] = {
    "/usr/share/fonts/truetype/fork-awesome/forkawesome-webfont.ttf",
    "/usr/share/fonts-fork-awesome/fonts/forkawesome-webfont.ttf",
};

}  // namespace

QString icon_font_family() {
    static std::once_flag once;
    static QString family;
    std::call_once(once, [] {
        for (const char* file : kFontFiles) {
            if (!QFile::exists(file)) continue;
            int id = QFontDatabase::addApplicationFont(file);
            if (id < 0) continue;
            auto families = QFontDatabase::applicationFontFamilies(id);
            if (!families.isEmpty()) {
                family = families.front();
                return;
            }
        }
    });
    return family;
}

char32_t icon_glyph(char32_t client_glyph) {
    auto it = glyph_table().find(client_glyph);
    return it == glyph_table().end() ? client_glyph : it->second;
}

QString icon_text(const QString& text) {
    QString mapped;
    for (char32_t c : text.toUcs4()) {
        const char32_t g = icon_glyph(c);
        mapped += QString::fromUcs4(&g, 1);
    }
    return mapped;
}

void use_icon_font(QLabel* label) {
    label->setProperty(kIconLabelProperty, true);
    const QString family = icon_font_family();
    if (family.isEmpty()) return;
    QFont f = label->font();
    f.setFamily(family);
    label->setFont(f);
}

bool is_icon_label(const QLabel* label) { return label->property(kIconLabelProperty).toBool(); }

bool is_icon_font_path(const QString& font_path) {
    return font_path.endsWith("Vek-icofont.ttf", Qt::CaseInsensitive);
}

}  // namespace orvacloud::utils_ui
