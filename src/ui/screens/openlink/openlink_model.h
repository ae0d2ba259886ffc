// The data of the public link screen (openlink) and of its e-mail popup:
// the link once made, the item shared and the addresses to send it to.
// UI thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvacloud::main {

struct OpenLinkModel {
    // The link's address once made.
    std::string share_key;
    // The item shared: `objectType` ("FE" file, "FR" folder), `objectName`.
    Json obj_details = Json::object();
    // The addresses of the e-mail popup ({"emailId": ...}), newest first.
    std::vector<Json> open_link_email_data;
    // The password that last passed the password rule in this visit.
    std::optional<std::string> password;
    // Whether the link made in this visit carries a password.
    bool link_has_password = false;

    // What leaving the screen forgets (the e-mail addresses stay).
    void leave() {
        share_key.clear();
        obj_details = Json::object();
        password.reset();
        link_has_password = false;
    }

    void reset() { *this = OpenLinkModel{}; }
};

inline OpenLinkModel& openlink_model() {
    static OpenLinkModel model;
    return model;
}

}  // namespace orvacloud::main
