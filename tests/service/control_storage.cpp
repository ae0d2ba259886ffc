// Control routes of the storage side: seed and read a user's tree, make
// changes as another device would, read file content, set the quota, store
// profile pictures, and set the app-version answer and the installer.
#include "double.h"

namespace orvacloud::service_double {

namespace {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Control handlers answer refusals with their status and code too.
Handler guarded(Handler handler) {
    return [handler](const httplib::Request& req, httplib::Response& res) {
        try {
            handler(req, res);
        } catch (const Refusal& r) {
            Double::code_answer(res, r.status, r.code, r.what());
        } catch (const std::exception& e) {
            Double::code_answer(res, 400, "CTRL0400", e.what());
        }
    };
}

std::string user_of(const Json& body) {
    std::string user = text_or_empty(body, "userId");
    return user.empty() ? "u1001" : user;
}

std::string bytes_of(const Json& body) {
    if (body.contains("contentBase64")) {
        return Double::base64_decode(text_or_empty(body, "contentBase64"));
    }
    return text_or_empty(body, "content");
}

}  // namespace

void add_storage_control_routes(Double& d, httplib::Server& server) {
    // {"userId", "items": [{"path", "type", "content" | "contentBase64" |
    // "size"}], "replace": bool, "answer": "tree" | "count"} -> the tree,
    // or {"added", "objects"} (a large tree seeded in parts).
    server.Post("/__control/tree/seed", guarded([&d](const auto& req, auto& res) {
                    Json b = body_json(req);
                    Double::json_answer(
                        res, 200,
                        d.storage().seed(user_of(b), b.value("items", Json::array()),
                                         b.value("replace", false),
                                         b.value("answer", std::string("tree")) == "count"));
                }));
    // {"userId", "op", ...} -> the changed object.
    server.Post("/__control/tree/change", guarded([&d](const auto& req, auto& res) {
                    Json b = body_json(req);
                    Double::json_answer(res, 200, d.storage().change(user_of(b), b));
                }));
    // ?userId=&area=drive|backup|all&all=1 -> the tree.
    server.Get("/__control/tree", guarded([&d](const httplib::Request& req, auto& res) {
                   std::string user = req.get_param_value("userId");
                   std::string area = req.get_param_value("area");
                   Double::json_answer(res, 200,
                                       d.storage().tree(user.empty() ? "u1001" : user,
                                                        area.empty() ? "drive" : area,
                                                        req.get_param_value("all") == "1"));
               }));
    // ?userId=&path= (or objectKey as path) -> the file's bytes.
    server.Get("/__control/tree/content", guarded([&d](const httplib::Request& req, auto& res) {
                   std::string user = req.get_param_value("userId");
                   auto bytes = d.storage().content(user.empty() ? "u1001" : user,
                                                    req.get_param_value("path"));
                   if (!bytes) throw Refusal(400, codes::kBadRequest, "not a file");
                   res.status = 200;
                   res.set_content(*bytes, "application/octet-stream");
               }));
    // {"userId", "allocatedSpace"}
    server.Post("/__control/quota", guarded([&d](const auto& req, auto& res) {
                    Json b = body_json(req);
                    const std::string user = user_of(b);
                    const long long allocated = b.at("allocatedSpace").template get<long long>();
                    d.storage().set_quota(user, allocated);
                    if (auto account = d.account(user)) {
                        (*account)["allocatedSpace"] = allocated;
                        d.put_account(*account);
                    }
                    res.status = 204;
                }));
    // {"name" | "userId", "content" | "contentBase64", "public": bool} ->
    // {"url"}.  With "userId" the picture becomes that user's profile photo.
    server.Post("/__control/picture", guarded([&d](const auto& req, auto& res) {
                    Json b = body_json(req);
                    std::string user = text_or_empty(b, "userId");
                    std::string name = text_or_empty(b, "name");
                    if (name.empty()) name = user;
                    if (name.empty()) throw Refusal(400, "CTRL0001", "name or userId");
                    d.storage().put_picture(name, bytes_of(b), b.value("public", false));
                    Json url = picture_url(d, name);
                    if (!user.empty()) {
                        if (auto account = d.account(user)) {
                            (*account)["profilePhotoPath"] = url;
                            d.put_account(*account);
                        }
                    }
                    Double::json_answer(res, 200, Json{{"url", url}});
                }));
    // The whole app-version answer.
    server.Post("/__control/version", guarded([&d](const auto& req, auto& res) {
                    d.set_version_answer(body_json(req));
                    res.status = 204;
                }));
    server.Post("/__control/installer", guarded([&d](const auto& req, auto& res) {
                    d.set_installer(bytes_of(body_json(req)));
                    res.status = 204;
                }));
    server.Get("/__control/shares", guarded([&d](const httplib::Request& req, auto& res) {
                   std::string user = req.get_param_value("userId");
                   Double::json_answer(res, 200, d.storage().shares(user.empty() ? "u1001" : user));
               }));
    server.Get("/__control/analytics", guarded([&d](const httplib::Request& req, auto& res) {
                   std::string user = req.get_param_value("userId");
                   Double::json_answer(res, 200, d.analytics(user.empty() ? "u1001" : user));
               }));
}

}  // namespace orvacloud::service_double
