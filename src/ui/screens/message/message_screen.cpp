/*
 * Builds the message popup once, in its constructor, as a centred column of image, title, text and
 * quit button. Nothing is loaded here: the labels start empty, and their object names are the
 * handles through which other code finds and fills them.
 */
#include "ui/screens/message/message_screen.h"
#include "ui/kit/look.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/kit/ui_utils.h"
#include "ui/screens/message/ids.h"
#include "ui/shell/host.h"

namespace orvacloud::main {

MessageScreen::MessageScreen() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(utils_ui::look::px(24), utils_ui::look::px(24),
                               utils_ui::look::px(24), utils_ui::look::px(24));
    // Spare height is shared 2:1:2 above the image, below the text and under the button, so 500
    // spare pixels become 200, 100 and 200.
    layout->addStretch(2);
    auto* image = new QLabel(this);
    image->setObjectName(message_ids::pop_img);
    image->setAlignment(Qt::AlignCenter);
    layout->addWidget(image);
    auto* title = new QLabel(this);
    title->setObjectName(message_ids::popup_title);
    title->setAlignment(Qt::AlignCenter);
    title->setTextFormat(Qt::RichText);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPixelSize(utils_ui::look::px(18));
    title->setFont(bold);
    layout->addWidget(title);
    auto* text = new QLabel(this);
    text->setObjectName(message_ids::popup_text);
    text->setAlignment(Qt::AlignCenter);
    text->setTextFormat(Qt::RichText);
    text->setWordWrap(true);
    layout->addWidget(text);
    layout->addStretch(1);
    auto* quit = new QPushButton("Quit", this);
    quit->setObjectName(message_ids::quit_btn);
    utils_ui::look::set_role(quit, utils_ui::look::Role::primary);
    quit->setMinimumWidth(utils_ui::look::px(120));
    // The button starts at opacity 0, so a caller that wants to offer quitting has to raise this
    // attribute.
    utils_ui::set_widget_attribute(quit, "opacity", 0);
    QObject::connect(quit, &QPushButton::clicked, this, [] { root::exit_app(); });
    layout->addWidget(quit, 0, Qt::AlignCenter);
    layout->addStretch(2);
}

}  // namespace orvacloud::main
