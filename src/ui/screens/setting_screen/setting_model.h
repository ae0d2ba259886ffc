// The data of the settings window (setting_screen) and its popups: the
// members of the family storage and the promotions.  UI thread.
#pragma once

#include <vector>

#include "base/json.h"

namespace orvacloud::main {

struct SettingModel {
    // The storage tab's family rows (owner only): member_pic_path,
    // member_name, data_used.
    std::vector<Json> family_data;
    // member_pic_path, member_name, data_used per member.
    std::vector<Json> family_storage_data;
    // promo_data, expiry_date per promotion.
    std::vector<Json> promo_data;

    void reset() { *this = SettingModel{}; }
};

inline SettingModel& setting_model() {
    static SettingModel model;
    return model;
}

}  // namespace orvacloud::main
