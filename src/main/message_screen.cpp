/*
 * Lays out an image, a title, a text and a quit button in one column, with the first three left
 * empty. Each widget carries an object name by which other code can find and fill it, so these
 * names must not change on their own.
 */
#include "main/message_screen.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "main/lifecycle.h"
#include "utils_ui/ui_utils.h"

namespace orvacloud::main {

MessageScreen::MessageScreen() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    // The stretches 2, 1 and 2 share the spare height: two fifths above the image, one fifth
    // between text and button, two fifths below.
    layout->addStretch(2);
    auto* image = new QLabel(this);
    image->setObjectName("pop_img");
    image->setAlignment(Qt::AlignCenter);
    layout->addWidget(image);
    auto* title = new QLabel(this);
    title->setObjectName("popup_title");
    title->setAlignment(Qt::AlignCenter);
    title->setTextFormat(Qt::RichText);
    // font() gives a copy, so the change takes effect through setFont.
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPixelSize(18);
    title->setFont(bold);
    layout->addWidget(title);
    auto* text = new QLabel(this);
    text->setObjectName("popup_text");
    text->setAlignment(Qt::AlignCenter);
    text->setTextFormat(Qt::RichText);
    text->setWordWrap(true);
    layout->addWidget(text);
    layout->addStretch(1);
    auto* quit = new QPushButton("Quit", this);
    quit->setObjectName("quit_btn");
    utils_ui::set_widget_attribute(quit, "opacity", 0);
    QObject::connect(quit, &QPushButton::clicked, this, [] { exit_app(); });
    layout->addWidget(quit, 0, Qt::AlignCenter);
    layout->addStretch(2);
}

void register_message_screen() {
    root::register_screen_class("MessageScreen", [] { return std::make_unique<MessageScreen>(); });
}

}  // namespace orvacloud::main
