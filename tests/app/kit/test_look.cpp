// The one look: the style sheet and its scale, the roles every screen and
// popup gives its controls, popups that fit their window, and the cloud icon.
#include <QApplication>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRegularExpression>
#include <fstream>
#include <set>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/kit/pictures.h"
#include "ui/kit/illustration.h"
#include "ui/kit/look.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/popups.h"
#include "ui/screens/registry.h"
#include "ui/shell/root.h"
#include "ui/shell/screen.h"

namespace orvacloud::testing {
namespace {

namespace look = utils_ui::look;

// A push button that neither the kit styles nor a rule of its own screen's
// sheet names by its id: it would show as a plain grey default button.
std::vector<std::string> unstyled_buttons(const QWidget* holder) {
    std::vector<std::string> out;
    for (auto* b : holder->findChildren<QPushButton*>()) {
        if (look::is_role(look::role_of(b))) continue;
        bool own_rule = false;
        for (const QWidget* w = b; w != nullptr && !own_rule; w = w->parentWidget()) {
            const QRegularExpression by_id("#" + QRegularExpression::escape(b->objectName()) +
                                           "(?![A-Za-z0-9_])");
            own_rule = !b->objectName().isEmpty() && w->styleSheet().contains(by_id);
        }
        if (!own_rule)
            out.push_back(b->objectName().toStdString() + " \"" + b->text().toStdString() + "\"");
    }
    return out;
}

TEST(Look, SheetAndTextGrowWithTheDisplay) {
    EXPECT_DOUBLE_EQ(look::scale_for_display(768), 1.0);
    EXPECT_DOUBLE_EQ(look::scale_for_display(1440), 1440.0 / 768);
    EXPECT_DOUBLE_EQ(look::scale_for_display(300), 0.75);  // never unreadably small
    EXPECT_DOUBLE_EQ(look::scale_for_display(0), 1.0);
    // Every size in the sheet grows by the same factor; braces of rules stay.
    const QString small = look::style_sheet(1.0);
    const QString large = look::style_sheet(2.0);
    EXPECT_TRUE(small.contains("border-radius: 8px")) << small.toStdString();
    EXPECT_TRUE(large.contains("border-radius: 16px"));
    EXPECT_FALSE(small.contains(QRegularExpression("\\{\\d+\\}")));
    EXPECT_EQ(small.count('{'), small.count('}'));
    // Every picture the sheet names is built into the program.
    auto urls = QRegularExpression("url\\(([^)]*)\\)").globalMatch(small);
    int pictures = 0;
    for (; urls.hasNext(); ++pictures) {
        const QString path = urls.next().captured(1);
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    }
    EXPECT_GT(pictures, 0);
    EXPECT_EQ(look::scaled("a{font-size:{15}px;margin:{2.5}px}", 2.0),
              "a{font-size:30px;margin:5px}");
}

TEST(Look, TextRolesKeepTheirSizeOnceShownAndGrowWithTheScale) {
    const double before = look::scale();
    for (double scale : {1.0, 1.875}) {
        look::apply(scale);
        QWidget holder;
        auto* title = look::label(&holder, "t", "Title", look::Role::title);
        auto* body = look::label(&holder, "b", "Body", look::Role::body);
        holder.show();
        QApplication::processEvents();
        EXPECT_EQ(title->font().pixelSize(), look::px(20)) << scale;
        EXPECT_TRUE(title->font().bold());
        EXPECT_EQ(body->font().pixelSize(), look::px(14)) << scale;
        EXPECT_EQ(QApplication::font().pixelSize(), look::px(14));
    }
    look::apply(before);
}

// The core sets text sizes by name on shown widgets (a display change):
// the application's sheet must not undo them.
TEST(Look, ATextSizeSetOnAShownWidgetHolds) {
    QWidget holder;
    auto* plain = new QLabel("plain", &holder);
    auto* body = look::label(&holder, "b", "body", look::Role::body);
    holder.show();
    QApplication::processEvents();
    for (QLabel* l : {plain, body}) {
        utils_ui::set_widget_attribute(l, "font_size", 31);
        QApplication::processEvents();
        EXPECT_EQ(l->font().pixelSize(), 31) << l->text().toStdString();
    }
}

TEST(Look, TheCloudIconComesAtEveryDesktopSizeAndIsShipped) {
    const QIcon icon = look::cloud_icon();
    std::set<int> offered;
    for (const QSize& s : icon.availableSizes()) offered.insert(s.width());
    for (int size : look::cloud_icon_sizes()) EXPECT_TRUE(offered.count(size)) << size;
    // The shipped icon file holds the same pictures, size for size: alike
    // to the eye, not bit for bit (the file was drawn on another machine,
    // whose antialiasing and gradients may differ by a level or so).
    QImageReader reader(QString(ORVACLOUD_SOURCE_DIR) + "/resource/uix/orvacloud.ico");
    ASSERT_EQ(reader.imageCount(), static_cast<int>(look::cloud_icon_sizes().size()))
        << reader.errorString().toStdString();
    std::set<int> shipped_sizes;
    for (int i = 0; i < reader.imageCount(); ++i) {
        ASSERT_TRUE(reader.jumpToImage(i));
        const QImage shipped = reader.read();
        ASSERT_EQ(shipped.width(), shipped.height());
        shipped_sizes.insert(shipped.width());
        const QImage drawn = look::cloud_pixmap(shipped.width()).toImage();
        EXPECT_TRUE(looks_alike(shipped, drawn))
            << "size " << shipped.width() << ": rebuild it with build/orvacloud-make-icon";
    }
    const auto sizes = look::cloud_icon_sizes();
    EXPECT_EQ(shipped_sizes, std::set<int>(sizes.begin(), sizes.end()));
    // Loaded as the tray loads it, every size is there to choose from.
    const QIcon from_file(QString(ORVACLOUD_SOURCE_DIR) + "/resource/uix/orvacloud.ico");
    EXPECT_EQ(from_file.availableSizes().size(), static_cast<int>(look::cloud_icon_sizes().size()));
    // The middle is the white cloud, the corner of the square the blue.
    const QImage big = look::cloud_pixmap(256).toImage();
    EXPECT_TRUE(colors_near(big.pixelColor(128, 150), QColor(Qt::white)))
        << big.pixelColor(128, 150).name(QColor::HexArgb).toStdString();
    EXPECT_GT(big.pixelColor(128, 40).blue(), 150);
    EXPECT_LT(big.pixelColor(128, 40).red(), 60);
}

// The icon's comparison holds across machines and still tells pictures
// apart: one level off in a few pixels is the same picture, the cloud upside
// down is not.
TEST(Look, DrawnPicturesAreComparedWithinAFewLevels) {
    const QImage drawn = look::cloud_pixmap(64).toImage().convertToFormat(QImage::Format_ARGB32);
    QImage nudged = drawn;
    for (int x : {10, 20, 30}) {
        QColor c = nudged.pixelColor(x, 32);
        c.setBlue(c.blue() > 0 ? c.blue() - 1 : 1);
        nudged.setPixelColor(x, 32, c);
    }
    ASSERT_NE(nudged, drawn);
    EXPECT_TRUE(looks_alike(nudged, drawn));
    EXPECT_FALSE(looks_alike(drawn.mirrored(), drawn));
    EXPECT_FALSE(looks_alike(look::cloud_pixmap(48).toImage(), drawn));
}

TEST(Look, PopupSizeStaysInsideItsWindow) {
    // A short notice is wide enough to read; a long one no wider than the window.
    const QSize window(620, 445);
    const auto fixed_height = [](int) { return 90; };
    const QSize small = main::popup_size({120, 60}, {80, 40}, window, fixed_height);
    EXPECT_GE(small.width(), look::px(360));
    EXPECT_EQ(small.height(), 90);
    const QSize wide = main::popup_size({2000, 60}, {80, 40}, window, fixed_height);
    EXPECT_LE(wide.width(), window.width());
    const QSize tall = main::popup_size({300, 3000}, {80, 40}, window, nullptr);
    EXPECT_LE(tall.height(), window.height());
    // A narrow window: the popup narrows with it.
    const QSize narrow = main::popup_size({300, 60}, {80, 40}, {250, 445}, fixed_height);
    EXPECT_LE(narrow.width(), 250);
}

class LookOfScreensTest : public AppTest {};

TEST_F(LookOfScreensTest, EveryButtonOfEveryScreenIsStyled) {
    make_app();
    main::register_all_screens();
    std::ifstream in(root::Root::default_table_path());
    const Json table = Json::parse(in);
    int built = 0;
    for (const auto& [name, entry] : table.items()) {
        auto screen = root::make_screen(entry["object"].get<std::string>());
        if (dynamic_cast<root::PendingScreen*>(screen.get()) != nullptr) continue;
        ++built;
        const auto plain = unstyled_buttons(screen.get());
        EXPECT_TRUE(plain.empty()) << name << ": " << ::testing::PrintToString(plain);
    }
    EXPECT_GT(built, 10);
}

TEST_F(LookOfScreensTest, EveryPopupIsStyledTitledAndInsideItsWindow) {
    auto& app = make_app();
    QWidget* window = app.window();
    window->setFixedSize(620, 445);
    window->show();
    for (const auto& name : main::popup_class_names()) {
        auto* popup = main::open_popup_by_name(
            name, Json{{"pop_title", ""},
                       {"popup_content",
                        "A notice long enough to wrap over more than one line of the popup, "
                        "so its height depends on its width."}});
        ASSERT_NE(popup, nullptr) << name;
        QApplication::processEvents();
        const auto plain = unstyled_buttons(popup);
        EXPECT_TRUE(plain.empty()) << name << ": " << ::testing::PrintToString(plain);
        const QString title = popup->windowTitle();
        EXPECT_FALSE(title.isEmpty()) << name;
        EXPECT_FALSE(title.contains("...")) << name;
        EXPECT_LE(popup->width(), window->width()) << name;
        EXPECT_LE(popup->height(), window->height()) << name;
        EXPECT_GE(popup->width(), std::min(window->width(), look::px(360))) << name;
        // Inside the window it belongs to.
        EXPECT_TRUE(window->geometry().contains(popup->geometry())) << name;
        popup->dismiss();
    }
    drain_events();
}

TEST_F(LookOfScreensTest, OnboardingPagesShowTheirPictureBesideOrAboveTheWords) {
    make_app();
    main::register_all_screens();
    for (const char* cls : {"TriviaWin1", "TriviaWin3", "RootLocation"}) {
        auto page = root::make_screen(cls);
        ASSERT_EQ(dynamic_cast<root::PendingScreen*>(page.get()), nullptr) << cls;
        auto* picture = page->findChild<utils_ui::Illustration*>();
        ASSERT_NE(picture, nullptr) << cls;
        QLabel* title = nullptr;
        for (auto* l : page->findChildren<QLabel*>()) {
            if (look::role_of(l) == "title") title = l;
        }
        ASSERT_NE(title, nullptr) << cls;
        // A landscape window, as at 1366x768: side by side, the picture
        // filling the height; then a narrow one: the picture on top.
        for (const QSize size : {QSize(615, 407), QSize(360, 600)}) {
            page->resize(size);
            page->show();
            QApplication::processEvents();
            const QRect pic(picture->mapTo(page.get(), QPoint(0, 0)), picture->size());
            const QRect words(title->mapTo(page.get(), QPoint(0, 0)), title->size());
            if (size.width() > size.height()) {
                EXPECT_LE(pic.right(), words.left()) << cls;
                EXPECT_GT(pic.height(), size.height() * 3 / 4) << cls;
            } else {
                EXPECT_LE(pic.bottom(), words.top()) << cls;
            }
            EXPECT_TRUE(page->rect().contains(pic)) << cls;
            EXPECT_TRUE(page->rect().contains(words)) << cls;
            page->hide();
        }
    }
}

}  // namespace
}  // namespace orvacloud::testing
