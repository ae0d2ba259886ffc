// Routes of the storage side that read: the initial listings (whole tree,
// selected folders, root files), the delta listing of the change log, the
// top-level folders, whole and ranged file downloads, profile pictures and
// the installer.
//
// Listing pages carry `nextLink` relative to the client's `baseURL`
// ("/storage/"), so every listing is served under "/nms/" (first page, from
// `nmsURL`) and under "/storage/" (the following pages).
#include <fstream>

#include "double.h"

namespace orvacloud::service_double {

namespace {

using Kind = Storage::ListingQuery::Kind;

// A whole number from a query parameter; `fallback` when absent.
long long number_param(const httplib::Request& req, const char* name, long long fallback) {
    if (!req.has_param(name)) return fallback;
    const std::string v = req.get_param_value(name);
    std::size_t used = 0;
    long long n = 0;
    try {
        // `stoll` stops at the first character that is no digit and leaves the count it read in
        // `used`: "12x" gives 2 of 3 characters and is refused below. An empty or overflowing
        // value throws and ends in the same refusal.
        n = std::stoll(v, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != v.size()) {
        throw Refusal(400, codes::kBadRequest, std::string(name) + " must be a whole number");
    }
    return n;
}

// The link of page `page`: the request's path and query with `page` (and
// `listing`) replaced.
std::string next_link(const std::string& route_path, const httplib::Request& req, int page,
                      const std::string& listing) {
    std::string query;
    // `req.params` is sorted by name, so the link may order the parameters differently from the
    // request. "type=f&page=1&limit=2" on "sync/full" becomes "sync/full?limit=2&type=f&page=2".
    // The old `page` and `listing` are left out so that neither occurs twice.
    for (const auto& [k, v] : req.params) {
        if (k == "page" || k == "listing") continue;
        query += (query.empty() ? "" : "&") + url_encode(k) + "=" + url_encode(v);
    }
    query += (query.empty() ? "" : "&") + std::string("page=") + std::to_string(page);
    if (!listing.empty()) query += "&listing=" + url_encode(listing);
    return route_path + "?" + query;
}

// The one body shape of both the listings and the delta; `next` is null on the last page, which
// tells the client to stop.
Json page_body(const Storage::Page& page, const Json& next) {
    return Json{{"objects", page.objects},
                {"nextLink", next},
                {"lastSyncDate", page.last_sync_date},
                {"usedSpace", page.used},
                {"allocatedSpace", page.allocated}};
}

// One handler for the three listing kinds under both bases. `route_path` is the route without its
// base, which is what makes `nextLink` relative.
void listing(Double& d, Kind kind, const std::string& route_path, const httplib::Request& req,
             httplib::Response& res) {
    const Session s = d.require_signed_in(req);
    Storage::ListingQuery q;
    q.kind = kind;
    // Only "f" or "F" asks for files; any other value, or none, asks for folders.
    q.files = lowercase(req.get_param_value("type")) == "f";
    q.key = req.get_param_value(kind == Kind::root_files ? "folderKey" : "objectKey");
    // A negative limit becomes 0, which `Storage::list` reads as its default page size. A page
    // below 1 is passed on and refused there.
    q.limit = static_cast<std::size_t>(std::max(0LL, number_param(req, "limit", 5000)));
    q.page = static_cast<int>(number_param(req, "page", 1));
    // Empty on the first request. The later pages bring the id back through `next_link`, so that
    // they are cut from the list the first page was cut from, whatever changes in between.
    q.listing = req.get_param_value("listing");
    const auto page = d.storage().list(s.user_id, q);
    Json next = page.more ? Json(next_link(route_path, req, q.page + 1, page.listing)) : Json();
    Double::json_answer(res, 200, page_body(page, next));
}

// `lastSyncDate` as the client sends it: a number of milliseconds, possibly
// written with a fraction; absent, empty, "None" or "null" mean "from the
// start".
long long since_of(const httplib::Request& req) {
    const std::string v = req.get_param_value("lastSyncDate");
    // 0 lies before the date of any logged change, so the delta then starts with the first entry
    // of the log.
    if (v.empty() || v == "None" || v == "null") return 0;
    try {
        std::size_t used = 0;
        double n = std::stod(v, &used);
        // The fraction is cut off: "1700000000123.5" gives 1700000000123. Text with a tail, such
        // as "12abc", reads only in part and falls through to the refusal.
        if (used == v.size()) return static_cast<long long>(n);
    } catch (const std::exception&) {
    }
    throw Refusal(400, codes::kBadRequest, "lastSyncDate must be a number of milliseconds");
}

void delta(Double& d, const std::string& route_path, const httplib::Request& req,
           httplib::Response& res) {
    const Session s = d.require_signed_in(req);
    const int page_no = static_cast<int>(number_param(req, "page", 1));
    const auto limit = static_cast<std::size_t>(std::max(0LL, number_param(req, "limit", 5000)));
    // The delta has no listing id: each page is computed from the log anew. The link keeps the
    // request's `lastSyncDate` and only raises `page`, so the pages count from the same starting
    // point.
    const auto page = d.storage().delta(s.user_id, since_of(req), page_no, limit);
    Json next = page.more ? Json(next_link(route_path, req, page_no + 1, "")) : Json();
    Double::json_answer(res, 200, page_body(page, next));
}

// Returns fewer bytes than asked when the file ends early, since the string is cut to what was
// read. A missing file is an internal error here, not a `Refusal`.
std::string read_range(const std::filesystem::path& file, long long from, long long length) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("content missing");
    in.seekg(from);
    std::string out(static_cast<std::size_t>(length), '\0');
    in.read(out.data(), length);
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// GET of a file's `url`: the whole file (200), or one range (206, or 416
// past the end).  Only the first range of a list is served.
void download(Double& d, const httplib::Request& req, httplib::Response& res) {
    const Session s = d.require_signed_in(req);
    const auto file = d.storage().file_of(s.user_id, req.matches[1]);
    // httplib would cut the body by the Range header once more: the route
    // answers ranges itself.
    const_cast<httplib::Request&>(req).ranges.clear();
    // The size comes from the object's record, not from the disk; the range checks and the
    // `Content-Range` header below all rest on it.
    const long long size = file.size;
    res.set_header("Accept-Ranges", "bytes");
    const std::string range = req.get_header_value("Range");
    if (range.empty() || d.ignore_ranges()) {
        res.status = 200;
        res.set_content(read_range(file.file, 0, size), "application/octet-stream");
        return;
    }
    // `to` is inclusive. For an empty file it is -1, so a range request on one ends in the 416
    // below.
    long long from = 0, to = size - 1;
    // A unit other than "bytes=" leaves an empty string, which has no dash and is therefore
    // refused as malformed.
    const std::string ranges = range.rfind("bytes=", 0) == 0 ? range.substr(6) : "";
    const std::string first = ranges.substr(0, ranges.find(','));
    const auto dash = first.find('-');
    try {
        if (dash == std::string::npos) throw std::invalid_argument("no dash");
        if (dash == 0) {  // the last N bytes
            // "bytes=-500" of a 2000 byte file starts at 1500. A suffix longer than the file
            // starts at 0 instead of a negative position.
            from = std::max(0LL, size - std::stoll(first.substr(1)));
        } else {
            from = std::stoll(first.substr(0, dash));
            // With no number after the dash, `to` stays at the last byte. A number past the end is
            // cut: "bytes=100-9999" of 2000 bytes gives 100 to 1999.
            if (dash + 1 < first.size()) to = std::min(to, std::stoll(first.substr(dash + 1)));
        }
    } catch (const std::exception&) {
        throw Refusal(416, "NMSOM0416", "Malformed range");
    }
    if (from >= size || to < from) {
        // The form with "*" carries the real size, from which a client can work out a range that
        // fits.
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        throw Refusal(416, "NMSOM0416", "Range not satisfiable");
    }
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                        "/" + std::to_string(size));
    // Both ends are inclusive, hence the + 1: bytes 0 to 99 are 100 bytes.
    res.set_content(read_range(file.file, from, to - from + 1), "application/octet-stream");
}

// The signed-in route serves public and private pictures, the open one only public ones. There a
// private picture gets the same 404 as an unknown name.
void picture(Double& d, bool signed_route, const httplib::Request& req, httplib::Response& res) {
    if (signed_route) d.require_signed_in(req);
    auto pic = d.storage().picture(req.matches[1]);
    if (!pic || (!signed_route && !pic->is_public)) {
        throw Refusal(404, codes::kNotFound, "No such picture");
    }
    res.status = 200;
    res.set_content(pic->bytes, "image/png");
}

}  // namespace

// Null for an unknown picture. The two prefixes must match the "pics/" and "pictures/" routes
// registered below, and the choice follows the same `is_public` flag that `picture` checks.
Json picture_url(Double& d, const std::string& name) {
    auto pic = d.storage().picture(name);
    if (!pic) return nullptr;
    return d.base_url() + (pic->is_public ? "pics/" : "download/pictures/") + url_encode(name);
}

// The handlers keep a reference to `d`, so it has to outlive the server they are registered on.
void add_storage_routes(Double& d, httplib::Server& server) {
    struct ListingRoute {
        const char* key;
        const char* path;
        Kind kind;
    };
    for (const auto& r : {ListingRoute{"nmsFullSyncAPI", "sync/full", Kind::full},
                          ListingRoute{"nmsSelectiveSyncAPI", "sync/selective", Kind::selective},
                          ListingRoute{"nmsRootFilesSyncAPI", "sync/root", Kind::root_files}}) {
        // Path and kind are copied out of the loop's temporary list, because the handlers run long
        // after it is gone.
        const std::string path = r.path;
        const Kind kind = r.kind;
        for (Base base : {Base::nms, Base::storage}) {
            d.route_on(
                base, server, "GET", r.key, path,
                [&d, kind, path](const auto& req, auto& res) { listing(d, kind, path, req, res); },
                "", base == Base::nms);
        }
    }
    for (Base base : {Base::nms, Base::storage}) {
        d.route_on(
            base, server, "GET", "nmsSyncDeltaAPI", "sync/delta",
            [&d](const auto& req, auto& res) { delta(d, "sync/delta", req, res); }, "",
            base == Base::nms);
    }
    d.route_on(Base::nms, server, "GET", "nmsRootFoldersAPI", "folders/root",
               [&d](const httplib::Request& req, httplib::Response& res) {
                   const Session s = d.require_signed_in(req);
                   const auto page = d.storage().root_folders(s.user_id);
                   Double::json_answer(res, 200,
                                       Json{{"usedSpace", page.used},
                                            {"allocatedSpace", page.allocated},
                                            {"objects", page.objects}});
               });

    // Reached through URLs the service hands out, not through configuration keys.
    d.route_on(
        Base::download, server, "GET", "fileDownload", "files/([^/]+)",
        [&d](const auto& req, auto& res) { download(d, req, res); }, "", false);
    // "(.+)" lets a picture name contain slashes, while a file key above is a single path segment.
    d.route_on(
        Base::download, server, "GET", "profilePicture", "pictures/(.+)",
        [&d](const auto& req, auto& res) { picture(d, true, req, res); }, "", false);
    d.route_on(
        Base::root, server, "GET", "publicPicture", "pics/(.+)",
        [&d](const auto& req, auto& res) { picture(d, false, req, res); }, "", false);
    d.route_on(
        Base::download, server, "GET", "installerDownload", "installer",
        [&d](const httplib::Request&, httplib::Response& res) {
            // Fetched on each request, so an installer set later is served without registering the
            // route again; an empty one counts as none.
            const std::string bytes = d.installer();
            if (bytes.empty()) throw Refusal(404, codes::kNotFound, "No installer");
            res.status = 200;
            res.set_content(bytes, "application/octet-stream");
        },
        "", false);
}

}  // namespace orvacloud::service_double
