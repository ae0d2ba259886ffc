/*
 * Keeps the rows shown and the unsaved change records in step. An edit changes the row first and
 * is then folded into the record that the member already has; a new record is made only when none
 * matches, so repeated edits of one member do not pile up. The edits depend on is_record_of to
 * pair a row with its record, by key where the row has one and otherwise by address.
 */
#include "ui/screens/peershare/peershare_model.h"

#include <QString>
#include <algorithm>

namespace orvacloud::main {

namespace {

bool same_member_address(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// A missing key and a value that is not a string both read as empty, so get never throws here.
std::string record_text(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether `record` is a change record of the member of `row`.
bool is_record_of(const Json& record, const MemberRow& row) {
    const std::string key = record_text(record, "recipientKey");
    // A row with a key never falls back to its address. A row without one matches only records
    // without a key, so it cannot pick up the record of a listed member.
    if (!row.recipient_key.empty()) return key == row.recipient_key;
    return key.empty() && same_member_address(record_text(record, "recipientId"), row.recipient_id);
}

}  // namespace

// The pointer leads into share_data and is valid only until rows are added or removed.
const MemberRow* PeerShareModel::row(const std::string& row_id) const {
    auto it = std::find_if(share_data.begin(), share_data.end(),
                           [&](const MemberRow& r) { return r.id() == row_id; });
    return it == share_data.end() ? nullptr : &*it;
}

PeerShareModel::Added PeerShareModel::add_recipient(const std::string& address,
                                                    const std::string& picture) {
    for (const auto& r : share_data) {
        if (same_member_address(r.recipient_id, address)) return Added::listed;
    }
    MemberRow row;
    row.member_pic_path = picture;
    row.member_name = address;
    row.recipient_id = address;
    row.role = "V";
    Added outcome = Added::added;
    // A pending removal is turned round instead of adding a second record: {"recipientKey": "k1",
    // "operation": "R"} becomes a "U" with role "V", and the row gets "k1" back so later edits
    // find that record.
    auto removed = std::find_if(
        share_recipient_data.begin(), share_recipient_data.end(), [&](const Json& record) {
            return record_text(record, "operation") == "R" &&
                   same_member_address(record_text(record, "recipientId"), address);
        });
    if (removed != share_recipient_data.end()) {
        (*removed)["operation"] = "U";
        (*removed)["recipientRole"] = "V";
        row.recipient_id = record_text(*removed, "recipientId");
        row.recipient_key = record_text(*removed, "recipientKey");
        outcome = Added::readded;
    } else {
        // No recipientKey is written, which is how is_record_of later pairs this record with its
        // keyless row.
        share_recipient_data.push_back(
            Json{{"recipientId", address}, {"recipientRole", "V"}, {"operation", "A"}});
    }
    share_data.insert(share_data.begin(), std::move(row));
    return outcome;
}

bool PeerShareModel::change_role(const std::string& row_id, const std::string& role) {
    auto r = std::find_if(share_data.begin(), share_data.end(),
                          [&](const MemberRow& m) { return m.id() == row_id; });
    if (r == share_data.end()) return false;
    r->role = role;
    auto record = std::find_if(share_recipient_data.begin(), share_recipient_data.end(),
                               [&](const Json& rec) { return is_record_of(rec, *r); });
    // The operation is left alone: a recipient added here and then made editor is still one "A"
    // record, now with role "E".
    if (record != share_recipient_data.end()) {
        (*record)["recipientRole"] = role;
        return false;
    }
    Json made{{"recipientId", r->recipient_id}};
    if (!r->recipient_key.empty()) made["recipientKey"] = r->recipient_key;
    made["recipientRole"] = role;
    made["operation"] = "U";
    share_recipient_data.push_back(std::move(made));
    return true;
}

bool PeerShareModel::remove_member(const std::string& row_id) {
    auto r = std::find_if(share_data.begin(), share_data.end(),
                          [&](const MemberRow& m) { return m.id() == row_id; });
    if (r == share_data.end()) return false;
    // The copy is needed because erase invalidates `r`, while the record search below still
    // compares against the row.
    const MemberRow gone = *r;
    share_data.erase(r);
    auto mine = [&](const Json& rec) { return is_record_of(rec, gone); };
    const bool added_here = std::any_of(
        share_recipient_data.begin(), share_recipient_data.end(),
        [&](const Json& rec) { return mine(rec) && record_text(rec, "operation") == "A"; });
    // Adding and removing before a save cancel out, so no record is left to send.
    if (added_here) {
        std::erase_if(share_recipient_data, mine);
        return false;
    }
    auto record = std::find_if(share_recipient_data.begin(), share_recipient_data.end(), mine);
    if (record != share_recipient_data.end()) {
        (*record)["operation"] = "R";
        return false;
    }
    Json made{{"recipientId", gone.recipient_id}};
    if (!gone.recipient_key.empty()) made["recipientKey"] = gone.recipient_key;
    made["operation"] = "R";
    share_recipient_data.push_back(std::move(made));
    return true;
}

}  // namespace orvacloud::main
