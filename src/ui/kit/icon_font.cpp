#include "ui/kit/icon_font.h"

#include <QFile>
#include <QFontDatabase>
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
        {0x004D, 0xF054},  // next ("M"): chevron-right
        {0x00E2, 0xF115},  // no backup folder yet: folder-open-o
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

bool is_icon_font_path(const QString& font_path) {
    return font_path.endsWith("Vek-icofont.ttf", Qt::CaseInsensitive);
}

}  // namespace orvacloud::utils_ui
