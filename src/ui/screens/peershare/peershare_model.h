// The data of the private share screen (peershare): the item shared, the
// member rows shown and the change records not saved yet.  UI thread.
//
// A member is known by its key in the share (members the service listed)
// or by its address (recipients added here), never by the name shown:
// two members may show the same name.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace orvacloud::main {

// One row of the member list.
struct MemberRow {
    std::string member_pic_path;
    // The text shown: the member's name, or the address as typed.
    std::string member_name;
    // The member's address (`recipientId`).
    std::string recipient_id;
    // The member's key in the share; empty for a recipient added here.
    std::string recipient_key;
    // "V" viewer or "E" editor.
    std::string role = "V";

    // The row's identity within the list.
    std::string id() const { return recipient_key.empty() ? "@" + recipient_id : recipient_key; }
};

struct PeerShareModel {
    // The item to share (objectKey, objectType, objectName, shareKey).
    Json obj_details = Json::object();
    // The member rows, in the order shown.
    std::vector<MemberRow> share_data;
    // The change records sent by a save, in the order they were made:
    // {"recipientId", "recipientRole"?, "operation": "A" | "U" | "R",
    // "recipientKey"?}.
    std::vector<Json> share_recipient_data;

    // What adding an address did.
    enum class Added {
        listed,   // a row already shows that address: nothing changed
        readded,  // a member removed on this screen comes back as a viewer
        added     // a new recipient (the add event is due)
    };
    // Adds `address` (as typed) at the top of the list as a viewer with
    // `picture`.
    Added add_recipient(const std::string& address, const std::string& picture);
    // Sets the role ("V" or "E") of the row `row_id`; true when a new
    // change record was made (the permission event is due).  False, and
    // nothing changed, for an unknown row.
    bool change_role(const std::string& row_id, const std::string& role);
    // Removes the row `row_id`; true when a new change record was made (the
    // permission event is due).
    bool remove_member(const std::string& row_id);
    const MemberRow* row(const std::string& row_id) const;

    void reset() { *this = PeerShareModel{}; }
};

inline PeerShareModel& peershare_model() {
    static PeerShareModel model;
    return model;
}

}  // namespace orvacloud::main
