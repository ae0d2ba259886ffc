// Routes of the change-notification service that change the drive: folder
// creation, the metadata operations (trash, move, rename), the backup area
// (backup folders, their renames and moves), the analytics upload, and the
// share calls (members, e-mail search, private shares, public links).
#include "double.h"

namespace orvacloud::service_double {

namespace {

// The first text member among `names`.
std::string first_text(const Json& body, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        std::string v = text_or_empty(body, n);
        if (!v.empty()) return v;
    }
    return "";
}

Json request_object(const httplib::Request& req) {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) throw Refusal(400, codes::kBadRequest, "body is not a JSON object");
    return body;
}

// The records of a metadata operation: {"operation", "objects": [record]},
// {"operation", "object": record} or the record itself with "operation".
std::vector<Json> records_of(const Json& body) {
    if (body.contains("objects") && body["objects"].is_array()) {
        return std::vector<Json>(body["objects"].begin(), body["objects"].end());
    }
    if (body.contains("object") && body["object"].is_object()) return {body["object"]};
    return {body};
}

// One metadata operation on the drive (`backup` false) or the backup area.
// Answer: {"objects": [{"object": ServerObject}], "unprocessed": [{"object":
// {"objectKey", "objectName", "errorCode", "errorMessage"}}]}; a refused
// name carries its code in `errorCode`, other refusals an empty one.
void metadata_operation(Double& d, bool backup, const httplib::Request& req,
                        httplib::Response& res) {
    const Session s = d.require_signed_in(req);
    const Json body = request_object(req);
    const std::string op = text_or_empty(body, "operation");
    const bool trash = op == "TRASH" && !backup;
    if (!trash && op != "MOVE" && op != "RENAME") {
        throw Refusal(400, codes::kBadRequest, "unknown operation: " + op);
    }
    Json done = Json::array();
    Json unprocessed = Json::array();
    int status = 200;
    std::string code;
    for (const auto& record : records_of(body)) {
        const std::string key = text_or_empty(record, "objectKey");
        try {
            const Json current = d.storage().object_of(s.user_id, key);
            const std::string type = current.value("objectType", "");
            if ((type == "BR" || type == "BE") != backup) {
                throw Refusal(404, codes::kNotFound, "Object not found");
            }
            Json changed;
            if (trash) {
                changed = d.storage().trash(s.user_id, key);
            } else {
                std::string parent = first_text(record, {"parentKey", "parentObjectKey"});
                if (parent.empty()) parent = current.value("parentObjectKey", "");
                std::string name = text_or_empty(record, "objectName");
                if (name.empty()) name = current.value("objectName", "");
                changed = d.storage().move(s.user_id, key, parent, name);
            }
            done.push_back(Json{{"object", changed}});
        } catch (const Refusal& r) {
            if (status == 200) {
                status = r.status;
                code = r.code;
            }
            const bool name_refused = r.code == codes::kInvalidName;
            unprocessed.push_back(Json{{"object",
                                        {{"objectKey", key},
                                         {"objectName", record.value("objectName", Json())},
                                         {"errorCode", name_refused ? r.code : ""},
                                         {"errorMessage", r.what()}}}});
        }
    }
    Json answer{{"objects", done}, {"unprocessed", unprocessed}};
    if (!code.empty()) answer["code"] = code;
    Double::json_answer(res, status, answer);
}

// The recipients of a share as the members call answers them: the owner
// first, then the recipients, with names and pictures where known.
Json members_answer(Double& d, const std::string& owner_id, const Json& recipients) {
    Json out = Json::array();
    const Json owner = d.account(owner_id).value_or(Json::object());
    out.push_back(Json{{"recipientId", owner.value("emailId", Json())},
                       {"recipientKey", "rk-owner"},
                       {"recipientRole", "O"},
                       {"firstName", owner.value("firstName", Json())},
                       {"lastName", owner.value("lastName", Json())},
                       {"recipientProfilePic", picture_url(d, owner_id)}});
    for (const auto& r : recipients) {
        const std::string id = r.value("recipientId", "");
        const Json account = d.account_by("emailId", id).value_or(Json::object());
        Json entry = r;
        entry["firstName"] = account.value("firstName", Json());
        entry["lastName"] = account.value("lastName", Json());
        entry["recipientProfilePic"] = picture_url(d, id);
        out.push_back(std::move(entry));
    }
    return out;
}

// The enterprise information of an account (null for a user without one).
Json enterprise_of(const Json& account) {
    auto it = account.find("ocEntInfo");
    return it != account.end() && it->is_object() ? *it : Json();
}

bool switch_on(const Json& ent, const char* key) {
    const std::string v = text_or_empty(ent, key);
    return v == "y" || v == "Y";
}

// The account with that address (letters in any case) that the user may
// find: any account, or for an enterprise user only the accounts of the
// same enterprise.
std::optional<Json> directory_entry(Double& d, const Json& searcher, const std::string& address) {
    auto found = d.account_by("emailId", address);
    if (!found) found = d.account_by("emailId", lowercase(address));
    if (!found) return std::nullopt;
    const Json ent = enterprise_of(searcher);
    if (ent.is_null()) return found;
    const Json theirs = enterprise_of(*found);
    if (theirs.is_null() ||
        text_or_empty(theirs, "enterpriseId") != text_or_empty(ent, "enterpriseId")) {
        return std::nullopt;
    }
    return found;
}

// An enterprise without outside sharing refuses a recipient outside its
// directory, whatever the client checked.
void check_enterprise_share(Double& d, const std::string& user_id, const Json& payload) {
    const Json owner = d.account(user_id).value_or(Json::object());
    const Json ent = enterprise_of(owner);
    if (ent.is_null() || switch_on(ent, "isAllowExtPeerShare")) return;
    const Json changes = payload.value("shareRecipients", Json::array());
    if (!changes.is_array()) return;
    for (const auto& c : changes) {
        if (text_or_empty(c, "operation") == "R") continue;
        const std::string id = text_or_empty(c, "recipientId");
        if (!directory_entry(d, owner, id)) {
            throw Refusal(403, "NMSPS0403", "Sharing outside the enterprise is not allowed: " + id);
        }
    }
}

// An enterprise without public links refuses every link.
void check_enterprise_link(Double& d, const std::string& user_id) {
    const Json ent = enterprise_of(d.account(user_id).value_or(Json::object()));
    if (!ent.is_null() && !switch_on(ent, "isAllowPublicShare")) {
        throw Refusal(403, "NMSPL0403", "Public links are not allowed in this enterprise");
    }
}

}  // namespace

void add_nms_routes(Double& d, httplib::Server& server) {
    // {"folderName", "parentKey", "type": "DRIVE"} -> 201 ServerObject.
    d.route_on(Base::nms, server, "POST", "nmsCreateFolderAPI", "folders/create",
               [&d](const httplib::Request& req, httplib::Response& res) {
                   const Session s = d.require_signed_in(req);
                   const Json body = request_object(req);
                   Double::json_answer(
                       res, 201,
                       d.storage().create_folder(
                           s.user_id, first_text(body, {"parentKey", "parentObjectKey"}),
                           first_text(body, {"folderName", "objectName", "name"})));
               });
    d.route_on(Base::nms, server, "POST", "nmsMetadataOperationAPI", "objects/operation",
               [&d](const auto& req, auto& res) { metadata_operation(d, false, req, res); });

    // ---- backup area ----
    // {"folderName", "parentPath"} -> 201 {"objects": ["My Backup", device, folder]}.
    d.route_on(Base::nms, server, "POST", "nmsCreateBackupSystemFolderAPI", "backup/folders/system",
               [&d](const httplib::Request& req, httplib::Response& res) {
                   const Session s = d.require_signed_in(req);
                   const Json body = request_object(req);
                   Double::json_answer(
                       res, 201,
                       Json{{"objects", d.storage().backup_root(
                                            s.user_id, first_text(body, {"folderName", "name"}),
                                            text_or_empty(body, "parentPath"),
                                            req.get_header_value("X-Device-Key"))}});
               });
    // {"folderName", "parentKey"} -> 201 {"objects": [folder]}.
    d.route_on(Base::nms, server, "POST", "nmsCreateBackupFolderAPI", "backup/folders/create",
               [&d](const httplib::Request& req, httplib::Response& res) {
                   const Session s = d.require_signed_in(req);
                   const Json body = request_object(req);
                   Json folder = d.storage().backup_folder(
                       s.user_id, first_text(body, {"parentKey", "parentObjectKey"}),
                       first_text(body, {"folderName", "name"}));
                   Double::json_answer(res, 201, Json{{"objects", Json::array({folder})}});
               });
    d.route_on(Base::nms, server, "POST", "nmsBackupMetadataOperationAPI",
               "backup/objects/operation",
               [&d](const auto& req, auto& res) { metadata_operation(d, true, req, res); });

    // ---- analytics ----
    // A JSON list of events, or {"events": [...]} -> 200 {"accepted": n}.
    d.route_on(Base::nms, server, "POST", "nmsAnalyticsAPI", "analytics/events",
               [&d](const httplib::Request& req, httplib::Response& res) {
                   const Session s = d.require_signed_in(req);
                   Json body = Json::parse(req.body, nullptr, false);
                   if (body.is_object() && body.contains("events")) body = body["events"];
                   if (!body.is_array()) {
                       throw Refusal(400, "NMSAN0400", "events must be a JSON list");
                   }
                   d.add_analytics(s.user_id, body);
                   Double::json_answer(res, 200, Json{{"accepted", body.size()}});
               });

    // ---- shares ----
    d.route_on(
        Base::share, server, "GET", "shareMembersAPI", "members/([^/]+)",
        [&d](const httplib::Request& req, httplib::Response& res) {
            const Session s = d.require_signed_in(req);
            auto recipients = d.storage().share_recipients(s.user_id, req.matches[1]);
            if (!recipients) throw Refusal(404, codes::kNotFound, "No such share");
            Double::json_answer(
                res, 200, Json{{"shareRecipients", members_answer(d, s.user_id, *recipients)}});
        },
        "members/{share_key}");
    // ?emailId=<text>: the account with that e-mail address (as written or
    // in lower case); an enterprise user finds only its own enterprise.
    d.route_on(Base::share, server, "GET", "emailSearchAPI", "users/search",
               [&d](const httplib::Request& req, httplib::Response& res) {
                   const Session s = d.require_signed_in(req);
                   const Json searcher = d.account(s.user_id).value_or(Json::object());
                   Json objects = Json::array();
                   if (auto a = directory_entry(d, searcher, req.get_param_value("emailId"))) {
                       objects.push_back(Json{{"emailId", a->value("emailId", Json())},
                                              {"firstName", a->value("firstName", Json())},
                                              {"lastName", a->value("lastName", Json())}});
                   }
                   Double::json_answer(res, 200, Json{{"objects", objects}});
               });
    // POST creates a private share, PUT (payload with "shareKey") updates it.
    for (const char* method : {"POST", "PUT"}) {
        const bool update = std::string(method) == "PUT";
        d.route_on(Base::share, server, method, "collabShareAPI", "collaborate",
                   [&d, update](const httplib::Request& req, httplib::Response& res) {
                       const Session s = d.require_signed_in(req);
                       const Json payload = request_object(req);
                       check_enterprise_share(d, s.user_id, payload);
                       Double::json_answer(res, 200, d.storage().share(s.user_id, payload, update));
                   });
    }
    // {"objects": [{"objectKey"}], "shareName", "shareType": "L", "password",
    // "expiryDate"} -> {"shareURL": "<base>share/open?key=<link key>"}.
    d.route_on(Base::share, server, "POST", "openLinkAPI", "links",
               [&d](const httplib::Request& req, httplib::Response& res) {
                   const Session s = d.require_signed_in(req);
                   check_enterprise_link(d, s.user_id);
                   const std::string key = d.storage().create_link(s.user_id, request_object(req));
                   Double::json_answer(res, 200,
                                       Json{{"shareURL", d.base_url() + "share/open?key=" + key},
                                            {"shareKey", key}});
               });
    d.route_on(
        Base::share, server, "PUT", "openLinkUpdateAPI", "links/([^/]+)",
        [&d](const httplib::Request& req, httplib::Response& res) {
            const Session s = d.require_signed_in(req);
            Double::json_answer(
                res, 200, d.storage().update_link(s.user_id, req.matches[1], request_object(req)));
        },
        "links/{link_key}");
}

}  // namespace orvacloud::service_double
