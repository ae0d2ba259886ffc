#include "ui/popups/promotions_pop.h"

#include <QDateTime>
#include <QLabel>
#include <QListWidget>
#include <QTextDocument>
#include <QVBoxLayout>
#include <stdexcept>

#include "base/logger.h"
#include "client/client.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/calendar.h"
#include "ui/kit/markup.h"
#include "ui/kit/ui_utils.h"
#include "ui/screens/setting_screen/setting_model.h"

namespace orvacloud::main {

namespace {

// A whole number of bytes from a number or from the text of a whole
// decimal number (a fraction is cut toward zero).
long long whole_quota(const Json& v) {
    if (v.is_number()) return static_cast<long long>(v.get<double>());
    const std::string text = v.get<std::string>();
    std::size_t used = 0;
    const long long n = std::stoll(text, &used);
    if (used != text.size()) throw std::invalid_argument("bonusQuota is not a whole number");
    return n;
}

// The local date of a time in milliseconds since the epoch, "%d %b %Y".
std::string local_day(const Json& end_ms) {
    if (!end_ms.is_number()) throw std::invalid_argument("endDate is not a number");
    const auto seconds = static_cast<qint64>(end_ms.get<double>() / 1000);
    return utils_ui::format_day(QDateTime::fromSecsSinceEpoch(seconds).date());
}

}  // namespace

std::string promotions_header(const Json& body) {
    const Json& total = body.at("summary").at("totalPromotionQuota");
    return "[b]Promotional Storage (" + client::size_text(total) + ")[/b]";
}

std::vector<Json> promotion_rows(const Json& body) {
    std::vector<Json> rows;
    for (const auto& [list, words] : {std::pair{"activePromotions", "Expiring on "},
                                      std::pair{"expiredPromotions", "Expired on "}}) {
        for (const auto& promo : body.at(list)) {
            const std::string size =
                client::size_text(static_cast<double>(whole_quota(promo.at("bonusQuota"))));
            rows.push_back(
                Json{{"promo_data",
                      utils_ui::escape_markup(promo.at("promotionName").get<std::string>()) + " (" +
                          size + ")"},
                     {"expiry_date", std::string(words) + local_day(promo.at("endDate"))}});
        }
    }
    return rows;
}

PromotionsPop::PromotionsPop() : Popup("PromotionsPop") {
    pop_title = add_label("pop_title");
    rv_PromotionalStorage = new QListWidget(this);
    rv_PromotionalStorage->setObjectName("rv_PromotionalStorage");
    layout_->addWidget(rv_PromotionalStorage);
    add_button("ok_btn", "OK", [this] { dismiss(); });
}

// The service call runs off the UI thread; the popup fills in when it
// answers (nothing changes on a refused call).
void PromotionsPop::on_open() {
    run_in_background<std::shared_ptr<client::Result<Json>>>(
        this, [] { return std::make_shared<client::Result<Json>>(client::promotions()); },
        [this](std::shared_ptr<client::Result<Json>> result) {
            if (!result || !*result) return;
            show_answer(**result);
        });
}

void PromotionsPop::show_answer(const Json& body) {
    try {
        utils_ui::set_widget_attribute(pop_title, "text", promotions_header(body));
        const std::vector<Json> rows = promotion_rows(body);
        setting_model().promo_data = rows;
        rv_PromotionalStorage->clear();
        for (const auto& row : rows) {
            // The row texts are label markup: shown as the text they stand for.
            QTextDocument doc;
            doc.setHtml(utils_ui::to_rich_text(row["promo_data"].get<std::string>()));
            rv_PromotionalStorage->addItem(
                doc.toPlainText() + "\n" +
                QString::fromStdString(row["expiry_date"].get<std::string>()));
        }
    } catch (const std::exception& e) {
        logger::logger().info(std::string("Error occurred while opening promotions pop - ") +
                              e.what());
    }
}

}  // namespace orvacloud::main
