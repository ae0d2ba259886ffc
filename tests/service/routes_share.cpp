// Routes of the link sharing calls of the change-notification service:
// e-mailing a public link.
#include "double.h"

namespace orvacloud::service_double {

void add_share_routes(Double& d, httplib::Server& server) {
    // {"recipients": [{"emailId": ...}], "shareKey": ...}: 200 {"status": "sent", "count": N};
    // 400 "NMSLE0400" without a share key or recipients.
    d.route_on(Base::nms, server, "POST", "linkEmailShareAPI", "links/email",
               [&d](const httplib::Request& req, httplib::Response& res) {
                   if (!d.signed_in(req, res)) return;
                   Json body = Json::parse(req.body, nullptr, false);
                   if (!body.is_object() || !body.contains("recipients") ||
                       !body["recipients"].is_array() || body["recipients"].empty() ||
                       body.value("shareKey", "").empty()) {
                       Double::code_answer(res, 400, "NMSLE0400",
                                           "Share key and recipients needed");
                       return;
                   }
                   Double::json_answer(
                       res, 200, Json{{"status", "sent"}, {"count", body["recipients"].size()}});
               });
}

}  // namespace orvacloud::service_double
