// The promotional storage popup of the settings window: the total in a bold
// header, then one row per promotion, active ones first.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "ui/popups/popups.h"

class QListWidget;

namespace orvacloud::main {

// The header markup and the rows ({promo_data, expiry_date}) of a
// promotions answer; names are escaped for the label markup.  Throws
// (nlohmann or std::invalid_argument) when a field is missing or of the
// wrong kind; the header comes first, so a caller may keep it.
std::string promotions_header(const Json& body);
std::vector<Json> promotion_rows(const Json& body);

class PromotionsPop : public Popup {
public:
    PromotionsPop();
    QLabel* pop_title;
    QListWidget* rv_PromotionalStorage;

protected:
    void on_open() override;

private:
    void show_answer(const Json& body);
};

}  // namespace orvacloud::main
